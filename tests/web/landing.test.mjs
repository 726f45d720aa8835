// The landing page in headless Chromium, from the staged site under the relay's security
// policy, with a stand-in for the local bridge on the same origin: it loads cleanly at phone
// and desktop widths without sideways scrolling and without accessibility rule violations,
// switches language (switch names, the viewer's status texts), moves between tabs by keys
// without history entries, and links the PC tab to the bridge. Screenshots go to
// build/artifacts/landing/ for review.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import os from "node:os";
import { CHROMIUM, HEADLESS_ARGS as ARGS } from "../support/chromium.mjs";
import { desktopStandIns } from "../support/desktop_stand_ins.mjs";
import { repositoryRoot, stageSite } from "./support/site.mjs";

const artifacts = path.join(repositoryRoot, "build", "artifacts", "landing");
const AXE = path.join(repositoryRoot, "node_modules", "axe-core", "axe.min.js");
const POLICY = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; " +
  "media-src 'self' blob:; connect-src 'self' http://127.0.0.1:8876; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";
const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml", ".jpg": "image/jpeg", ".json": "application/json", ".txt": "text/plain; charset=utf-8" };
const TOKEN = "c".repeat(64);
const PNG = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

const staged = stageSite();
const problem = !fs.existsSync(CHROMIUM) ? `${CHROMIUM} is not installed`
  : staged.missing.length ? `site sources missing: ${staged.missing.join(", ")}` : false;

// The site plus a bridge stand-in under /web-api/ that links at the second poll.
function startServer() {
  const state = { ready: true, polls: 0, calls: [], sharing: { active: false, state: "stopped" } };
  const server = http.createServer((request, response) => {
    const url = new URL(request.url, "http://localhost");
    const json = (status, value) => {
      response.writeHead(status, { "Content-Type": "application/json", "Cache-Control": "no-store" });
      response.end(JSON.stringify(value));
    };
    if (url.pathname.startsWith("/web-api/")) {
      state.calls.push(`${request.method} ${url.pathname} ${request.headers["x-corvane-host"] || "-"}`);
      if (url.pathname === "/web-api/link") {
        state.polls += 1;
        return json(state.polls < 2 ? 202 : 200, { pending: state.polls < 2, token: state.polls < 2 ? "" : TOKEN });
      }
      if (request.headers["x-corvane-host"] !== TOKEN) return json(403, { error: "Hubungkan situs ke Corvane di PC terlebih dahulu." });
      if (url.pathname === "/web-api/start") {
        state.sharing = { active: true, state: "waiting", id: "0A1B2C3D4E5F", code: "12345678",
          expiresAt: Math.floor(Date.now() / 1000) + 300, error: "" };
      }
      if (url.pathname === "/web-api/stop") state.sharing = { active: false, state: "stopped" };
      if (url.pathname === "/web-api/pairing-qr") return json(200, { image: PNG, expiresAt: state.sharing.expiresAt });
      return json(200, { sharing: state.sharing });
    }
    if (url.pathname === "/health") return json(200, { ready: state.ready });
    if (url.pathname === "/downloads.json") return json(200, { windows: { sizeBytes: 15938355 }, android: { sizeBytes: 1048575 } });
    const name = url.pathname === "/" ? "index.html" : url.pathname.slice(1);
    const file = path.join(staged.folder, name);
    if (name.includes("..") || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      response.writeHead(404, { "Content-Type": "text/plain" });
      return response.end("404 page not found\n");
    }
    response.writeHead(200, { "Content-Type": TYPES[path.extname(name)] || "application/octet-stream",
      "Content-Security-Policy": POLICY, "X-Content-Type-Options": "nosniff", "Cache-Control": "no-store" });
    return response.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => {
    resolve({ server, state, origin: `http://127.0.0.1:${server.address().port}` });
  }));
}

