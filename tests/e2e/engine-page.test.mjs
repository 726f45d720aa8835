// The phone engine's page in Chromium against the built engine, started from a program
// folder of its own with the fake adb over a simulated phone (the fake opens no sockets:
// the phone's private addresses need nothing listening). The test is the person at the PC
// and, for QR pairing, the phone: it reads the QR from the page and advertises the pairing
// service the code names. Pairing by code, pairing by QR (expired, ambiguous, paired),
// connecting, battery, the app grid with its icons, both languages, keyboard and focus,
// the stale-session answer after an engine restart, and axe-core's audit of the page and
// its dialogs; screenshots go to the artifacts folder.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";
import { after, before, describe, test } from "node:test";
import { CHROMIUM, artifactsFolder, repositoryRoot, waitUntil } from "./harness.mjs";
import { AXE, DESKTOP, PHONE, audit, describeViolations } from "./site_browser.mjs";
import { HEADLESS_ARGS } from "../support/chromium.mjs";
import { FakeAdbPhone, fakeAdbProgram } from "../support/fake-adb.mjs";
import { onlyLoopback, stopProcess, track } from "../support/system.mjs";

const ENGINE = process.env.OMBRIX_ENGINE_BINARY || path.join(repositoryRoot, "build", "asan", "mobile", "ombrix-engine");
const ORIGIN = "http://127.0.0.1:8766";
const jsQR = (() => {
  const loaded = createRequire(import.meta.url)("jsqr");
  return loaded.default || loaded;
})();

const missing = [CHROMIUM, ENGINE, fakeAdbProgram(), AXE].find((file) => !fs.existsSync(file))
  || (onlyLoopback() ? null : "a network namespace holding only lo (the engine's port is fixed)");

const TEXT = {
  noPhone: "Belum ada HP terhubung.",
  codeRefused: "Kode penyandingan harus 6 digit.",
  localAddress: "Gunakan alamat IP lokal HP dan port yang valid.",
  pairedEnterPort: "HP tersandingkan. Masukkan IP:Port koneksi dari Debugging nirkabel, atau pilih HP di bawah.",
  qrWaiting: "Menunggu HP memindai kode QR…",
  qrExpired: "Kode QR kedaluwarsa. Buat kode QR baru.",
  qrAmbiguous: "Layanan QR ambigu. Buat QR baru dan coba lagi.",
  stale: "Sesi berubah. Sambungkan ulang penghubung atau muat ulang halaman lokal.",
};

// The simulated phones: one paired by code (.5), one by QR (.6).
const CODE_PHONE = { pairing: "192.168.77.5:37001", code: "482913", guid: "adb-PX7E2E-aaaa", connect: "192.168.77.5:41234" };
const QR_PHONE = { pairing: "192.168.77.6:39001", guid: "adb-GXA54E2E-bbbb", connect: "192.168.77.6:43001" };

// ---- A PNG icon per app, so the grid shows real images ----

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let crc = 0xffffffff;
  for (const byte of bytes) crc = crcTable[(crc ^ byte) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}
function pngChunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
  const out = Buffer.alloc(body.length + 8);
  out.writeUInt32BE(data.length, 0);
  body.copy(out, 4);
  out.writeUInt32BE(crc32(body), body.length + 4);
  return out;
}
// A square of `rgb` with a white dot in its middle.
function iconPng(rgb, size = 48) {
  const rows = [];
  for (let y = 0; y < size; y++) {
    const row = [0];
    for (let x = 0; x < size; x++) {
      const dot = Math.hypot(x - size / 2, y - size / 2) < size / 6;
      row.push(...(dot ? [255, 255, 255] : rgb));
    }
    rows.push(Buffer.from(row));
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), pngChunk("IHDR", header),
    pngChunk("IDAT", zlib.deflateSync(Buffer.concat(rows))), pngChunk("IEND", Buffer.alloc(0))]);
}

// 30 apps (two icon requests: 24 and 6); Maps has no icon the helper can read.
const APPS = [
  ["Chrome", "com.android.chrome"], ["Maps", "com.google.android.apps.maps"], ["Kalkulator", "com.google.android.calculator"],
  ["Kamera", "com.android.camera2"], ["Pesan", "com.google.android.apps.messaging"], ["WhatsApp", "com.whatsapp"],
  ...Array.from({ length: 24 }, (_, i) => [`Aplikasi ${String(i + 1).padStart(2, "0")}`, `id.contoh.app${i + 1}`]),
];
const NO_ICON = "com.google.android.apps.maps";

