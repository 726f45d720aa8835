// Accessibility of what the site and the bridge's local page show, by axe-core's default rules
// in Chromium: the landing page with each tab, the settings, privacy and QR dialogs, in
// Indonesian and English, at a phone's and a desktop's width. The pages forbid inline script,
// so the audit's script comes in through a context that bypasses their CSP. Screenshots of the
// landing page go to the artifacts folder.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { artifactsFolder, CHROMIUM, LOCAL, missingTool, startHost, startWorld, TESTHOST, waitUntil } from "./harness.mjs";
import { AXE, DESKTOP, PHONE, audit, describeViolations } from "./site_browser.mjs";

const missingSite = [CHROMIUM, AXE].find((file) => !fs.existsSync(file));
const WIDTHS = { phone: PHONE, desktop: DESKTOP };

// Shown, as a person sees it: not hidden, with a box, and for dialogs open.
const shown = (page, selector) => page.evaluate((wanted) => {
  const element = document.querySelector(wanted);
  return Boolean(element) && !element.hidden && element.getClientRects().length > 0 &&
    (element.tagName !== "DIALOG" || element.open);
}, selector);

async function openSite(world, viewport, options = {}) {
  const context = await world.browser.newContext({ ignoreHTTPSErrors: true, viewport, bypassCSP: true, ...options });
  context.setDefaultTimeout(10000);
  const page = await context.newPage();
  page.problems = [];
  page.on("pageerror", (error) => page.problems.push(error.message));
  await page.goto(world.relay.url + "/", { waitUntil: "load" });
  await page.waitForFunction(() => window.CorvaneI18n && window.CorvaneHost && window.SettingsUI);
  return page;
}

// The language switch in the page's header, as a person would use it.
async function switchToEnglish(page) {
  await page.click("header .language-switch");
  await page.waitForFunction(() => document.documentElement.lang === "en" && window.CorvaneI18n.language === "en");
}

async function closeDialog(page, id) {
  await page.keyboard.press("Escape");
  await waitUntil(async () => !(await shown(page, "#" + id)), `#${id} to close`);
}