describe("landing page in Chromium", { skip: problem }, () => {
  let site;
  let browser;
  let desktop;

  before(async () => {
    site = await startServer();
    const { chromium } = await import("playwright-core");
    // The corvane: link goes to stand-ins of the desktop's link tools, never to this machine's.
    desktop = desktopStandIns(fs.mkdtempSync(path.join(os.tmpdir(), "oxae-landing-")));
    browser = await chromium.launch({ executablePath: CHROMIUM, args: ARGS, env: { ...process.env, PATH: desktop.path } });
    fs.mkdirSync(artifacts, { recursive: true });
  });

  after(async () => {
    await browser?.close();
    site?.server.close();
    staged.remove();
    if (desktop) fs.rmSync(path.dirname(desktop.bin), { recursive: true, force: true });
  });

  async function open(options = {}, fragment = "", init = null) {
    const context = await browser.newContext(options);
    await context.addInitScript(() => {
      window.__violations = [];
      document.addEventListener("securitypolicyviolation", (event) => window.__violations.push(`${event.violatedDirective} ${event.blockedURI}`));
    });
    if (init) await context.addInitScript(init);
    const page = await context.newPage();
    const problems = [];
    page.on("console", (message) => {
      if (message.type() === "error" || message.type() === "warning") problems.push(`console ${message.type()}: ${message.text()}`);
    });
    page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
    page.on("response", (response) => {
      if (response.status() >= 400) problems.push(`HTTP ${response.status()}: ${response.url()}`);
    });
    await page.goto(`${site.origin}/${fragment}`, { waitUntil: "load" });
    await page.waitForFunction(() => window.CorvanePortal && window.CorvanePortal.page && window.CorvaneHost);
    await page.evaluate(() => window.CorvanePortal.page.loaded);
    return { context, page, problems };
  }

  async function clean(page, problems) {
    assert.deepEqual(await page.evaluate(() => window.__violations), [], "policy violations");
    assert.deepEqual(problems, [], "console errors or failed requests");
  }

  async function axe(page) {
    if (!fs.existsSync(AXE)) return null;
    await page.addScriptTag({ content: fs.readFileSync(AXE, "utf8") });
    return page.evaluate(async () => {
      const result = await window.axe.run(document, { resultTypes: ["violations"] });
      return result.violations.map((violation) => `${violation.id}: ${violation.nodes.map((node) => node.target.join(" ")).join(", ")}`);
    });
  }

  const SIZES = {
    "phone-360": { viewport: { width: 360, height: 740 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true },
    "phone-430": { viewport: { width: 430, height: 932 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true },
    desktop: { viewport: { width: 1366, height: 860 }, deviceScaleFactor: 1 },
  };
  for (const [size, device] of Object.entries(SIZES)) {
    for (const scheme of ["light", "dark"]) {
      test(`${size} ${scheme}: loads cleanly, fits the width, passes the accessibility rules`, async (t) => {
        if (!fs.existsSync(AXE)) t.diagnostic("axe-core is not installed: the accessibility rules are not checked");
        const { context, page, problems } = await open({ ...device, colorScheme: scheme, bypassCSP: true });
        try {
          assert.equal(await page.textContent("#windowsSize"), "Windows 10/11 · 64-bit · 15,2 MB");
          assert.equal(await page.textContent("#androidSize"), "Android 8+ · 1024 KB");
          const widths = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
          assert.ok(widths[0] <= widths[1], `no sideways scrolling: ${widths}`);
          await page.screenshot({ path: path.join(artifacts, `${size}-${scheme}.png`), fullPage: true });
          await page.click("#tabShare");
          await page.screenshot({ path: path.join(artifacts, `${size}-${scheme}-pc-tab.png`) });
          const violations = await axe(page);
          if (violations) assert.deepEqual(violations, [], "accessibility rules");
          await page.click("#tabConnect");
          const again = await axe(page);
          if (again) assert.deepEqual(again, [], "accessibility rules on the connect tab");
          await clean(page, problems);
        } finally {
          await context.close();
        }
      });
    }
  }

  test("language switch: its names and state; the viewer's texts follow, the PC's stay", async () => {
    const { context, page, problems } = await open({ viewport: { width: 1280, height: 800 } });
    try {
      const sw = ".topbar .language-switch";
      assert.equal(await page.getAttribute(sw, "aria-label"), "Bahasa: Indonesia");
      assert.equal(await page.getAttribute(sw, "aria-checked"), "true");
      await page.click(sw);
      await page.waitForFunction(() => document.documentElement.lang === "en");
      assert.equal(await page.getAttribute(sw, "aria-label"), "Language: English");
      assert.equal(await page.getAttribute(sw, "aria-checked"), "false");
      assert.equal(await page.getAttribute("#dialogLanguage + .language-switch", "aria-label"), "Language: English");
      assert.equal(await page.textContent("#tabConnect"), "Connect a Device");
      assert.equal(await page.textContent("#tabShare"), "Share This PC");
      assert.match(await page.textContent("#scanQR"), /Scan QR/);
      assert.equal(await page.textContent("#heroTitle"), "Control Your Windows PC from Your Phone, Anywhere");
      assert.equal(await page.textContent("#windowsSize"), "Windows 10/11 · 64-bit · 15,2 MB", "size lines stay as they are");

      const statuses = {
        "Meminta persetujuan komputer…": "Requesting PC Approval…",
        "Koneksi ditutup. Periksa ID/kode dan coba lagi.": "The connection closed. Check the ID and code, then try again.",
        "Komputer menolak permintaan akses.": "The PC Denied Access.",
        "Layar Windows tidak dapat ditangkap": "Layar Windows tidak dapat ditangkap",
      };
      for (const [text, shown] of Object.entries(statuses)) {
        await page.evaluate((value) => window.CorvaneViewer.page.status(value, false), text);
        await page.waitForFunction((value) => document.getElementById("status").textContent === value, shown);
      }
      await page.click(sw);
      await page.waitForFunction(() => document.documentElement.lang === "id");
      assert.equal(await page.getAttribute(sw, "aria-label"), "Bahasa: Indonesia");
      assert.equal(await page.textContent("#status"), "Layar Windows tidak dapat ditangkap");
      await clean(page, problems);
    } finally {
      await context.close();
    }
  });

  test("another tab's choice is adopted without raising the language event", async () => {
    const { context, page, problems } = await open({});
    try {
      await page.evaluate(() => {
        window.__events = [];
        window.addEventListener("oxae:language", (event) => window.__events.push(event.detail.language));
      });
      const other = await context.newPage();
      await other.goto(`${site.origin}/`, { waitUntil: "load" });
      await other.waitForFunction(() => window.CorvaneI18n && document.querySelector(".topbar .language-switch"));
      await other.click(".topbar .language-switch");
      await page.waitForFunction(() => document.documentElement.lang === "en");
      assert.equal(await page.textContent("#connectButton"), "Connect");
      assert.deepEqual(await page.evaluate(() => window.__events), []);
      await clean(page, problems);
    } finally {
      await context.close();
    }
  });

  test("the Android app's language wins at start and becomes the stored choice", async () => {
    const { context, page, problems } = await open({}, "", () => {
      window.__appLanguage = [];
      window.CorvaneKeyboard = { getLanguage: () => "en", setLanguage: (value) => window.__appLanguage.push(value), show() {}, hide() {} };
    });
    try {
      assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
      assert.equal(await page.evaluate(() => localStorage.getItem("corvane.language")), "en");
      assert.equal(await page.isHidden("#unduh"), true, "no downloads inside the app");
      assert.equal(await page.isVisible("#appNotice"), true);
      await page.click(".topbar .language-switch");
      assert.deepEqual(await page.evaluate(() => window.__appLanguage), ["id"]);
      await clean(page, problems);
    } finally {
      await context.close();
    }
  });

  test("tabs by keys write the fragment without history entries; the gear leaves with the PC tab", async () => {
    const { context, page, problems } = await open({ viewport: { width: 1280, height: 800 } });
    try {
      const length = await page.evaluate(() => history.length);
      await page.focus("#tabConnect");
      await page.keyboard.press("End");
      assert.equal(await page.evaluate(() => location.hash), "#berbagi");
      assert.equal(await page.evaluate(() => document.activeElement.id), "tabShare");
      assert.equal(await page.isVisible("#panelShare"), true);
      assert.equal(await page.isHidden("#settingsButton"), true);
      await page.keyboard.press("ArrowLeft");
      assert.equal(await page.evaluate(() => location.hash), "#hubungkan");
      assert.equal(await page.isVisible("#connectForm"), true);
      await page.keyboard.press("ArrowRight");
      await page.keyboard.press("Home");
      assert.equal(await page.evaluate(() => history.length), length, "no history entries");
      assert.equal(await page.isVisible("#settingsButton"), true);
      await clean(page, problems);
    } finally {
      await context.close();
    }
  });

  test("service not ready: Connect stays off, downloads still work", async () => {
    site.state.ready = false;
    const { context, page, problems } = await open({});
    try {
      await page.waitForSelector("#serviceNotice:not([hidden])");
      assert.equal(await page.textContent("#serviceNotice"), "Layanan belum diaktifkan oleh pengelola. Unduhan dan panduan tetap tersedia.");
      assert.equal(await page.isDisabled("#connectButton"), true);
      assert.equal(await page.getAttribute("#downloadWindows", "href"), "/downloads/Oxa-bridge.zip");
      assert.equal(await page.isVisible("#downloadAndroid"), true);
      await clean(page, problems);
    } finally {
      site.state.ready = true;
      await context.close();
    }
  });

  test("PC tab: links through the bridge, starts sharing, shows the code and its QR, stops", async () => {
    site.state.polls = 0;
    site.state.calls.length = 0;
    const { context, page, problems } = await open({ viewport: { width: 1280, height: 900 } }, "#berbagi", () => {
      window.CORVANE_BRIDGE_BASE = location.origin;
    });
    try {
      assert.equal(await page.getAttribute("#panelShare", "data-linked"), "false");
      assert.equal(await page.isDisabled("[data-share=start]"), true, "Start waits for the link");
      // Chromium hands the corvane: link to nobody here; the poll does the rest.
      await page.click("#hostLink");
      await page.waitForFunction(() => document.getElementById("panelShare").dataset.linked === "true", null, { timeout: 10000 });
      assert.equal(await page.evaluate(() => sessionStorage.getItem("corvane.hostToken")), TOKEN);
      // Chromium now holds pointer input for its prompt about the corvane: link, so the
      // buttons are pressed from the page.
      const press = (selector) => page.$eval(selector, (button) => button.click());
      assert.equal(await page.isEnabled("[data-share=start]"), true);
      await press("[data-share=start]");
      await page.waitForSelector("[data-share=qr]:not([hidden])");
      assert.equal(await page.textContent("[data-share=computer-id]"), "0A1B2C3D4E5F");
      assert.equal(await page.textContent("[data-share=pair-code]"), "12345678");
      assert.equal(await page.textContent("[data-share=header-state]"), "Berbagi Aktif");
      await page.screenshot({ path: path.join(artifacts, "pc-tab-sharing.png") });
      await press("[data-share=stop]");
      await page.waitForSelector("[data-share=pairing-card]", { state: "hidden" });
      assert.ok(site.state.calls.includes(`GET /web-api/link -`), "the poll carries no token");
      assert.ok(site.state.calls.includes(`POST /web-api/start ${TOKEN}`));
      assert.ok(site.state.calls.includes(`GET /web-api/pairing-qr ${TOKEN}`));
      const remaining = problems.filter((line) => !/corvane:\/\/open/.test(line));
      assert.deepEqual(remaining, [], "console errors or failed requests");
    } finally {
      await context.close();
    }
  });
});