function makePhone() {
  const phone = new FakeAdbPhone();
  phone.phone.model = "Pixel 7";
  phone.endpoint(CODE_PHONE.connect, "paired").endpoint(QR_PHONE.connect, "paired");
  phone.phone.endpoints[QR_PHONE.connect].model = "Galaxy A54";
  phone.pairing(CODE_PHONE.pairing, CODE_PHONE.code, CODE_PHONE.guid);
  phone.mdns(CODE_PHONE.guid, "_adb-tls-connect._tcp", CODE_PHONE.connect);
  phone.mdns(QR_PHONE.guid, "_adb-tls-connect._tcp", QR_PHONE.connect);
  APPS.forEach(([label, name], index) => {
    phone.app(label, name);
    if (name === NO_ICON) phone.iconError(name, "no icon resource");
    else phone.icon(name, iconPng([(index * 53) % 200, (index * 97) % 180 + 40, (index * 31) % 160 + 60]));
  });
  phone.battery(76, 100, 2);
  return phone;
}

// ---- The engine ----

// The staged program folder, hard-linked into `folder`, with stand-ins for the build
// inputs that run on the phone (the fake adb never runs them).
function stageProgram(folder) {
  const copy = (from, to) => {
    fs.mkdirSync(to, { recursive: true });
    for (const entry of fs.readdirSync(from, { withFileTypes: true })) {
      const source = path.join(from, entry.name);
      const target = path.join(to, entry.name);
      if (entry.isDirectory()) copy(source, target);
      else {
        try {
          fs.linkSync(source, target);
        } catch {
          fs.copyFileSync(source, target);
        }
      }
    }
  };
  copy(path.dirname(ENGINE), folder);
  fs.mkdirSync(path.join(folder, "vendor"), { recursive: true });
  for (const name of ["scrcpy-server-v5.0.1", "phone-icons-v4.jar"]) {
    const file = path.join(folder, "vendor", name);
    fs.rmSync(file, { force: true });  // never write through a hard link into the build
    fs.writeFileSync(file, `stand-in ${name}\n`);
  }
}