describe("accessibility of the site", { skip: missingSite ? `${missingSite} is missing` : false }, () => {
  let world;
  let artifacts;

  before(async () => {
    artifacts = artifactsFolder("e2e-site");
    // A camera for the QR dialog: Chromium's own test pattern, allowed without a prompt.
    world = await startWorld({ chromiumArgs: ["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream"] });
  });

  after(async () => {
    await world?.close();
  });

  for (const language of ["id", "en"]) {
    for (const [width, viewport] of Object.entries(WIDTHS)) {
      test(`the landing page and its dialogs, ${language}, ${width}`, async () => {
        const page = await openSite(world, viewport);
        const found = [];
        const check = async (what) => {
          const violations = await audit(page);
          if (violations.length) found.push(describeViolations(`${language} ${width} ${what}`, violations));
        };
        if (language === "en") await switchToEnglish(page);
        await page.evaluate(() => document.fonts.ready);

        assert.ok(await shown(page, "#panelConnect"), "the page starts on the connect tab");
        await page.screenshot({ path: path.join(artifacts, `landing-${language}-${width}.png`), fullPage: true });
        await check("connect tab");

        await page.click("#tabShare");
        await waitUntil(() => shown(page, "#panelShare"), "the PC tab");
        await page.screenshot({ path: path.join(artifacts, `pc-tab-${language}-${width}.png`), fullPage: true });
        await check("PC tab");
        await page.click("#tabConnect");
        await waitUntil(() => shown(page, "#panelConnect"), "the connect tab");

        await page.click("#settingsButton");
        await waitUntil(() => shown(page, "#settingsDialog"), "the settings dialog");
        await check("settings dialog");
        // An open list box of the dialog, too.
        await page.click("#resolutionButton");
        await waitUntil(() => shown(page, "#resolutionOptions"), "the resolution list");
        await check("settings list open");
        await page.keyboard.press("Escape");
        await closeDialog(page, "settingsDialog");

        await page.locator("[data-privacy]:visible").first().click();
        await waitUntil(() => shown(page, "#privacyDialog"), "the privacy dialog");
        await check("privacy dialog");
        await closeDialog(page, "privacyDialog");

        await page.click("#scanQR");
        await waitUntil(() => shown(page, "#qrDialog"), "the QR dialog");
        await waitUntil(() => page.evaluate(() => {
          const video = document.getElementById("qrVideo");
          return video && video.readyState >= 2;
        }), "the camera picture");
        await check("QR dialog");
        await page.click("#qrClose");
        await waitUntil(async () => !(await shown(page, "#qrDialog")), "the QR dialog to close");

        assert.deepEqual(page.problems, []);
        await page.context().close();
        if (found.length) assert.fail("axe-core found violations:\n" + found.join("\n"));
      });
    }
  }

  // The page follows the system's dark scheme with colours of its own.
  test("the landing page in the dark colour scheme", async () => {
    const page = await openSite(world, DESKTOP, { colorScheme: "dark" });
    const found = [];
    const check = async (what) => {
      const violations = await audit(page);
      if (violations.length) found.push(describeViolations(`dark ${what}`, violations));
    };
    await page.evaluate(() => document.fonts.ready);
    await check("connect tab");
    await page.screenshot({ path: path.join(artifacts, "landing-id-desktop-dark.png"), fullPage: true });
    await page.click("#tabShare");
    await waitUntil(() => shown(page, "#panelShare"), "the PC tab");
    await check("PC tab");
    await page.click("#tabConnect");
    await page.click("#settingsButton");
    await waitUntil(() => shown(page, "#settingsDialog"), "the settings dialog");
    await page.click("#resolutionButton");
    await waitUntil(() => shown(page, "#resolutionOptions"), "the resolution list");
    await check("settings list open");
    assert.deepEqual(page.problems, []);
    await page.context().close();
    if (found.length) assert.fail("axe-core found violations:\n" + found.join("\n"));
  });

  test("the bridge's local page, stopped, sharing and with its About and settings dialogs",
    { skip: missingTool() ? `${missingTool()} is missing` : false }, async () => {
      const host = await startHost(world);
      const found = [];
      try {
        for (const [width, viewport] of Object.entries(WIDTHS)) {
          const context = await world.browser.newContext({ viewport, bypassCSP: true });
          const page = await context.newPage();
          const check = async (what) => {
            const violations = await audit(page);
            if (violations.length) found.push(describeViolations(`local page ${width} ${what}`, violations));
          };
          await page.goto(LOCAL + "/", { waitUntil: "load" });
          await check("stopped");
          await page.click("#start");
          await waitUntil(() => page.evaluate(() => {
            const image = document.querySelector('[data-share="qr-image"]');
            return image && image.complete && image.naturalWidth > 0 && !document.getElementById("pairingCard").hidden;
          }), "the pairing card with its QR", 30000);
          await check("sharing");
          await page.screenshot({ path: path.join(artifacts, `local-page-sharing-${width}.png`), fullPage: true });
          await page.click("#aboutOpen");
          await waitUntil(() => shown(page, "#aboutDialog"), "the About dialog");
          await check("About dialog");
          await page.click("#aboutOk");
          // The settings dialog as this build shows it, once both its sections have been read.
          await page.click("#settingsOpen");
          await waitUntil(() => page.evaluate(() => document.getElementById("settingsDialog").open &&
            document.getElementById("websiteLoading").hidden &&
            document.getElementById("profileState").textContent !== "Memuat…"), "the settings dialog's contents");
          await check("settings dialog");
          await page.keyboard.press("Escape");
          await page.click("#stop");
          await waitUntil(async () => (await host.sharing()).state === "stopped", "sharing to stop");
          await context.close();
        }
      } finally {
        const ended = await host.stop();
        assert.deepEqual(ended, { code: 0, signal: null }, host.output.slice(-4000));
      }
      if (found.length) assert.fail("axe-core found violations:\n" + found.join("\n"));
    });
});
