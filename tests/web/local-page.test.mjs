// The bridge's own control page in headless Chromium, served by the real executable on
// 127.0.0.1:8876: it loads with this process's token under the bridge's security policy, starts
// and stops sharing, shows the about dialog, and tells the user to reopen the bridge once the
// page belongs to an earlier process. Screenshots go to build/artifacts/local-page/ for review.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { CHROMIUM, HEADLESS_ARGS as ARGS } from "../support/chromium.mjs";
import { onPath } from "../support/system.mjs";
import { startXvfb } from "../support/xvfb.mjs";
import { BRIDGE_ORIGIN, makeHome, startBridge } from "./support/local-page-processes.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
const binary = path.resolve(root, process.env.OXAE_BRIDGE_BINARY || "build/asan/bin/oxae-bridge");
const artifacts = path.join(root, "build", "artifacts", "local-page");
// Nothing listens there, so a started session fails to reach its server.
const UNREACHABLE = "https://127.0.0.1:9";

const UNREACHABLE_TEXT = "Server tidak dapat dijangkau. Periksa alamat dan internet.";
const RECONNECT_TEXT = "Buka ulang Oxae-bridge.exe untuk menyambungkan kontrol.";
const CONNECTING_TEXT = "Menghubungkan ke Corvane…";

const SIZES = {
  phone: { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true },
  desktop: { viewport: { width: 1280, height: 800 }, deviceScaleFactor: 1 },
};

function missing() {
  if (!fs.existsSync(binary)) return `${binary} is not built (cmake --build --preset asan --target oxae-bridge)`;
  if (!fs.existsSync(CHROMIUM)) return `${CHROMIUM} is not installed`;
  if (!onPath("Xvfb")) return "Xvfb is not installed";
  return false;
}

