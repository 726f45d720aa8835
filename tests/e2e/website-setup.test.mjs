// The website setup end to end, driven through the local page's settings dialog in Chromium:
// the test host, acting as the Windows build, publishes the relay and the site into a fake
// Cloudflare account; the published site answers at the address the bridge stored; the
// profile goes out of one bridge and into a fresh one through the page; and a viewer on the
// published site pairs with that bridge. Needs a private network and mount namespace
// (`unshare -n -m`): the fake's sites listen on 443 under names that a private /etc/hosts
// sends to 127.0.0.1.
//
// The tests tell one story and run in order: some need what an earlier one left (the published
// site, the exported profile). Each says so with `needs`, and is skipped, naming what is missing,
// when the test that makes it did not pass.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { artifactsFolder, CHROMIUM, CHROMIUM_ARGS, LOCAL, startHost, TESTHOST, waitUntil } from "./harness.mjs";
import { pair } from "./viewer-session.mjs";
import { startStunResponder } from "./stun_responder.mjs";
import { trustKeyOf } from "../support/chromium.mjs";
import {
  ACCOUNT_ID, API_TOKEN, STEPS, TURN_KEY_ID, TURN_TOKEN, inPrivateMountNamespace, startFakeCloudflare,
} from "../support/fake-cloudflare.mjs";

const WORKER = "corvane-e2e";
const STARTING = "Memulai penyiapan native…";
const PROGRESS = [
  STARTING,
  "Memeriksa akun dan alamat website…",
  "Memvalidasi kredensial TURN…",
  "Menyiapkan website, APK, dan EXE…",
  "Mengunggah halaman dan unduhan aplikasi…",
  "Menerbitkan Worker dan layanan pairing…",
  "Memeriksa website yang diterbitkan…",
];
// The calls the page is made to wait on, each with the message it must show meanwhile.
const HELD = [
  ["subdomain", PROGRESS[1]],
  ["turn", PROGRESS[2]],
  ["upload", PROGRESS[4]],
  ["script", PROGRESS[5]],
  ["health", PROGRESS[6]],
];
const READY = "Website siap. Profil PC tersimpan terenkripsi; Anda dapat mulai berbagi.";
const READY_EN = "Website ready. The PC profile is stored encrypted; you can start sharing.";
const STOPPED = "Penyiapan dihentikan atau waktu habis. Coba lagi dengan nama Worker yang sama. Profil sementara dipertahankan.";
const NO_PROFILE = "Belum ada profil PC";
const PROFILE_ACTIVE = "Profil PC aktif. Berbagi memakai website Anda.";
const PROFILE_ACTIVE_EN = "PC profile active. Sharing uses your website.";

const skip = !fs.existsSync(TESTHOST) ? `no test host at ${TESTHOST}`
  : !fs.existsSync(CHROMIUM) ? `${CHROMIUM} is not installed`
    : !inPrivateMountNamespace() ? "needs its own mount namespace (unshare -n -m)" : false;

// Stand-ins shaped like the real downloads: a zip holding an Android manifest, and a
// Windows executable of a plausible size.
function standIns(folder) {
  const apk = path.join(folder, "Oxa.apk");
  execFileSync("python3", ["-c", `
import sys, zipfile, os
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("AndroidManifest.xml", b"\\x03\\x00\\x08\\x00" + os.urandom(2000))
    z.writestr("classes.dex", b"dex\\n035\\x00" + os.urandom(3000))
`, apk]);
  const exe = path.join(folder, "Oxae-bridge.exe");
  fs.writeFileSync(exe, Buffer.concat([Buffer.from("MZ"), Buffer.alloc(200_000, 0x90)]));
  return { apk, exe };
}

function siteGet(site, route, ca) {
  return new Promise((resolve, reject) => {
    https.get(`${site}${route}`, { ca, timeout: 10_000, agent: false }, (response) => {
      const chunks = [];
      response.on("data", (chunk) => chunks.push(chunk));
      response.on("end", () => resolve({ status: response.statusCode, body: Buffer.concat(chunks) }));
    }).on("error", reject);
  });
}

// Every text the setup's progress line showed, in order, noted by the page itself.
function noteProgress() {
  window.__progress = [];
  document.addEventListener("DOMContentLoaded", () => {
    const line = document.getElementById("setupMessage");
    new MutationObserver(() => {
      const text = line.textContent;
      if (text && window.__progress.at(-1) !== text) window.__progress.push(text);
    }).observe(line, { childList: true, characterData: true, subtree: true });
  });
}

