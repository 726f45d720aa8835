// The site by keyboard in Chromium: the connection card's tabs (Home, End, Left, Right, with
// the fragment following and no history entries) and a list widget of the settings dialog
// (open, move, commit, close and type to find). The logic has its own unit tests; this checks
// the real page: where the focus goes and what assistive technology is told.
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, describe, test } from "node:test";
import { CHROMIUM, startWorld, waitUntil } from "./harness.mjs";
import { DESKTOP } from "./site_browser.mjs";

const tabs = (page) => page.evaluate(() => ({
  focused: document.activeElement && document.activeElement.id,
  selected: [...document.querySelectorAll('[role="tab"]')].filter((tab) => tab.getAttribute("aria-selected") === "true")
    .map((tab) => tab.id),
  tabIndex: Object.fromEntries([...document.querySelectorAll('[role="tab"]')].map((tab) => [tab.id, tab.tabIndex])),
  shown: ["panelConnect", "panelShare"].filter((id) => !document.getElementById(id).hidden),
  fragment: location.hash,
  history: history.length,
}));

const list = (page, id) => page.evaluate((name) => {
  const select = document.getElementById(name);
  const button = document.getElementById(name + "Button");
  const box = document.getElementById(name + "Options");
  const active = button.getAttribute("aria-activedescendant");
  return {
    focused: document.activeElement === button,
    expanded: button.getAttribute("aria-expanded"),
    open: !box.hidden,
    active: active ? [...box.children].findIndex((item) => item.id === active) : -1,
    selectedItem: [...box.children].findIndex((item) => item.getAttribute("aria-selected") === "true"),
    value: select.value,
    index: select.selectedIndex,
    shownText: button.textContent.trim(),
    changes: window.__changes || 0,
    dialogOpen: document.getElementById("settingsDialog").open,
  };
}, id);

describe("the site by keyboard", { skip: !fs.existsSync(CHROMIUM) ? `${CHROMIUM} is missing` : false }, () => {
  let world;
  before(async () => {
    world = await startWorld();
  });
  after(async () => {
    await world?.close();
  });

  async function openSite() {
    const context = await world.browser.newContext({ ignoreHTTPSErrors: true, viewport: DESKTOP });
    const page = await context.newPage();
    page.problems = [];
    page.on("pageerror", (error) => page.problems.push(error.message));
    await page.goto(world.relay.url + "/", { waitUntil: "load" });
    await page.waitForFunction(() => window.CorvaneHost && window.SettingsUI);
    return page;
  }

  test("the tabs: Home, End, Left and Right select, focus and write the fragment without history", async () => {
    const page = await openSite();
    await page.focus("#tabConnect");
    const start = await tabs(page);
    assert.deepEqual(start.selected, ["tabConnect"]);
    assert.deepEqual(start.shown, ["panelConnect"]);
    // One tab stop for the tab list: the selected tab.
    assert.deepEqual(start.tabIndex, { tabConnect: 0, tabShare: -1 });

    const steps = [
      ["End", "tabShare", "#berbagi"],
      ["Home", "tabConnect", "#hubungkan"],
      ["ArrowRight", "tabShare", "#berbagi"],
      ["ArrowLeft", "tabConnect", "#hubungkan"],
      ["ArrowLeft", "tabShare", "#berbagi"],
      ["ArrowRight", "tabConnect", "#hubungkan"],
    ];
    for (const [key, tab, fragment] of steps) {
      await page.keyboard.press(key);
      const now = await tabs(page);
      const panel = tab === "tabShare" ? "panelShare" : "panelConnect";
      assert.deepEqual({ focused: now.focused, selected: now.selected, shown: now.shown, fragment: now.fragment },
        { focused: tab, selected: [tab], shown: [panel], fragment }, `after ${key}`);
      assert.equal(now.tabIndex[tab], 0, `after ${key}, the selected tab is the tab stop`);
    }
    assert.equal((await tabs(page)).history, start.history, "no history entries");
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test("a settings list: Enter, Space, arrows, Home, End, Escape and type-ahead with its pause", async () => {
    const page = await openSite();
    // The clock the type-ahead reads stands still unless moved; timers still run.
    const at = Date.now();
    await page.clock.setFixedTime(at);
    await page.evaluate(() => {
      document.getElementById("fps").addEventListener("change", () => { window.__changes = (window.__changes || 0) + 1; });
    });
    await page.click("#settingsButton");
    await waitUntil(() => page.evaluate(() => document.getElementById("settingsDialog").open), "the settings dialog");
    await page.focus("#fpsButton");
    const options = await page.evaluate(() => [...document.getElementById("fps").options].map((o) => o.textContent.trim()));
    const first = await list(page, "fps");
    assert.equal(first.expanded, "false");
    const last = options.length - 1;

    await page.keyboard.press("Enter");
    let now = await list(page, "fps");
    assert.deepEqual([now.open, now.expanded, now.active, now.selectedItem], [true, "true", first.index, first.index]);
    await page.keyboard.press("End");
    assert.equal((await list(page, "fps")).active, last);
    await page.keyboard.press("ArrowUp");
    assert.equal((await list(page, "fps")).active, last - 1);
    await page.keyboard.press("Home");
    assert.equal((await list(page, "fps")).active, 0);
    await page.keyboard.press("ArrowDown");
    assert.equal((await list(page, "fps")).active, 1);
    assert.equal((await list(page, "fps")).index, first.index, "moving does not choose");
    await page.keyboard.press("Enter");
    now = await list(page, "fps");
    assert.deepEqual([now.open, now.expanded, now.focused, now.index, now.shownText, now.selectedItem],
      [false, "false", true, 1, options[1], 1]);
    assert.equal(now.changes, 1);

    // Space opens; Escape closes the list only, leaving the value and the dialog.
    await page.keyboard.press(" ");
    assert.equal((await list(page, "fps")).open, true);
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Escape");
    now = await list(page, "fps");
    assert.deepEqual([now.open, now.focused, now.index, now.dialogOpen, now.changes], [false, true, 1, true, 1]);

    // Closed, typed letters choose at once: "1" then "5" without a pause make "15".
    const byPrefix = (prefix) => options.findIndex((text) => text.startsWith(prefix));
    await page.keyboard.press("1");
    await page.keyboard.press("5");
    now = await list(page, "fps");
    assert.equal(now.index, byPrefix("15"), `"15" in ${options}`);
    // After 700 ms without typing, a letter starts a new search.
    await page.clock.setFixedTime(at + 701);
    await page.keyboard.press("3");
    assert.equal((await list(page, "fps")).index, byPrefix("3"));
    // Open, typing only moves the highlight; Enter takes it.
    await page.clock.setFixedTime(at + 1500);
    await page.keyboard.press("Enter");
    await page.keyboard.press("2");
    now = await list(page, "fps");
    assert.deepEqual([now.open, now.active, now.index], [true, byPrefix("2"), byPrefix("3")]);
    await page.keyboard.press("Enter");
    now = await list(page, "fps");
    assert.deepEqual([now.open, now.index, now.shownText], [false, byPrefix("2"), options[byPrefix("2")]]);

    // Escape on the closed list closes the dialog, as it would without the widget.
    await page.keyboard.press("Escape");
    await waitUntil(async () => !(await list(page, "fps")).dialogOpen, "the dialog to close");
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});
