// The landing page's glue against stand-in elements: pairing links in the address, the two
// tabs and their fragments and keys, download sizes, the service notice, links into the form,
// the privacy dialog, and what changes on Windows and inside the Android app.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { CorvanePortal, FakeClock, FakeElement } from "./support/fakes.mjs";

const { formatSize, sizeCaption, tabForKey, createPage, INVALID, READ, SERVICE_OFF } = CorvanePortal;

const flush = () => new Promise((resolve) => setImmediate(resolve));

class PageElement extends FakeElement {
  constructor(id, document, { tag = "div", attributes = {} } = {}) {
    super(id, document);
    this.tagName = tag.toUpperCase();
    Object.assign(this.attributes, attributes);
    this.tabIndex = 0;
    this.children = [];
  }

  hasAttribute(name) { return name in this.attributes; }
  querySelectorAll(selector) {
    const name = /^\[([a-z-]+)\]$/.exec(selector)?.[1];
    return name ? this.children.filter((child) => child.hasAttribute(name)) : [];
  }
  closest(selector) {
    return selector === "a[href]" && this.tagName === "A" && this.hasAttribute("href") ? this : null;
  }
  scrollIntoView(options) { this.scrolledWith = options; }
  showModal() { this.open = true; }
  close() { this.open = false; }
}

const IDS = ["tabConnect", "tabShare", "panelConnect", "panelShare", "settingsButton", "computerId", "pairCode",
  "connectButton", "connectForm", "status", "hubungkan", "serviceNotice", "windowsSize", "androidSize",
  "downloadWindows", "downloadAndroid", "downloads", "downloadNote", "appNotice", "openCorvane", "privacyDialog", "unduh"];

// A page with the elements portal.js looks for, and a window around it.
function makePage({ hash = "", files = {}, platform = "Linux x86_64", app = null } = {}) {
  const document = new PageElement("document");
  document.activeElement = null;
  const elements = {};
  for (const id of IDS) elements[id] = new PageElement(id, document);
  elements.openCorvane = new PageElement("openCorvane", document, { tag: "a", attributes: { href: "corvane://open" } });
  elements.openCorvane.hidden = true;
  elements.appNotice.hidden = true;
  elements.serviceNotice.hidden = true;
  elements.windowsSize.hidden = true;
  elements.androidSize.hidden = true;
  elements.panelShare.hidden = true;
  const closeButton = new PageElement("", document, { tag: "button", attributes: { "data-close": "" } });
  elements.privacyDialog.children.push(closeButton);
  document.children.push(elements.unduh);
  elements.unduh.attributes["data-app-hidden"] = "";
  document.getElementById = (id) => elements[id] || null;

  const clock = new FakeClock();
  const window = new PageElement("window");
  const calls = { replaced: [], host: [], statuses: [], fetched: [] };
  window.document = document;
  window.location = { hash };
  window.history = {
    state: null,
    replaceState(state, title, url) {
      calls.replaced.push(url);
      window.location.hash = url;
    },
  };
  window.setTimeout = clock.setTimeout;
  window.navigator = { platform };
  window.fetch = async (path, options) => {
    calls.fetched.push([path, options.cache]);
    if (!(path in files)) return { ok: false, status: 404, json: async () => null };
    const body = files[path];
    return { ok: true, status: 200, json: async () => (body instanceof Error ? Promise.reject(body) : body) };
  };
  window.CorvaneViewer = { page: { status: (text, important) => calls.statuses.push([text, important]) } };
  window.CorvaneHost = {
    link: () => calls.host.push("link"),
    entered: () => calls.host.push("entered"),
    left: () => calls.host.push("left"),
  };
  if (app) window.CorvaneKeyboard = app;
  const page = createPage(window);
  return { page, window, document, elements, calls, clock, closeButton };
}

function selected(elements) {
  return {
    connect: elements.tabConnect.getAttribute("aria-selected"),
    share: elements.tabShare.getAttribute("aria-selected"),
    panels: [elements.panelConnect.hidden, elements.panelShare.hidden],
    tabIndex: [elements.tabConnect.tabIndex, elements.tabShare.tabIndex],
  };
}
const CONNECT = { connect: "true", share: "false", panels: [false, true], tabIndex: [0, -1] };
const SHARE = { connect: "false", share: "true", panels: [true, false], tabIndex: [-1, 0] };

