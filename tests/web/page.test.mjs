// The viewer page in headless Chromium, served by the real relay Worker on loopback: it loads
// under the relay's security policy without violations or console errors, takes pairing links,
// talks to the relay, and switches language. Screenshots go to build/artifacts/ for review.
import assert from "node:assert/strict";
import { createHash, X509Certificate } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { ensureCertificates, repositoryRoot, startRelay } from "../../tools/local-relay.mjs";

const CHROMIUM = "/usr/bin/chromium";
const ARGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];
const REFUSAL = "Pairing unavailable. Check the server key or generate a new code on the PC.";
const artifacts = path.join(repositoryRoot, "build", "artifacts");
const site = path.join(repositoryRoot, "setup", "public");

const SIZES = {
  phone: { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true },
  desktop: { viewport: { width: 1440, height: 900 }, deviceScaleFactor: 1 },
};

const haveChromium = fs.existsSync(CHROMIUM);

describe("viewer page in Chromium", { skip: haveChromium ? false : `${CHROMIUM} is not installed` }, () => {
  let relay;
  let browser;

  before(async () => {
    const { chromium } = await import("playwright-core");
    const tls = ensureCertificates(fs.mkdtempSync(path.join(os.tmpdir(), "viewer-tls-")));
    relay = await startRelay({ site, port: 0, tls, bindings: { PUBLIC_HOSTS: "true", SERVER_KEY: "s".repeat(40) } });
    // Trusting exactly the relay's key keeps TLS quiet; ignoreHTTPSErrors alone makes Chromium
    // abort each handshake once first.
    const spki = new X509Certificate(fs.readFileSync(tls.certFile)).publicKey.export({ type: "spki", format: "der" });
    const pin = createHash("sha256").update(spki).digest("base64");
    browser = await chromium.launch({ executablePath: CHROMIUM, args: [...ARGS, `--ignore-certificate-errors-spki-list=${pin}`] });
    fs.mkdirSync(artifacts, { recursive: true });
  });

  after(async () => {
    await browser?.close();
    await relay?.mf.dispose();
  });

  // A page with every console error, page error and policy violation collected.
  async function open(options = {}, fragment = "") {
    const context = await browser.newContext({ ignoreHTTPSErrors: true, ...options });
    await context.addInitScript(() => {
      window.__violations = [];
      document.addEventListener("securitypolicyviolation", (event) => {
        window.__violations.push(`${event.violatedDirective} ${event.blockedURI}`);
      });
    });
    const page = await context.newPage();
    const problems = [];
    page.on("console", (message) => {
      if (message.type() === "error" || message.type() === "warning") problems.push(`console ${message.type()}: ${message.text()}`);
    });
    page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
    page.on("requestfailed", (request) => problems.push(`request failed: ${request.url()}`));
    page.on("response", (response) => {
      if (response.status() >= 400) problems.push(`HTTP ${response.status()}: ${response.url()}`);
    });
    await page.goto(relay.url + "/" + fragment, { waitUntil: "load" });
    await page.waitForFunction(() => window.CorvaneViewer && window.CorvaneViewer.page);
    return { context, page, problems };
  }

  async function clean(page, problems) {
    const violations = await page.evaluate(() => window.__violations);
    assert.deepEqual(violations, [], "policy violations");
    assert.deepEqual(problems, [], "console errors or failed requests");
  }

  // Shows the desktop view with a drawn test picture, only to look at the layout.
  async function fakeDesktop(page) {
    await page.evaluate(() => {
      const canvas = document.getElementById("video");
      canvas.width = 1600;
      canvas.height = 900;
      const context = canvas.getContext("2d");
      const gradient = context.createLinearGradient(0, 0, 1600, 900);
      gradient.addColorStop(0, "#1e3a8a");
      gradient.addColorStop(1, "#0ea5e9");
      context.fillStyle = gradient;
      context.fillRect(0, 0, 1600, 900);
      context.fillStyle = "#f8fafc";
      context.fillRect(0, 852, 1600, 48);
      context.fillStyle = "#ffffff";
      context.fillRect(420, 180, 760, 460);
      context.fillStyle = "#0f172a";
      context.font = "48px sans-serif";
      context.fillText("Synthetic desktop", 560, 420);
      document.getElementById("landing").hidden = true;
      document.getElementById("screen").hidden = false;
      document.getElementById("disconnectButton").disabled = false;
      document.getElementById("desktopControls").hidden = !matchMedia("(any-pointer: fine)").matches;
      document.body.classList.add("sharing");
    });
  }

  for (const [size, device] of Object.entries(SIZES)) {
    for (const scheme of ["light", "dark"]) {
      test(`${size} ${scheme}: loads cleanly; screenshots of the form, settings and desktop view`, async () => {
        const { context, page, problems } = await open({ ...device, colorScheme: scheme });
        try {
          assert.equal(await page.title(), "Corvane — Desktop Jarak Jauh");
          const state = await page.evaluate(() => window.CorvaneViewer.page.state());
          assert.equal(state.closed, true);
          assert.equal(state.desktop, false);
          assert.equal(state.settings.resolution, "1600,900");
          assert.equal(await page.isHidden("#status"), true);
          await page.screenshot({ path: path.join(artifacts, `viewer-${size}-${scheme}.png`) });
          await page.click("#settingsButton");
          await page.waitForSelector("#settingsDialog[open]");
          await page.click("#resolutionButton");
          await page.waitForSelector("#resolutionOptions:not([hidden])");
          await page.screenshot({ path: path.join(artifacts, `viewer-${size}-${scheme}-settings.png`) });
          await page.click("#resolutionOptions li:nth-child(3)");
          assert.equal(await page.evaluate(() => window.CorvaneViewer.page.state().settings.resolution), "1280,720");
          await page.click("#closeSettings");
          await fakeDesktop(page);
          await page.screenshot({ path: path.join(artifacts, `viewer-${size}-${scheme}-desktop.png`) });
          await clean(page, problems);
        } finally {
          await context.close();
        }
      });
    }
  }

  test("a pairing link fills the form, leaves the address bar and does not connect", async () => {
    const expires = Math.floor(Date.now() / 1000) + 300;
    const { context, page, problems } = await open({}, `#pair=ABCDEF012345&code=12345678&expires=${expires}`);
    try {
      assert.equal(await page.inputValue("#computerId"), "ABCDEF012345");
      assert.equal(await page.inputValue("#pairCode"), "12345678");
      assert.equal(await page.evaluate(() => location.hash), "#hubungkan");
      assert.equal(await page.textContent("#status"), "QR terbaca. Tekan Hubungkan, lalu setujui akses di PC.");
      assert.equal(await page.evaluate(() => window.CorvaneViewer.page.state().closed), true);
      await page.evaluate(() => { location.hash = "#pair=abcdef012345&code=12345678&expires=9999999999"; });
      await page.waitForFunction(() => location.hash === "#hubungkan");
      assert.equal(await page.textContent("#status"), "QR sudah kedaluwarsa atau tidak valid. Buat kode baru di PC.");
      await clean(page, problems);
    } finally {
      await context.close();
    }
  });

  test("a code the relay refuses ends with the relay's text; English translates the page's own texts", async () => {
    const { context, page, problems } = await open({});
    try {
      await page.fill("#computerId", "abcdef012345");
      await page.fill("#pairCode", "00000000");
      await page.click("#connectButton");
      assert.equal(await page.inputValue("#pairCode"), "", "the code field is cleared");
      await page.waitForFunction((text) => document.getElementById("status").textContent === text, REFUSAL);
      const state = await page.evaluate(() => window.CorvaneViewer.page.state());
      assert.equal(state.closed, true);
      assert.equal(state.id, "ABCDEF012345");
      assert.equal(await page.isEnabled("#connectButton"), true);

      await page.click(".topbar .language-switch");
      await page.waitForFunction(() => document.documentElement.lang === "en");
      assert.equal(await page.textContent("#connectButton"), "Connect");
      assert.equal(await page.textContent("#connectTitle"), "Connect a Device");
      assert.equal(await page.title(), "Corvane — Remote Desktop");
      assert.equal(await page.textContent("#status"), REFUSAL, "texts from elsewhere stay as they came");
      await page.evaluate(() => window.CorvaneViewer.page.status("Terhubung", false));
      assert.equal(await page.textContent("#status"), "Connected");
      assert.equal(await page.evaluate(() => localStorage.getItem("corvane.language")), "en");
      await clean(page, problems);
    } finally {
      await context.close();
    }
  });
});