async function startEngine(root, phone) {
  const env = { ...process.env, ...phone.env, SEDRIN_NO_BROWSER: "1", HOME: root, TMPDIR: root,
    XDG_DATA_HOME: path.join(root, "data"),
    LSAN_OPTIONS: `suppressions=${path.join(repositoryRoot, "tests", "lsan.supp")}` };
  delete env.SEDRIN_DESKTOP;
  delete env.SEDRIN_STATE_DIR;
  delete env.ANDROID_SERIAL;
  const child = track(spawn(path.join(root, "program", "ombrix-engine"), [], { env, stdio: ["ignore", "pipe", "pipe"] }));
  const engine = { child, output: "" };
  child.stdout.on("data", (chunk) => { engine.output += chunk; });
  child.stderr.on("data", (chunk) => { engine.output += chunk; });
  await waitUntil(async () => {
    if (child.status !== null) throw new Error("the engine ended early:\n" + engine.output);
    try {
      return (await fetch(ORIGIN + "/api/health")).ok;
    } catch {
      return false;
    }
  }, "the engine's health", 30000);
  const page = await (await fetch(ORIGIN + "/")).text();
  engine.token = /name="ombrix-session" content="([A-Za-z0-9_-]{43})"/.exec(page)[1];
  engine.api = async (route, body) => {
    const response = await fetch(ORIGIN + route, {
      method: body === undefined ? "GET" : "POST",
      headers: { "X-Session": engine.token, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: response.status, body: await response.json() };
  };
  engine.stop = async () => {
    if (child.status === null) child.kill("SIGINT");
    await waitUntil(() => child.status !== null, "the engine to end", 15000).catch(() => stopProcess(child));
    assert.doesNotMatch(engine.output, /ERROR: (Address|Leak|Undefined)Sanitizer|runtime error:/, engine.output);
  };
  return engine;
}

// ---- The page ----

async function openPage(browser, { viewport = DESKTOP, bypassCSP = false, language = null } = {}) {
  const context = await browser.newContext({ viewport, bypassCSP });
  context.setDefaultTimeout(15000);
  if (language) {
    await context.addInitScript((chosen) => localStorage.setItem("ombrix.language", chosen), language);
  }
  const page = await context.newPage();
  page.problems = [];
  page.on("pageerror", (error) => page.problems.push(error.message));
  // What the page's policy refuses shows up as console errors.
  page.on("console", (message) => {
    if (message.type() === "error" && /Content Security Policy|Refused to/i.test(message.text())) page.problems.push(message.text());
  });
  page.iconRequests = [];
  page.on("request", (request) => {
    if (request.url() === ORIGIN + "/api/icons") page.iconRequests.push(JSON.parse(request.postData()).packages);
  });
  await page.goto(ORIGIN + "/", { waitUntil: "load" });
  await page.waitForFunction(() => window.Ombrix?.api && window.OmbrixWifi && document.getElementById("phoneOnline").textContent);
  return page;
}

const textOf = (page, selector) => page.evaluate((wanted) => document.querySelector(wanted)?.textContent.trim() ?? null, selector);
const shown = (page, selector) => page.evaluate((wanted) => {
  const element = document.querySelector(wanted);
  return Boolean(element) && !element.hidden && element.getClientRects().length > 0 &&
    (element.tagName !== "DIALOG" || element.open);
}, selector);
const focused = (page) => page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName);

async function waitText(page, selector, expected, limitMs = 20000) {
  await waitUntil(async () => {
    const text = await textOf(page, selector);
    return expected instanceof RegExp ? expected.test(text ?? "") : text === expected;
  }, async () => `${selector} to read ${expected}; it reads ${JSON.stringify(await textOf(page, selector))}`, limitMs);
}

async function closeDialog(page, id) {
  await page.keyboard.press("Escape");
  await waitUntil(async () => !(await shown(page, "#" + id)), `#${id} to close`);
}

// The grid as a person sees it: each tile's label and whether its icon is a drawn image.
const gridView = (page) => page.evaluate(() => [...document.querySelectorAll("#appGrid .app-tile")].map((tile) => {
  const image = tile.querySelector("img");
  return {
    label: tile.querySelector(".app-label").textContent,
    package: tile.dataset.package,
    hidden: tile.hidden,
    image: !image.hidden && image.complete && image.naturalWidth > 0 ? image.src.slice(0, 22) : null,
  };
}));

async function waitForIcons(page) {
  await waitUntil(async () => {
    const grid = await gridView(page);
    return grid.length === APPS.length && grid.filter((tile) => tile.image).length === APPS.length - 1;
  }, async () => "every icon but one: " + JSON.stringify((await gridView(page)).filter((t) => !t.image).map((t) => t.label)), 60000);
}

// The QR on the page, read as the phone's scanner reads it.
async function scanQr(page) {
  await waitUntil(() => shown(page, "#qrImage"), "the QR image");
  const picture = await page.evaluate(async () => {
    const image = document.getElementById("qrImage");
    await image.decode();
    const size = 240;
    const canvas = document.createElement("canvas");
    canvas.width = size;
    canvas.height = size;
    const drawing = canvas.getContext("2d");
    drawing.fillStyle = "#fff";
    drawing.fillRect(0, 0, size, size);
    drawing.imageSmoothingEnabled = false;
    drawing.drawImage(image, 0, 0, size, size);
    return { size, data: Array.from(drawing.getImageData(0, 0, size, size).data) };
  });
  const found = jsQR(Uint8ClampedArray.from(picture.data), picture.size, picture.size);
  assert.ok(found, "the QR decodes");
  const parts = /^WIFI:T:ADB;S:([^;]+);P:([^;]+);;$/.exec(found.data);
  assert.ok(parts, `the QR holds Android's pairing text: ${found.data}`);
  return { service: parts[1], password: parts[2] };
}

describe("the phone engine's page", { skip: missing ? `${missing} is missing` : false }, () => {
  let root;
  let phone;
  let engine;
  let browser;
  let artifacts;

  before(async () => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), "ombrix-page-"));
    artifacts = artifactsFolder("e2e-engine-page");
    stageProgram(path.join(root, "program"));
    phone = makePhone();
    engine = await startEngine(root, phone);
    const { chromium } = await import("playwright-core");
    browser = await chromium.launch({ executablePath: CHROMIUM, args: HEADLESS_ARGS });
  });

  after(async () => {
    await browser?.close();
    await engine?.stop();
    phone?.remove();
    if (root) fs.rmSync(root, { recursive: true, force: true });
  });

  test("pairing by code and connecting, by keyboard; battery and the app grid with icons", async () => {
    const page = await openPage(browser, { viewport: DESKTOP });
    assert.equal(await textOf(page, "#phoneEmpty"), TEXT.noPhone);
    assert.equal(await textOf(page, "#appsStatus"), "Hubungkan HP untuk melihat aplikasinya.");

    // Keyboard: the dialog opens on Enter with the first field focused, and focus stays inside.
    await page.focus("#openPairCode");
    await page.keyboard.press("Enter");
    await waitUntil(() => shown(page, "#pairCodeDialog"), "the pair-by-code dialog");
    assert.equal(await focused(page), "pairEndpoint");
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press("Tab");
      assert.ok(await page.evaluate(() => document.getElementById("pairCodeDialog").contains(document.activeElement)),
        "Tab keeps focus in the dialog");
    }
    await page.focus("#pairEndpoint");
    await page.keyboard.type(CODE_PHONE.pairing);
    await page.keyboard.press("Tab");
    assert.equal(await focused(page), "pairCode");
    // A five-digit code: the engine's text, the code field marked and focused.
    await page.keyboard.type("48291");
    await page.keyboard.press("Enter");
    await waitText(page, "#pairError", TEXT.codeRefused);
    assert.equal(await page.getAttribute("#pairCode", "aria-invalid"), "true");
    assert.equal(await focused(page), "pairCode");
    assert.deepEqual(phone.calls().filter((call) => call.args.includes("pair")), [], "a short code never reaches ADB");

    await page.fill("#pairCode", CODE_PHONE.code);
    await page.keyboard.press("Enter");
    // Paired: on to the connection dialog, which starts with the phone's address.
    await waitUntil(() => shown(page, "#connectDialog"), "the connection dialog after pairing");
    assert.ok(!(await shown(page, "#pairCodeDialog")));
    assert.equal(await textOf(page, "#connectInfo"), TEXT.pairedEnterPort);
    assert.equal(await page.inputValue("#connectEndpoint"), "192.168.77.5:");
    assert.equal(await focused(page), "connectEndpoint");
    const pairCalls = phone.calls().filter((call) => call.args.includes("pair"));
    assert.equal(pairCalls.length, 1);
    assert.deepEqual(pairCalls[0].args.slice(-2), ["pair", CODE_PHONE.pairing]);
    assert.equal(pairCalls[0].stdin, CODE_PHONE.code + "\n", "the code goes to ADB on standard input only");
    assert.deepEqual(phone.paired(), [CODE_PHONE.pairing]);

    // A public address: the engine's refusal, shown as it says it.
    await page.fill("#connectEndpoint", "8.8.8.8:5555");
    await page.click("#connectSubmit");
    await waitText(page, "#connectError", TEXT.localAddress);
    assert.equal(await page.getAttribute("#connectEndpoint", "aria-invalid"), "true");

    // Phones in reach: the paired one is connected to ADB already; a click fills the field.
    const nearby = `#nearbyList button[data-endpoint="${CODE_PHONE.connect}"]`;
    await waitUntil(() => shown(page, nearby), "the paired phone among the phones in reach");
    assert.match(await textOf(page, nearby), /Pixel 7.*192\.168\.77\.5:41234.*Terhubung ke ADB/s);
    await page.click(nearby);
    assert.equal(await page.inputValue("#connectEndpoint"), CODE_PHONE.connect);
    assert.equal(await focused(page), "connectEndpoint");
    await page.keyboard.press("Enter");

    await waitUntil(async () => !(await shown(page, "#connectDialog")), "the dialog to close once connected");
    assert.equal(await focused(page), "openPairCode", "focus returns to the control that began the pairing");
    await waitText(page, "#phoneSerial", CODE_PHONE.connect);
    await waitText(page, "#phoneOnline", "Online");
    await waitText(page, "#phoneBattery", "76%, mengisi daya");
    assert.equal(await textOf(page, "#phoneMessage"), `Terhubung ke ${CODE_PHONE.connect}.`);

    await waitForIcons(page);
    const grid = await gridView(page);
    assert.deepEqual(grid.map((tile) => tile.label), APPS.map(([label]) => label).sort((a, b) => a.localeCompare(b)));
    assert.equal(grid.find((tile) => tile.package === NO_ICON).image, null, "an app without an icon keeps its letter");
    assert.ok(grid.filter((tile) => tile.package !== NO_ICON).every((tile) => tile.image === "data:image/png;base64,"));
    assert.deepEqual(page.iconRequests.map((batch) => batch.length), [24, 6]);
    assert.equal(await textOf(page, "#appsStatus"), "30 aplikasi");

    await page.fill("#appFilter", "chrome");
    assert.deepEqual((await gridView(page)).filter((tile) => !tile.hidden).map((tile) => tile.label), ["Chrome"]);
    assert.equal(await textOf(page, "#appsStatus"), "1 dari 30 aplikasi");
    await page.fill("#appFilter", "tidak ada");
    assert.equal(await textOf(page, "#appsStatus"), "Tidak ada aplikasi yang cocok.");
    await page.fill("#appFilter", "");

    // English, remembered across a reload; the engine's texts follow.
    await page.click('[data-language="en"]');
    await waitText(page, "#phoneBattery", "76%, charging");
    assert.equal(await page.getAttribute("html", "lang"), "en");
    assert.equal(await textOf(page, "#openPairQr"), "Pair with QR code");
    await page.reload({ waitUntil: "load" });
    await page.waitForFunction(() => window.Ombrix?.api);
    await waitText(page, "#phoneBattery", "76%, charging");
    assert.equal(await textOf(page, "#phoneHeading"), "Phone");
    assert.equal(await page.getAttribute('[data-language="en"]', "aria-pressed"), "true");
    await waitForIcons(page);
    await page.screenshot({ path: path.join(artifacts, "connected-en-desktop.png"), fullPage: true });
    await page.click("#openPairCode");
    await page.fill("#pairEndpoint", CODE_PHONE.pairing);
    await page.fill("#pairCode", "1");
    await page.click("#pairSubmit");
    await waitText(page, "#pairError", "The pairing code must have 6 digits.");
    await closeDialog(page, "pairCodeDialog");
    await page.click('[data-language="id"]');
    await waitText(page, "#phoneBattery", "76%, mengisi daya");

    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test("pairing by QR: an expired code, an ambiguous service, then the phone scans and connects", async () => {
    const page = await openPage(browser, { viewport: PHONE });
    const starts = [];
    page.on("response", async (response) => {
      if (response.url() === ORIGIN + "/api/pairing/start") starts.push((await response.json()).id);
    });
    const cancels = [];
    page.on("request", (request) => {
      if (request.url() === ORIGIN + "/api/pairing/cancel") cancels.push(JSON.parse(request.postData()).id);
    });

    // Closing the dialog cancels the pending pairing.
    await page.click("#openPairQr");
    await scanQr(page);
    await waitText(page, "#qrStatus", TEXT.qrWaiting);
    const left = Number(/^Berlaku (\d+) detik lagi\.$/.exec(await textOf(page, "#qrCountdown"))?.[1]);
    assert.ok(left > 60 && left <= 120, `the code's time left: ${left} s`);
    await closeDialog(page, "pairQrDialog");
    assert.equal(await focused(page), "openPairQr");
    await waitUntil(() => cancels.length === 1, "the page to cancel the pairing");
    assert.deepEqual(cancels, [starts[0]]);

    // A code the engine has forgotten reads "expired" at the next poll.
    await page.click("#openPairQr");
    await scanQr(page);
    await waitUntil(() => starts.length === 2, "the second pairing");
    assert.deepEqual((await engine.api("/api/pairing/cancel", { id: starts[1] })).body, { state: "cancelled" });
    await waitText(page, "#qrStatus", TEXT.qrExpired);
    assert.ok(await shown(page, "#qrRetry"));
    assert.ok(!(await shown(page, "#qrImage")));
    assert.equal(await focused(page), "qrRetry");

    // Two phones answering to one service name: the engine refuses to pair either.
    await page.keyboard.press("Enter");
    let code = await scanQr(page);
    phone.mdns(code.service, "_adb-tls-pairing._tcp", "192.168.77.6:39001");
    phone.mdns(code.service, "_adb-tls-pairing._tcp", "192.168.77.7:39001");
    await waitText(page, "#qrStatus", TEXT.qrAmbiguous);
    assert.ok(await shown(page, "#qrRetry"));
    assert.deepEqual(phone.calls().filter((call) => call.args.includes("pair")).length, 1, "only the earlier code pairing");
    phone.phone.mdns = phone.phone.mdns.filter((entry) => entry.type !== "_adb-tls-pairing._tcp");
    phone.save();

    // The phone scans the new code: it advertises the service with the code's password.
    await page.click("#qrRetry");
    code = await scanQr(page);
    await waitText(page, "#qrStatus", TEXT.qrWaiting);
    await page.screenshot({ path: path.join(artifacts, "qr-waiting-id-phone.png") });
    phone.pairing(QR_PHONE.pairing, code.password, QR_PHONE.guid);
    phone.mdns(code.service, "_adb-tls-pairing._tcp", QR_PHONE.pairing);
    await waitText(page, "#qrStatus", `HP tersandingkan dan terhubung ke ${QR_PHONE.connect}.`);
    const qrPair = phone.calls().filter((call) => call.args.includes("pair")).at(-1);
    assert.deepEqual(qrPair.args.slice(-2), ["pair", QR_PHONE.pairing]);
    assert.equal(qrPair.stdin, code.password + "\n");
    assert.ok(phone.calls().every((call) => !call.args.join(" ").includes(code.password)), "the password is never an argument");
    assert.equal(await focused(page), "qrDone");
    await page.click("#qrDone");
    await waitText(page, "#phoneSerial", QR_PHONE.connect);
    await waitText(page, "#phoneBattery", "76%, mengisi daya");
    await waitForIcons(page);
    assert.equal(cancels.length, 1, "a finished pairing needs no cancel");
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test("accessibility and screenshots: the page and its dialogs in both languages at a phone's and a desktop's width", async () => {
    const found = [];
    for (const language of ["id", "en"]) {
      for (const [width, viewport] of Object.entries({ phone: PHONE, desktop: DESKTOP })) {
        // axe comes in as a script of the test: this context lets it past the page's policy.
        const page = await openPage(browser, { viewport, bypassCSP: true, language });
        const where = `${language} ${width}`;
        const check = async (what) => {
          const violations = await audit(page);
          if (violations.length) found.push(describeViolations(`${where} ${what}`, violations));
        };
        await waitText(page, "#phoneSerial", QR_PHONE.connect);
        await waitForIcons(page);
        await page.screenshot({ path: path.join(artifacts, `page-${language}-${width}.png`), fullPage: true });
        await check("page");

        for (const [opener, dialog, ready] of [
          ["#openSettings", "settingsDialog", () => textOf(page, "#settingsVersion").then((v) => v && v !== "—")],
          ["#openConnect", "connectDialog", () => shown(page, "#nearbyList button")],
          ["#openPairCode", "pairCodeDialog", () => true],
          ["#openPairQr", "pairQrDialog", () => shown(page, "#qrImage")],
        ]) {
          await page.click(opener);
          await waitUntil(() => shown(page, "#" + dialog), dialog);
          await waitUntil(ready, `${dialog} to be ready`);
          if (dialog === "pairCodeDialog") {
            await page.click("#pairSubmit");
            await waitUntil(async () => (await textOf(page, "#pairError")) !== "", "the refusal");
          }
          await page.screenshot({ path: path.join(artifacts, `${dialog}-${language}-${width}.png`) });
          await check(dialog);
          await closeDialog(page, dialog);
          assert.equal(await focused(page), opener.slice(1), `focus returns from ${dialog}`);
        }
        assert.equal(await textOf(page, "#settingsMaxSessions"), "5");
        assert.deepEqual(page.problems, []);
        await page.context().close();
      }
    }
    assert.deepEqual(found, [], "\n" + found.join("\n"));
  });

  test("a restarted engine: the old page shows the stale-session text with a reload button", async () => {
    const page = await openPage(browser, { viewport: DESKTOP });
    await waitText(page, "#phoneSerial", QR_PHONE.connect);
    await engine.stop();
    engine = await startEngine(root, phone);

    await page.click("#refreshApps");
    await waitText(page, "#noticeText", TEXT.stale);
    assert.ok(await shown(page, "#reloadPage"));
    assert.equal(await focused(page), "reloadPage");
    await page.screenshot({ path: path.join(artifacts, "stale-session-id-desktop.png") });
    await Promise.all([page.waitForNavigation({ waitUntil: "load" }), page.keyboard.press("Enter")]);
    await page.waitForFunction(() => window.Ombrix?.api);
    await waitText(page, "#phoneEmpty", TEXT.noPhone);
    assert.ok(!(await shown(page, "#notice")));
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});