describe("pairing links in the address", () => {
  const future = Math.floor(Date.now() / 1000) + 300;
  const cases = [
    ["a valid link", `#pair=ABCDEF012345&code=01234567&expires=${future}`, true],
    ["a lower-case ID", `#pair=abcdef012345&code=01234567&expires=${future}`, false],
    ["a fourth parameter", `#pair=ABCDEF012345&code=01234567&expires=${future}&x=1`, false],
    ["a repeated parameter", `#pair=ABCDEF012345&code=01234567&code=76543210&expires=${future}`, false],
    ["an expiry in the past", `#pair=ABCDEF012345&code=01234567&expires=${future - 600}`, false],
    ["an empty link", "#pair=", false],
  ];
  for (const [name, fragment, valid] of cases) {
    test(`${name}: the fragment becomes #hubungkan; ${valid ? "the form is filled" : "refused"}`, () => {
      const { elements, calls, window } = makePage({ hash: fragment });
      assert.deepEqual(calls.replaced, ["#hubungkan"]);
      assert.equal(window.location.hash, "#hubungkan");
      assert.deepEqual(calls.statuses, [[valid ? READ : INVALID, false]]);
      assert.equal(elements.computerId.value, valid ? "ABCDEF012345" : "");
      assert.equal(elements.pairCode.value, valid ? "01234567" : "");
      assert.equal(Boolean(elements.hubungkan.scrolledWith), valid, "only a filled form is scrolled into view");
      assert.deepEqual(selected(elements), CONNECT);
      assert.deepEqual(calls.host, [], "nothing connects or links by itself");
    });
  }

  test("a link arriving later through the fragment, and one handed over by the scanner", () => {
    const { page, elements, calls, window } = makePage({ hash: "#berbagi" });
    assert.deepEqual(selected(elements), SHARE);
    window.location.hash = `#pair=0A1B2C3D4E5F&code=11112222&expires=${future}`;
    window.dispatch("hashchange");
    assert.deepEqual(calls.replaced, ["#hubungkan"]);
    assert.equal(elements.computerId.value, "0A1B2C3D4E5F");
    assert.deepEqual(selected(elements), CONNECT, "the form's tab is shown");
    assert.deepEqual(calls.host, ["entered", "left"]);

    assert.equal(page.fillPairing({ id: "FFFFFFFFFFFF", code: "99998888", expires: future }), true);
    assert.equal(elements.computerId.value, "FFFFFFFFFFFF");
    assert.equal(page.fillPairing(null), false);
    assert.deepEqual(calls.statuses.at(-1), [INVALID, false]);
    assert.deepEqual(calls.replaced, ["#hubungkan", "#hubungkan", "#hubungkan"]);
  });
});