describe("local control page of the real bridge", { skip: missing() }, () => {
  let xvfb;
  let browser;
  let bridge;
  const homes = [];

  async function launch() {
    const home = makeHome();
    homes.push(home);
    bridge = await startBridge({ binary, home, display: xvfb.name, mirrorOrigin: UNREACHABLE });
    return home;
  }

  before(async () => {
    xvfb = await startXvfb();
    const { chromium } = await import("playwright-core");
    browser = await chromium.launch({ executablePath: CHROMIUM, args: ARGS });
    fs.mkdirSync(artifacts, { recursive: true });
  });

  after(async () => {
    await browser?.close().catch(() => {});
    if (bridge) await bridge.exit();
    await xvfb?.stop();
    for (const home of homes) home.remove();
  });

  // A page of the running bridge with its console errors, page errors and policy violations
  // collected.
  async function open(options = {}, fragment = "") {
    const context = await browser.newContext(options);
    await context.addInitScript(() => {
      window.__violations = [];
      document.addEventListener("securitypolicyviolation", (event) => {
        window.__violations.push(`${event.violatedDirective} ${event.blockedURI}`);
      });
    });
    const page = await context.newPage();
    const problems = [];
    page.on("console", (message) => {
      if (message.type() === "error") problems.push(`console: ${message.text()}`);
    });
    page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
    const response = await page.goto(`${BRIDGE_ORIGIN}/${fragment}`, { waitUntil: "load" });
    // The first poll has rendered once the status pill follows the (inactive) sharing state.
    await page.waitForSelector("#headerState", { state: "hidden" });
    return { context, page, problems, response };
  }

  async function clean(page, problems) {
    assert.deepEqual(await page.evaluate(() => window.__violations), [], "policy violations");
    assert.deepEqual(problems, [], "console or page errors");
  }

  async function message(page) {
    return page.$eval("#message", (line) => ({ text: line.textContent, hidden: line.hidden, error: line.classList.contains("error") }));
  }

  async function buttons(page) {
    return page.evaluate(() => {
      const start = document.getElementById("start");
      const stop = document.getElementById("stop");
      return { start: !start.hidden, stop: !stop.hidden, enabled: !start.disabled && !stop.disabled };
    });
  }

  // Clicks an action button and waits until the action is over (both buttons usable again).
  async function act(page, id) {
    await page.click(`#${id}`);
    await page.waitForFunction(() => !document.getElementById("start").disabled && !document.getElementById("stop").disabled);
  }

  async function screenshots(name) {
    for (const [size, device] of Object.entries(SIZES)) {
      const { context, page, problems } = await open(device);
      try {
        for (const scheme of ["light", "dark"]) {
          await page.emulateMedia({ colorScheme: scheme });
          await page.screenshot({ path: path.join(artifacts, `${size}-${scheme}-${name}.png`), fullPage: true });
        }
        await clean(page, problems);
      } finally {
        await context.close();
      }
    }
  }

  test("loads with this process's token, cleanly, and shows sharing stopped", { timeout: 120000 }, async () => {
    await launch();
    const token = await bridge.token();
    assert.match(token, /^[0-9a-f]{64}$/);
    const { context, page, problems, response } = await open();
    try {
      assert.match(response.headers()["content-security-policy"] ?? "", /script-src 'self'/);
      assert.equal(await page.title(), "Corvane (Internet Bridge)");
      assert.equal(await page.getAttribute('meta[name="session"]', "content"), token);
      assert.ok(!(await page.content()).includes("__TOKEN__"));
      assert.deepEqual(await buttons(page), { start: true, stop: false, enabled: true });
      assert.deepEqual(await message(page), { text: "", hidden: true, error: false });
      assert.equal(await page.isHidden("#pairingCard"), true);
      // Both images load (a broken one has no natural width).
      const widths = await page.$$eval("img", (images) => images.filter((image) => image.src).map((image) => image.naturalWidth));
      assert.ok(widths.length >= 2 && widths.every((width) => width > 0), `image widths ${widths}`);
      await clean(page, problems);
    } finally {
      await context.close();
    }
    await screenshots("stopped");
  });

  test("start shows the session's failure as an error and gives the buttons back", { timeout: 120000 }, async () => {
    const { context, page, problems } = await open();
    try {
      await act(page, "start");
      await page.waitForFunction((text) => document.getElementById("message").textContent === text, UNREACHABLE_TEXT, { timeout: 10000 });
      assert.deepEqual(await message(page), { text: UNREACHABLE_TEXT, hidden: false, error: true });
      // The next polls keep the error and the stopped buttons.
      await page.waitForTimeout(2500);
      assert.deepEqual(await message(page), { text: UNREACHABLE_TEXT, hidden: false, error: true });
      assert.deepEqual(await buttons(page), { start: true, stop: false, enabled: true });
      assert.equal(await page.isHidden("#headerState"), true);
      await clean(page, problems);
    } finally {
      await context.close();
    }
    await screenshots("error");
  });

  test("stop returns the page to stopped", { timeout: 120000 }, async () => {
    const { context, page, problems } = await open();
    try {
      // Polls wait while the clock is paused, so the page shows exactly what start and stop answer.
      await page.clock.install();
      await page.reload({ waitUntil: "load" });
      await page.waitForSelector("#headerState", { state: "hidden" });
      await page.clock.pauseAt(await page.evaluate(() => Date.now() + 300));
      await page.waitForTimeout(500);
      // The session behind start may end before start answers; then the page is already stopped
      // and start is simply pressed again.
      for (let attempt = 0; attempt < 30 && !(await buttons(page)).stop; ++attempt) await act(page, "start");
      assert.deepEqual(await buttons(page), { start: false, stop: true, enabled: true }, "sharing never showed as active");
      assert.deepEqual(await message(page), { text: CONNECTING_TEXT, hidden: false, error: false });
      assert.equal(await page.textContent("#headerState"), "Berbagi aktif");
      assert.equal(await page.isVisible("#headerState"), true);

      await act(page, "stop");
      assert.deepEqual(await buttons(page), { start: true, stop: false, enabled: true });
      assert.deepEqual(await message(page), { text: "", hidden: true, error: false });
      assert.equal(await page.isHidden("#headerState"), true);

      // The state the polls bring agrees.
      const polled = page.waitForResponse((reply) => reply.url().endsWith("/api/state"));
      await page.clock.runFor(2500);
      assert.equal((await polled).status(), 200);
      await page.waitForTimeout(200);
      assert.deepEqual(await buttons(page), { start: true, stop: false, enabled: true });
      assert.deepEqual(await message(page), { text: "", hidden: true, error: false });
      await clean(page, problems);
    } finally {
      await context.close();
    }
  });

  test("about dialog: button, fragment, log path, closing", { timeout: 120000 }, async () => {
    const logPath = path.join(homes.at(-1).data, "Oxa-bridge", "bridge.log");
    assert.ok(fs.existsSync(logPath), `${logPath} exists`);
    const { context, page, problems } = await open(SIZES.desktop);
    const isOpen = () => page.$eval("#aboutDialog", (dialog) => dialog.open);
    const logShown = () => page.waitForFunction((expected) => document.getElementById("aboutLog").value === expected, logPath);
    try {
      assert.equal(await isOpen(), false);
      await page.click("#aboutOpen");
      await logShown();
      assert.equal(await isOpen(), true);
      assert.equal(await page.isVisible("#aboutDialog"), true);
      await page.screenshot({ path: path.join(artifacts, "desktop-light-about.png") });
      await page.click("#aboutOk");
      assert.equal(await isOpen(), false);

      // A later change of the fragment opens it as well; × closes it.
      await page.evaluate(() => { location.hash = "#about"; });
      await logShown();
      assert.equal(await isOpen(), true);
      await page.click("#aboutClose");
      assert.equal(await isOpen(), false);
      await clean(page, problems);
    } finally {
      await context.close();
    }

    // Loaded with the fragment, the page opens with the dialog showing.
    const loaded = await open({ ...SIZES.phone, colorScheme: "dark" }, "#about");
    try {
      await loaded.page.waitForFunction((expected) => document.getElementById("aboutLog").value === expected, logPath);
      assert.equal(await loaded.page.$eval("#aboutDialog", (dialog) => dialog.open), true);
      await loaded.page.screenshot({ path: path.join(artifacts, "phone-dark-about.png") });
      await loaded.page.click("#aboutOk");
      assert.equal(await loaded.page.$eval("#aboutDialog", (dialog) => dialog.open), false);
      await clean(loaded.page, loaded.problems);
    } finally {
      await loaded.context.close();
    }
  });

  test("a page of an earlier process asks to reopen the bridge", { timeout: 180000 }, async () => {
    const { context, page } = await open();
    try {
      const oldToken = await page.getAttribute('meta[name="session"]', "content");
      assert.equal(await bridge.exit(), 0, `the bridge ends cleanly\n${bridge.output()}`);
      await launch();
      assert.notEqual(await bridge.token(), oldToken);

      // Whatever the page showed while no bridge answered, the new process's refusal of the old
      // token alone must bring the reconnect text.
      await page.evaluate(() => {
        const line = document.getElementById("message");
        line.textContent = "";
        line.hidden = true;
      });
      const refused = await page.waitForResponse((reply) => reply.url().endsWith("/api/state") && reply.status() === 403, { timeout: 10000 });
      assert.deepEqual(await refused.json(), { error: "Muat ulang halaman Corvane" });
      await page.waitForFunction((text) => document.getElementById("message").textContent === text, RECONNECT_TEXT, { timeout: 5000 });
      assert.deepEqual(await message(page), { text: RECONNECT_TEXT, hidden: false, error: true });

      // Reloading takes the new token and the page works again.
      const fresh = await open();
      try {
        assert.deepEqual(await message(fresh.page), { text: "", hidden: true, error: false });
        await clean(fresh.page, fresh.problems);
      } finally {
        await fresh.context.close();
      }
    } finally {
      await context.close();
    }
  });
});