// True when `seen` lists some of `order`'s entries, each at most once and in that order.
function inOrder(seen, order) {
  let at = 0;
  for (const text of seen) {
    const found = order.indexOf(text, at);
    if (found < 0) return false;
    at = found + 1;
  }
  return true;
}

describe("website setup through the local page", { skip }, () => {
  const root = skip ? "" : fs.mkdtempSync(path.join(os.tmpdir(), "oxae-setup-e2e-"));
  let fake;
  let stun;
  let browser;
  let host;
  let downloads;
  const shots = skip ? "" : artifactsFolder("e2e-website-setup");

  before(async () => {
    fs.mkdirSync(path.join(root, "run"), { mode: 0o700 });
    stun = await startStunResponder();
    // The published relay hands out the loopback STUN server: the public one cannot be reached here.
    fake = await startFakeCloudflare({
      sitePort: 443, hostsFile: true, siteBindings: { STUN_URL: stun.url, STUN_HOST: "127.0.0.1" },
    });
    downloads = standIns(root);
    const { chromium } = await import("playwright-core");
    browser = await chromium.launch({ executablePath: CHROMIUM, args: [...CHROMIUM_ARGS, trustKeyOf(fake.tls.certFile)] });
    host = await startHost(world("first"), { env: hostEnv() });
  });

  after(async () => {
    await host?.stop();
    await browser?.close().catch(() => {});
    await fake?.close();
    await stun?.close();
    if (root) fs.rmSync(root, { recursive: true, force: true });
  });

  // Each bridge of the test gets a home of its own; none of them uses the public mirror.
  function world(name) {
    const home = path.join(root, name);
    fs.mkdirSync(path.join(home, "run"), { recursive: true, mode: 0o700 });
    return { root: home, relay: { url: "https://127.0.0.1:9" }, tls: { caFile: fake.caFile } };
  }

  function hostEnv() {
    return {
      ...fake.env, OXAE_TEST_WINDOWS_BUILD: "1",
      OXAE_TEST_ANDROID_APK: downloads.apk, OXAE_TEST_EXECUTABLE: downloads.exe,
    };
  }

  // The local page with the settings dialog open. `english` serves the page declared English.
  async function openSettings({ english = false } = {}) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
    await context.addInitScript(noteProgress);
    if (english) {
      await context.route(`${LOCAL}/`, async (route) => {
        const response = await route.fetch();
        const page = (await response.text()).replace('<html lang="id">', '<html lang="en">');
        await route.fulfill({ response, body: page });
      });
    }
    const page = await context.newPage();
    page.problems = [];
    page.on("pageerror", (error) => page.problems.push(error.message));
    await page.goto(`${LOCAL}/`, { waitUntil: "load" });
    await page.click("#settingsOpen");
    await page.waitForSelector("#settingsDialog[open]");
    return page;
  }

  async function fillSetup(page, { turn = true } = {}) {
    await page.waitForSelector("#websiteForm", { state: "visible" });
    await page.fill("#setupAccount", ACCOUNT_ID);
    await page.fill("#setupToken", API_TOKEN);
    await page.fill("#setupWorker", WORKER);
    await page.fill("#setupTurnID", turn ? TURN_KEY_ID : "");
    await page.fill("#setupTurnToken", turn ? TURN_TOKEN : "");
    await page.check("#setupPublish");
  }

  const progressLine = (page) => page.locator("#setupMessage").textContent();

  async function showing(page, text) {
    await waitUntil(async () => (await progressLine(page)) === text,
      async () => `"${text}" on the progress line, which shows "${await progressLine(page)}"`, 20_000);
  }

  const report = () => JSON.stringify({ violations: fake.violations, output: host.output.slice(-2000) }, null, 1);

  // The profile line once the dialog has loaded the bridge's profile ("Memuat…" until then).
  async function profileShows(page, text) {
    const state = () => page.locator("#profileState").textContent();
    await waitUntil(async () => (await state()) === text, async () => `"${text}" as the profile's state, which shows "${await state()}"`);
  }

  // What the story's tests have left for later ones.
  const made = new Set();
  function needs(t, ...what) {
    const missing = what.filter((thing) => !made.has(thing));
    if (missing.length) t.skip(`needs ${missing.join(" and ")}, which an earlier test did not leave`);
    return missing.length === 0;
  }

  // However a test ended, no setup of it runs on into the next one and no call stays held.
  async function noSetupRunning(held) {
    held?.release();
    fake.clearFailures();
    if ((await host.local("cloudflare/status")).body.running) await host.local("cloudflare/cancel", {});
    await waitUntil(async () => !(await host.local("cloudflare/status")).body.running, "the setup to end");
  }

  test("cancelled during the upload, the setup ends with the stop message and keeps the pending profile", { timeout: 120_000 }, async () => {
    const page = await openSettings();
    let upload;
    try {
      await fillSetup(page);
      upload = fake.hold("upload");
      await page.click("#setupStart");
      await upload.reached;
      await showing(page, PROGRESS[4]);
      assert.equal(await page.locator("#setupCancel").isVisible(), true);

      // One setup at a time, whoever asks.
      const again = await host.local("cloudflare/start", {
        accountID: ACCOUNT_ID, apiToken: API_TOKEN, workerName: WORKER, turnID: TURN_KEY_ID, turnToken: TURN_TOKEN, publish: true,
      });
      assert.deepEqual(again, { status: 400, body: { error: "Penyiapan sedang berlangsung" } });

      await page.click("#setupCancel");
      await page.waitForSelector("#setupError", { state: "visible", timeout: 20_000 });
      assert.equal(await page.locator("#setupError").textContent(), STOPPED);
      upload.release();
      assert.equal(await page.locator("#websiteForm").isVisible(), true, "the form is given back");

      const profile = await host.local("profile");
      assert.equal(profile.body.pending, true, JSON.stringify(profile.body));
      assert.equal(profile.body.server, fake.siteAddress(WORKER));
      assert.equal((await host.local("cloudflare/status")).body.state, "failed");
      // Nothing was published.
      assert.equal(fake.callsOf("script").length, 0, report());
      assert.deepEqual(page.problems, []);
    } finally {
      await page.context().close();
      await noSetupRunning(upload);
    }
  });

  test("run again with the same name, the panel shows each step in order and then the new server", { timeout: 300_000 }, async () => {
    const page = await openSettings();
    let holds = [];
    try {
      const callsBefore = fake.calls.length;
      await fillSetup(page);
      holds = HELD.map(([step, text]) => ({ step, text, held: fake.hold(step) }));
      await page.click("#setupStart");
      for (const { text, held } of holds) {
        await held.reached;
        await showing(page, text);
        held.release();
      }
      await page.waitForSelector("#setupReady", { state: "visible", timeout: 120_000 });
      assert.equal(await page.locator("#setupReadyText").textContent(), READY);
      const server = page.locator("#setupServer");
      assert.equal(await server.textContent(), fake.siteAddress(WORKER));
      assert.equal(await server.getAttribute("href"), fake.siteAddress(WORKER));
      await page.screenshot({ path: path.join(shots, "settings-ready-id.png") });

      const seen = await page.evaluate(() => window.__progress);
      assert.ok(inOrder(seen, PROGRESS), `progress out of order: ${JSON.stringify(seen)}`);
      for (const [, text] of HELD) assert.ok(seen.includes(text), `never showed "${text}": ${JSON.stringify(seen)}`);
      assert.deepEqual(fake.violations, [], report());

      // Each step of the deployment, in order, ending with the site's health test passing.
      const steps = [];
      for (const call of fake.calls.slice(callsBefore)) {
        if (STEPS.includes(call.step) && steps.at(-1) !== call.step) steps.push(call.step);
      }
      assert.deepEqual(steps, STEPS, report());
      assert.equal(fake.callsOf("health").at(-1).status, 200, report());

      const profile = await host.local("profile");
      assert.deepEqual(profile.body, {
        configured: true, pending: false, server: fake.siteAddress(WORKER), workerName: WORKER, accountID: ACCOUNT_ID,
      });
      // The published page's QR scanner takes the codes this bridge shows: they carry its mirror-site origin.
      const landing = (await siteGet(fake.siteAddress(WORKER), "/", fake.ca)).body.toString("utf8");
      assert.match(landing, new RegExp(`<meta name="corvane-mirror-origin" content="${host.env.CORVANE_MIRROR_ORIGIN.replaceAll(".", "\\.")}">`));
      const health = await siteGet(fake.siteAddress(WORKER), "/health", fake.ca);
      assert.equal(health.status, 200);
      const answer = JSON.parse(health.body);
      assert.deepEqual([answer.ready, answer.relayConfigured, answer.version], [true, true, "1.3-rc8"], health.body.toString());
      // The downloads went up with the site, byte for byte.
      assert.deepEqual((await siteGet(fake.siteAddress(WORKER), "/downloads/Oxa.apk", fake.ca)).body,
        fs.readFileSync(downloads.apk));
      assert.deepEqual(page.problems, []);
      made.add("the published site");
    } finally {
      await page.context().close();
      for (const { held } of holds) held.release();
      await noSetupRunning();
    }
  });

  test("in English, an update without TURN fields keeps the relay's settings", { timeout: 300_000 }, async (t) => {
    if (!needs(t, "the published site")) return;
    const page = await openSettings({ english: true });
    try {
      await profileShows(page, PROFILE_ACTIVE_EN);
      await fillSetup(page, { turn: false });
      await page.screenshot({ path: path.join(shots, "settings-form-en.png") });
      const callsBefore = fake.calls.length;
      await page.click("#setupStart");
      await page.waitForSelector("#setupReady", { state: "visible", timeout: 120_000 });
      assert.equal(await page.locator("#setupReadyText").textContent(), READY_EN);
      await page.screenshot({ path: path.join(shots, "settings-ready-en.png") });
      const update = fake.calls.slice(callsBefore);
      assert.equal(update.filter((call) => call.step === "turn").length, 0, "no TURN lookup for an update");
      assert.deepEqual(fake.violations, [], report());
      assert.deepEqual(page.problems, []);
    } finally {
      await page.context().close();
      await noSetupRunning();
    }
  });

  test("the profile goes out through the page and into a fresh bridge", { timeout: 120_000 }, async (t) => {
    if (!needs(t, "the published site")) return;
    const exported = path.join(root, "exported.json");
    const page = await openSettings();
    try {
      await profileShows(page, PROFILE_ACTIVE);
      const download = page.waitForEvent("download");
      await page.click("#profileExport");
      const saved = await download;
      assert.equal(saved.suggestedFilename(), "Corvane_PC.private.json");
      await saved.saveAs(exported);
    } finally {
      await page.context().close();
    }
    const profile = JSON.parse(fs.readFileSync(exported, "utf8"));
    assert.equal(profile.kind, "corvane-pc-profile");
    assert.equal(profile.server, fake.siteAddress(WORKER));
    assert.equal(profile.workerName, WORKER);
    assert.equal(profile.ready, true);

    await host.stop();
    host = await startHost(world("second"), { env: hostEnv() });
    assert.equal((await host.local("profile")).body.configured, false);
    const fresh = await openSettings();
    try {
      await profileShows(fresh, NO_PROFILE);
      const chooser = fresh.waitForEvent("filechooser");
      await fresh.click("#profileImport");
      await (await chooser).setFiles(exported);
      await fresh.waitForSelector("#profileMessage", { state: "visible" });
      assert.equal(await fresh.locator("#profileMessage").textContent(), "Profil PC diimpor.");
      await profileShows(fresh, PROFILE_ACTIVE);
      assert.equal(await fresh.locator("#profileServer").textContent(), fake.siteAddress(WORKER));
      await fresh.screenshot({ path: path.join(shots, "settings-imported-id.png") });
    } finally {
      await fresh.context().close();
    }
    assert.deepEqual((await host.local("profile")).body, {
      configured: true, pending: false, server: fake.siteAddress(WORKER), workerName: WORKER, accountID: ACCOUNT_ID,
    });
    made.add("a bridge on the imported profile");
  });

  test("a viewer on the published site pairs with the bridge on the imported profile", { timeout: 180_000 }, async (t) => {
    if (!needs(t, "the published site", "a bridge on the imported profile")) return;
    const started = await host.local("start", { server: fake.siteAddress(WORKER), mode: "auto" });
    assert.equal(started.status, 200, JSON.stringify(started.body));
    const sharing = await waitUntil(async () => {
      const { sharing: now } = (await host.local("state")).body;
      return now.state === "waiting" && now.id && now.code ? now : null;
    }, async () => `a pairing code from the published relay: ${host.output.slice(-2000)}`, 60_000);

    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    try {
      const page = await context.newPage();
      const problems = [];
      page.on("pageerror", (error) => problems.push(error.message));
      await page.goto(`${fake.siteOrigin(WORKER)}/`, { waitUntil: "load" });
      await page.waitForFunction(() => window.CorvaneViewer && window.CorvaneViewer.page);
      await pair(page, host, sharing);
      await page.screenshot({ path: path.join(shots, "viewer-on-published-site.png") });
      assert.deepEqual(problems, []);
      // Signaling went through the published site.
      assert.ok(fake.calls.some((call) => call.listener === "site" && call.status === "upgrade"), "no WebSocket reached the site");
    } finally {
      await context.close();
      await host.local("stop", {}).catch(() => {});
    }
  });
});