describe("tabs", () => {
  test("the page starts on the connect tab, then follows the fragment", () => {
    const fragments = [["", CONNECT], ["#hubungkan", CONNECT], ["#mobile-setup", CONNECT], ["#berbagi", SHARE],
      ["#desktop-setup", SHARE], ["#unduh", CONNECT]];
    for (const [hash, expected] of fragments) {
      const { elements, calls } = makePage({ hash });
      assert.deepEqual(selected(elements), expected, hash);
      assert.deepEqual(calls.replaced, [], `${hash}: following a fragment leaves the address alone`);
      assert.equal(elements.settingsButton.hidden, expected === SHARE, `${hash}: the settings gear goes on the PC tab`);
    }
  });

  test("keys: Home the connect tab, End the PC tab, Left and Right the other; the address follows", () => {
    const { elements, calls, document } = makePage();
    const press = (tab, key) => elements[tab].dispatch("keydown", { key });
    const steps = [
      ["tabConnect", "ArrowRight", SHARE, "#berbagi"],
      ["tabShare", "ArrowRight", CONNECT, "#hubungkan"],
      ["tabConnect", "ArrowLeft", SHARE, "#berbagi"],
      ["tabShare", "Home", CONNECT, "#hubungkan"],
      ["tabConnect", "End", SHARE, "#berbagi"],
      ["tabShare", "End", SHARE, "#berbagi"],
      ["tabShare", "ArrowLeft", CONNECT, "#hubungkan"],
    ];
    for (const [tab, key, expected, fragment] of steps) {
      const event = press(tab, key);
      assert.equal(event.defaultPrevented, true, `${tab} ${key}`);
      assert.deepEqual(selected(elements), expected, `${tab} ${key}`);
      assert.equal(calls.replaced.at(-1), fragment);
      assert.equal(document.activeElement, expected === SHARE ? elements.tabShare : elements.tabConnect, "focus follows");
    }
    assert.deepEqual(calls.host, ["entered", "left", "entered", "left", "entered", "left"],
      "entering and leaving the PC tab is reported once per change");
    const ignored = press("tabConnect", "ArrowDown");
    assert.equal(ignored.defaultPrevented, false);
    assert.deepEqual(selected(elements), CONNECT);
    assert.equal(calls.replaced.length, steps.length, "keys the tabs do not take change nothing");
  });

  test("a click selects its tab and writes its fragment", () => {
    const { elements, calls } = makePage();
    elements.tabShare.dispatch("click");
    assert.deepEqual(selected(elements), SHARE);
    elements.tabConnect.dispatch("click");
    assert.deepEqual(selected(elements), CONNECT);
    assert.deepEqual(calls.replaced, ["#berbagi", "#hubungkan"]);
  });

  test("the key table", () => {
    const cases = [["Home", "share", "connect"], ["End", "connect", "share"], ["ArrowLeft", "connect", "share"],
      ["ArrowRight", "share", "connect"], ["Left", "share", "connect"], ["Tab", "connect", null], ["Enter", "share", null]];
    for (const [key, from, to] of cases) assert.equal(tabForKey(key, from), to, `${key} from ${from}`);
  });
});

describe("downloads and service state", () => {
  test("sizes: MB with a decimal comma from 1 MB on, whole KB rounded up below", () => {
    const cases = [
      [1048576, "1 MB"], [1048575, "1024 KB"], [1572864, "1,5 MB"], [1101005, "1,1 MB"], [2097151, "2 MB"],
      [15938355, "15,2 MB"], [1024, "1 KB"], [1025, "2 KB"], [1, "1 KB"], [0, "0 KB"], [Number.MAX_SAFE_INTEGER, "8589934592 MB"],
      [2 ** 53, null], [1.5, null], [-1, null], ["1048576", null], [NaN, null], [null, null], [undefined, null],
    ];
    for (const [bytes, shown] of cases) assert.equal(formatSize(bytes), shown, String(bytes));
    assert.equal(sizeCaption("windows", 1048576), "Windows 10/11 · 64-bit · 1 MB");
    assert.equal(sizeCaption("android", 524288), "Android 8+ · 512 KB");
    assert.equal(sizeCaption("android", 1e20), null);
  });

  test("the page shows the sizes it can, without caching, and ignores the rest", async () => {
    const { page, elements, calls } = makePage({
      files: { "/downloads.json": { windows: { sizeBytes: 5347737 }, android: { sizeBytes: 2 ** 53 } }, "/health": { ready: true } },
    });
    await page.loaded;
    assert.equal(elements.windowsSize.textContent, "Windows 10/11 · 64-bit · 5,1 MB");
    assert.equal(elements.windowsSize.hidden, false);
    assert.equal(elements.androidSize.hidden, true, "a size beyond the safe integers is not shown");
    assert.deepEqual(calls.fetched, [["/downloads.json", "no-store"], ["/health", "no-store"]]);
    assert.equal(elements.connectButton.disabled, false);
    assert.equal(elements.serviceNotice.hidden, true);
  });

  test("failures are ignored", async () => {
    for (const files of [{}, { "/downloads.json": new SyntaxError("bad"), "/health": new SyntaxError("bad") },
      { "/downloads.json": null, "/health": null }, { "/downloads.json": { windows: "big" }, "/health": { ready: "no" } }]) {
      const { page, elements } = makePage({ files });
      await page.loaded;
      assert.equal(elements.windowsSize.hidden, true);
      assert.equal(elements.connectButton.disabled, false, "an unknown service state leaves Connect alone");
      assert.equal(elements.serviceNotice.hidden, true);
    }
  });

  test("ready false: the notice shows and Connect stays off, the downloads stay usable", async () => {
    const { page, elements, document } = makePage({
      files: { "/downloads.json": { windows: { sizeBytes: 1048576 }, android: { sizeBytes: 1048575 } }, "/health": { ready: false } },
    });
    await page.loaded;
    assert.equal(elements.serviceNotice.textContent, SERVICE_OFF);
    assert.equal(elements.serviceNotice.textContent, "Layanan belum diaktifkan oleh pengelola. Unduhan dan panduan tetap tersedia.");
    assert.equal(elements.serviceNotice.hidden, false);
    assert.equal(elements.connectButton.disabled, true);
    assert.equal(page.serviceReady, false);
    for (const id of ["downloadWindows", "downloadAndroid", "downloads", "unduh"]) {
      assert.equal(elements[id].hidden, false, id);
      assert.equal(elements[id].disabled, false, id);
    }
    assert.equal(elements.windowsSize.textContent, "Windows 10/11 · 64-bit · 1 MB");
    assert.equal(elements.androidSize.textContent, "Android 8+ · 1024 KB");

    // Whatever enables the button again, a submitted form goes nowhere.
    elements.connectButton.disabled = false;
    const submit = document.dispatch("submit", { target: elements.connectForm, stopImmediatePropagation() { this.stopped = true; } });
    assert.equal(submit.defaultPrevented, true);
    assert.equal(submit.stopped, true);
    assert.equal(elements.connectButton.disabled, true);
  });
});

