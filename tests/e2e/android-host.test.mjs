// The viewer inside the Android app's WebView, end to end: the app's host object is used for
// its keyboard, language and orientation where it offers a function, and the hooks the page
// offers the app work against a live session.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { missingTool, startWorld, viewerState as state, waitUntil } from "./harness.mjs";
import { withViewer } from "./viewer-session.mjs";

const missing = missingTool();
const LIMIT = 90000;
const PHONE = { viewport: { width: 900, height: 700 }, hasTouch: true, isMobile: true };

// The app's object as its WebView would inject it; every call is recorded.
const APP = () => {
  window.appCalls = [];
  const record = (...call) => window.appCalls.push(call);
  window.CorvaneKeyboard = {
    show: () => record("show"),
    hide: () => record("hide"),
    orientation: (value) => record("orientation", value),
    getLanguage: () => "en",
    setLanguage: (language) => record("setLanguage", language),
  };
  window.stateEvents = [];
  window.addEventListener("corvane:state", (event) => window.stateEvents.push(event.detail.connected));
};

// An app object that offers only some functions, and whose functions fail.
const BROKEN_APP = () => {
  window.CorvaneKeyboard = {
    show: () => { throw new Error("keyboard service gone"); },
    getLanguage: () => { throw new Error("no language"); },
    orientation: "not a function",
  };
};

const calls = (page) => page.evaluate(() => window.appCalls.slice());

describe("viewer inside the Android app", { skip: missing ? `${missing} is missing` : false }, () => {
  let world;

  before(async () => {
    world = await startWorld();
  });

  after(async () => {
    await world?.close();
  });

  test("the app's keyboard, language and orientation are used, and the app can end the session", { timeout: LIMIT },
    async () => {
      await withViewer(world, { viewer: { ...PHONE, initScript: APP } }, async ({ page, host }) => {
        // The app's language wins over the page's default, and the page applied the
        // orientation setting through the app.
        assert.equal(await page.evaluate(() => window.CorvaneI18n.language), "en");
        assert.equal(await page.textContent("#disconnectButton"), "Disconnect");
        assert.deepEqual((await calls(page)).filter(([name]) => name === "orientation")[0], ["orientation", "auto"]);
        assert.deepEqual(await page.evaluate(() => window.stateEvents), [true]);

        // The keyboard toggle exists only in the app: it brings up the app's keyboard and
        // what is typed reaches the PC.
        assert.equal(await page.isVisible("#keyboardToggle"), true);
        let before = (await calls(page)).length;
        await page.click("#keyboardToggle");
        assert.equal(await page.getAttribute("#keyboardToggle", "aria-pressed"), "true");
        assert.deepEqual((await calls(page)).slice(before), [["show"]]);
        assert.equal(await page.evaluate(() => document.activeElement.id), "keyboard");
        const skip = host.inputs().length;
        await page.keyboard.insertText("ok");
        await waitUntil(() => host.inputs().slice(skip).some((c) => c.action === "text" && c.text === "ok"),
          () => "the typed text at the PC, got " + JSON.stringify(host.inputs().slice(skip)));

        // The app reports its keyboard: shown keeps the toggle pressed, put away by the
        // person releases the toggle and the hidden input.
        await page.evaluate(() => window.CorvaneKeyboardVisibility(true));
        assert.equal(await page.getAttribute("#keyboardToggle", "aria-pressed"), "true");
        await page.evaluate(() => window.CorvaneKeyboardVisibility(false));
        assert.equal(await page.getAttribute("#keyboardToggle", "aria-pressed"), "false");
        assert.notEqual(await page.evaluate(() => document.activeElement.id), "keyboard");

        // Pressing the toggle while the keyboard is up puts it away through the app.
        await page.click("#keyboardToggle");
        before = (await calls(page)).length;
        await page.click("#keyboardToggle");
        assert.deepEqual((await calls(page)).slice(before), [["hide"]]);
        assert.equal(await page.getAttribute("#keyboardToggle", "aria-pressed"), "false");

        // A new orientation in the settings goes to the app, and so does a language picked
        // on the page; the app can ask for the orientation again.
        await page.click("#sessionSettings");
        await page.waitForSelector("#settingsDialog[open]");
        await page.click("#orientationButton");
        await page.locator("#orientationOptions [role=option]", { hasText: "Landscape" }).click();
        await page.click("#closeSettings");
        await waitUntil(async () => (await calls(page)).some((c) => c[0] === "orientation" && c[1] === "landscape"),
          async () => "landscape through the app, calls " + JSON.stringify(await calls(page)));
        before = (await calls(page)).length;
        await page.evaluate(() => window.CorvaneApplyOrientation());
        assert.deepEqual((await calls(page)).slice(before).filter(([name]) => name === "orientation"),
          [["orientation", "landscape"]]);
        await page.evaluate(() => window.CorvaneI18n.setLanguage("id"));
        assert.deepEqual((await calls(page)).filter(([name]) => name === "setLanguage"), [["setLanguage", "id"]]);
        assert.equal(await page.textContent("#disconnectButton"), "Putuskan");

        // The app's stop is the page's Disconnect: both sides end.
        await page.evaluate(() => window.stopCorvaneInternet());
        await waitUntil(async () => (await host.sharing()).state === "stopped",
          async () => "the bridge to stop, sharing: " + JSON.stringify(await host.sharing()));
        const viewer = await state(page);
        assert.equal(viewer.connected, false);
        assert.equal(viewer.status, "Sesi dihentikan");
        assert.deepEqual(await page.evaluate(() => window.stateEvents), [true, false]);
        assert.equal(await page.isVisible("#keyboardToggle"), false);
        assert.deepEqual(page.problems, []);
      });
    });

  test("an app object with missing or failing functions does not get in the way", { timeout: LIMIT }, async () => {
    await withViewer(world, { viewer: { ...PHONE, initScript: BROKEN_APP } }, async ({ page, host }) => {
      // The failing language leaves the page's own; the toggle still works on the page's side.
      assert.equal(await page.evaluate(() => window.CorvaneI18n.language), "id");
      assert.equal(await page.isVisible("#keyboardToggle"), true);
      await page.click("#keyboardToggle");
      assert.equal(await page.getAttribute("#keyboardToggle", "aria-pressed"), "true");
      await page.evaluate(() => window.CorvaneApplyOrientation());
      const skip = host.inputs().length;
      await page.keyboard.insertText("a");
      await waitUntil(() => host.inputs().slice(skip).some((c) => c.action === "text" && c.text === "a"),
        () => "the typed text at the PC, got " + JSON.stringify(host.inputs().slice(skip)));
      await sleep(100);
      assert.equal((await state(page)).connected, true);
      assert.deepEqual(page.problems, []);
    });
  });
});