describe("links, dialog and platform", () => {
  test("a link to the form selects its tab and focuses the ID field 250 ms later", () => {
    const { elements, document, clock } = makePage({ hash: "#berbagi" });
    const link = new PageElement("", document, { tag: "a", attributes: { href: "#hubungkan" } });
    const event = document.dispatch("click", { target: link });
    assert.equal(event.defaultPrevented, false, "the browser does the jump");
    assert.deepEqual(selected(elements), CONNECT);
    clock.advance(249);
    assert.equal(document.activeElement, null);
    clock.advance(1);
    assert.equal(document.activeElement, elements.computerId);
  });

  test("privacy links open the privacy dialog; its buttons close it", () => {
    const { elements, document, closeButton } = makePage();
    const link = new PageElement("", document, { tag: "a", attributes: { href: "#privasi", "data-privacy": "" } });
    const event = document.dispatch("click", { target: link });
    assert.equal(event.defaultPrevented, true);
    assert.equal(elements.privacyDialog.open, true);
    closeButton.dispatch("click");
    assert.equal(elements.privacyDialog.open, false);
  });

  test("Open Corvane shows on Windows only and runs the link flow instead of following the link", () => {
    const other = makePage({ platform: "Linux x86_64" });
    assert.equal(other.elements.openCorvane.hidden, true);
    const windows = makePage({ platform: "Win32" });
    assert.equal(windows.elements.openCorvane.hidden, false);
    const event = windows.elements.openCorvane.dispatch("click");
    assert.equal(event.defaultPrevented, true);
    assert.deepEqual(windows.calls.host, ["link"]);
    assert.ok(windows.elements.hubungkan.scrolledWith, "the connection card comes into view");
  });

  test("inside the Android app the downloads and Open Corvane make way for the app notice", () => {
    const inApp = makePage({ platform: "Win32", app: { show() {}, hide() {} } });
    for (const id of ["downloads", "downloadNote", "openCorvane", "unduh"]) assert.equal(inApp.elements[id].hidden, true, id);
    assert.equal(inApp.elements.appNotice.hidden, false);
    const withoutShow = makePage({ app: { getLanguage: () => "en" } });
    assert.equal(withoutShow.elements.downloads.hidden, false, "an object without show() is no app");
    assert.equal(withoutShow.elements.appNotice.hidden, true);
  });
});
