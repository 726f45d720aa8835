// The parts of the viewer page that boot() wires together, each against stand-in elements:
// the status line, the desktop view, sound start, zoom, the on-screen keyboard, the hidden
// text field, stored settings and their dialog, the form and the page's lifecycle; and the
// connection's timers, relay socket and control messages.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { CorvaneViewer, FakeClock, FakeElement, FakeSocket, FakeStorage } from "./support/fakes.mjs";

const {
  TEXT, STORAGE_KEY, createStatus, createDesktopView, createAudioStart, createZoom, createKeyboard, createTextInput,
  createSettings, createSettingsDialog, createForm, createLifecycle, createTimers, controlMessage, createRelaySocket,
} = CorvaneViewer;

function fakeDocument() {
  const document = new FakeElement("document");
  document.activeElement = null;
  document.body = new FakeElement("body", document);
  return document;
}

function fakeWindow(fields = {}) {
  const window = new FakeElement("window");
  window.events = [];
  window.dispatchEvent = (event) => window.events.push(event);
  window.CustomEvent = class { constructor(type, init) { this.type = type; this.detail = init.detail; } };
  window.innerWidth = 800;
  window.innerHeight = 600;
  return Object.assign(window, fields);
}

// An Android host object that records its calls.
function appHost(inApp, { orientation = true } = {}) {
  const calls = [];
  return {
    calls,
    inApp: () => inApp,
    call(name, ...args) {
      if (!inApp || (name === "orientation" && !orientation)) return false;
      calls.push([name, ...args]);
      return true;
    },
  };
}

describe("status line", () => {
  function setup(desktop = false) {
    const elements = { status: new FakeElement("status"), inputStatus: new FakeElement("remoteInputStatus") };
    const view = { desktop };
    return { elements, view, status: createStatus(elements, () => view.desktop) };
  }

  test("on the desktop only important texts show; the controls' notice keeps trouble until an ordinary text", () => {
    const { elements, view, status } = setup(true);
    status.set(TEXT.reconnecting, true);
    assert.equal(elements.status.hidden, false);
    assert.equal(elements.status.classList.contains("important"), true);
    assert.equal(elements.inputStatus.textContent, TEXT.reconnecting);
    status.set(TEXT.connected, false);
    assert.equal(elements.status.hidden, true, "an ordinary text is hidden over the desktop");
    assert.equal(elements.status.textContent, TEXT.connected);
    assert.equal(elements.inputStatus.textContent, "", "the trouble is over");
    view.desktop = false;
    status.refresh();
    assert.equal(elements.status.hidden, false, "the form shows every text");
    status.set("", false);
    assert.equal(elements.status.hidden, true, "nothing to show");
  });

  test("an ordinary text leaves a notice of the desktop input alone", () => {
    const { elements, status } = setup(true);
    status.set(TEXT.inputRefused, true);
    status.notify("shortcut not supported");
    status.set(TEXT.connected, false);
    assert.equal(elements.inputStatus.textContent, "shortcut not supported");
    assert.deepEqual([status.text, status.important], [TEXT.connected, false]);
  });
});

describe("desktop view", () => {
  function setup({ fine = true, inApp = false } = {}) {
    const document = fakeDocument();
    const window = fakeWindow();
    const ids = ["landing", "screen", "disconnect", "controls", "keyboardToggle", "status"];
    const elements = Object.fromEntries(ids.map((id) => [id, new FakeElement(id, document)]));
    const canvas = new FakeElement("video", document);
    let refreshed = 0;
    const view = createDesktopView({ window, document, elements, canvas, status: { refresh: () => { refreshed++; } },
      finePointer: () => fine, inApp: () => inApp });
    return { document, window, elements, canvas, view, get refreshed() { return refreshed; } };
  }

  test("showing swaps form and picture, focuses the picture and announces the change once", () => {
    const t = setup();
    t.view.show(true);
    assert.deepEqual([t.elements.landing.hidden, t.elements.screen.hidden, t.elements.disconnect.disabled], [true, false, false]);
    assert.equal(t.document.body.classList.contains("sharing"), true);
    assert.equal(t.document.activeElement, t.canvas);
    t.document.activeElement = null;
    t.view.show(true);
    assert.equal(t.document.activeElement, null, "no refocus without a change");
    t.view.show(false);
    assert.deepEqual(t.window.events.map((e) => [e.type, e.detail.connected]), [["corvane:state", true], ["corvane:state", false]]);
    assert.equal(t.refreshed, 3, "the status is shown again for each view");
    assert.deepEqual([t.elements.landing.hidden, t.elements.disconnect.disabled, t.view.shown], [false, true, false]);
  });

  test("shortcut buttons only with a fine pointer; the keyboard toggle only in the app", () => {
    const cases = [
      [{ fine: true, inApp: false }, { controls: false, keyboardToggle: true }],
      [{ fine: false, inApp: true }, { controls: true, keyboardToggle: false }],
    ];
    for (const [options, hidden] of cases) {
      const t = setup(options);
      t.view.show(true);
      assert.deepEqual({ controls: t.elements.controls.hidden, keyboardToggle: t.elements.keyboardToggle.hidden }, hidden,
        JSON.stringify(options));
      t.view.show(false);
      assert.deepEqual([t.elements.controls.hidden, t.elements.keyboardToggle.hidden], [true, true]);
    }
  });
});

describe("sound start", () => {
  const cases = [
    ["running", () => Promise.resolve(true), true],
    ["not running", () => Promise.resolve(false), false],
    ["refused", () => Promise.reject(new Error("not allowed")), false],
    ["throwing", () => { throw new Error("no audio"); }, false],
  ];
  for (const [name, enable, hidden] of cases) {
    test(`${name}: the button is ${hidden ? "hidden" : "shown"}`, async () => {
      const button = new FakeElement("enableAudio");
      button.hidden = !hidden;
      createAudioStart({ enable }, button);
      button.dispatch("click");
      await Promise.resolve();
      await Promise.resolve();
      assert.equal(button.hidden, hidden);
    });
  }
});

describe("zoom and picture positions", () => {
  function setup() {
    const clock = new FakeClock();
    const window = fakeWindow({ setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout });
    const canvas = new FakeElement("video");
    canvas.width = 1600;
    canvas.height = 900;
    canvas.getBoundingClientRect = () => ({ left: 0, top: 0, width: 1600, height: 900 });
    const frames = { drawn: 0 };
    const sent = [];
    const zoom = createZoom({ window, canvas, frames, send: (m) => { sent.push(m); return true; },
      layout: () => "contain", scroll: () => 50, keyboardUp() {} });
    zoom.listen();
    return { window, canvas, frames, sent, zoom };
  }

  test("no position before the first frame; the view's pan is kept within the zoom", () => {
    const t = setup();
    assert.equal(t.zoom.point(800, 450), null);
    t.frames.drawn = 1;
    assert.deepEqual(t.zoom.point(800, 450), { x: 0.5, y: 0.5 });
    Object.assign(t.zoom.view, { zoom: 2, panX: 1000, panY: -10 });
    t.zoom.apply();
    assert.deepEqual(t.zoom.view, { zoom: 2, panX: 400, panY: -10 });
    assert.equal(t.canvas.style.transform, "translate(400px, -10px) scale(2)");
    t.zoom.reset();
    assert.equal(t.canvas.style.transform, "translate(0px, 0px) scale(1)");
  });

  test("wheel distance left from an ended session is forgotten", () => {
    const t = setup();
    t.frames.drawn = 1;
    const wheel = (deltaY) => t.canvas.dispatch("wheel", { clientX: 800, clientY: 450, deltaX: 0, deltaY, deltaMode: 0 });
    assert.equal(wheel(20).defaultPrevented, true);
    assert.deepEqual(t.sent, [], "20 px is less than one step");
    t.zoom.forget();
    wheel(20);
    assert.deepEqual(t.sent, [], "the earlier 20 px were dropped");
    wheel(20);
    assert.deepEqual(t.sent, [{ action: "scroll", delta: -1, x: 0.5, y: 0.5 }]);
    assert.equal(t.canvas.dispatch("wheel", { clientX: 800, clientY: 2000, deltaX: 0, deltaY: 100, deltaMode: 0 })
      .defaultPrevented, false, "off the picture the browser scrolls");
  });

  test("the mouse is left to the desktop input; a touch starts a gesture", () => {
    const t = setup();
    t.frames.drawn = 1;
    t.canvas.setPointerCapture = (id) => { t.canvas.captured = id; };
    const mouse = t.canvas.dispatch("pointerdown", { pointerType: "mouse", pointerId: 1, clientX: 10, clientY: 10 });
    assert.equal(mouse.defaultPrevented, false);
    assert.equal(t.canvas.captured, undefined);
    const touch = t.canvas.dispatch("pointerdown", { pointerType: "touch", pointerId: 2, clientX: 800, clientY: 450 });
    assert.equal(touch.defaultPrevented, true);
    assert.equal(t.canvas.captured, 2);
    t.canvas.dispatch("pointerup", { pointerType: "touch", pointerId: 2, clientX: 800, clientY: 450 });
    assert.deepEqual(t.sent, [{ action: "click", x: 0.5, y: 0.5 }]);
  });
});

describe("on-screen keyboard", () => {
  function setup(inApp) {
    const document = fakeDocument();
    const input = new FakeElement("keyboard", document);
    const toggle = new FakeElement("keyboardToggle", document);
    const host = appHost(inApp);
    const keyboard = createKeyboard({ document, input, toggle, appHost: host });
    keyboard.listen();
    return { document, input, toggle, host, keyboard };
  }

  test("in a browser the keyboard follows the PC's focused field", () => {
    const t = setup(false);
    t.keyboard.focus({ editable: true, password: true });
    assert.equal(t.document.activeElement, t.input);
    assert.equal(t.input.type, "password");
    t.keyboard.focus({ editable: false });
    assert.equal(t.document.activeElement, null);
    assert.equal(t.input.type, "text");
    t.keyboard.focus({ editable: "yes" });
    assert.equal(t.keyboard.editable, false, "only true counts");
    assert.deepEqual(t.host.calls, []);
  });

  test("in the app only the toggle raises it, and a field losing focus does not lower it", () => {
    const t = setup(true);
    t.keyboard.focus({ editable: true });
    assert.equal(t.document.activeElement, null);
    t.toggle.dispatch("click");
    assert.deepEqual([t.keyboard.manual, t.toggle.getAttribute("aria-pressed")], [true, "true"]);
    assert.deepEqual(t.host.calls, [["show"]]);
    t.keyboard.focus({ editable: false });
    assert.equal(t.keyboard.manual, true, "asked for by hand, it stays");
    t.toggle.dispatch("click");
    assert.deepEqual([t.keyboard.manual, t.toggle.getAttribute("aria-pressed")], [false, "false"]);
    assert.deepEqual(t.host.calls, [["show"], ["hide"]]);
    assert.equal(t.toggle.dispatch("pointerdown").defaultPrevented, true, "pressing the toggle keeps the focus");
  });

  test("the app hiding its keyboard ends the manual request; a reset lowers it in any case", () => {
    const t = setup(true);
    t.toggle.dispatch("click");
    t.keyboard.nativeVisibility(true);
    t.keyboard.nativeVisibility(false);
    assert.deepEqual([t.keyboard.manual, t.document.activeElement, t.toggle.getAttribute("aria-pressed")], [false, null, "false"]);
    t.toggle.dispatch("click");
    t.keyboard.reset();
    assert.deepEqual([t.keyboard.manual, t.keyboard.editable], [false, false]);
    assert.deepEqual(t.host.calls.at(-1), ["hide"]);
  });
});

describe("hidden text field", () => {
  function setup() {
    const input = new FakeElement("keyboard");
    const sent = [];
    const keys = [];
    createTextInput(input, (m) => sent.push(m), (name) => keys.push(name));
    const type = (text, fields = {}) => {
      input.value += text;
      return input.dispatch("input", { isComposing: false, ...fields });
    };
    return { input, sent, keys, type };
  }

  test("typed text is sent and the field emptied; a composition is sent once it ends", () => {
    const t = setup();
    t.type("hi");
    assert.deepEqual(t.sent, [{ action: "text", text: "hi" }]);
    assert.equal(t.input.value, "");
    t.input.dispatch("compositionstart");
    t.type("ni");
    t.type("hao", { isComposing: true });
    assert.equal(t.sent.length, 1, "nothing while composing");
    t.input.value = "你好";
    t.input.dispatch("compositionend");
    assert.deepEqual(t.sent.at(-1), { action: "text", text: "你好" });
    t.type("x".repeat(2001));
    assert.deepEqual(t.sent.slice(2).map((m) => m.text.length), [2000, 1]);
  });

  test("backspace and editing keys go as keys; handled or composing key presses do not", () => {
    const t = setup();
    assert.equal(t.input.dispatch("beforeinput", { inputType: "deleteContentBackward" }).defaultPrevented, true);
    assert.equal(t.input.dispatch("beforeinput", { inputType: "insertText" }).defaultPrevented, false);
    const cases = [
      [{ key: "Enter" }, "enter"], [{ key: "ArrowLeft" }, "left"], [{ key: "Delete" }, "delete"],
      [{ key: "a" }, null], [{ key: "Enter", isComposing: true }, null], [{ key: "Tab", defaultPrevented: true }, null],
    ];
    for (const [fields, name] of cases) {
      const before = t.keys.length;
      const event = t.input.dispatch("keydown", { isComposing: false, ...fields });
      assert.deepEqual(t.keys.slice(before), name ? [name] : [], JSON.stringify(fields));
      if (name) assert.equal(event.defaultPrevented, true);
    }
    assert.deepEqual(t.keys[0], "backspace");
  });
});

describe("stored settings and their controls", () => {
  function setup({ stored = null, inApp = false, orientationHost = true } = {}) {
    const storage = new FakeStorage(stored === null ? {} : { [STORAGE_KEY]: stored });
    let unlocked = 0;
    const window = fakeWindow({ localStorage: storage,
      screen: { orientation: { unlock: () => { unlocked++; } } } });
    const controls = {};
    for (const key of ["resolution", "fps", "quality", "sound", "volume", "scroll", "orientation", "layout",
      "qualityValue", "scrollValue", "volumeValue"]) controls[key] = new FakeElement(key);
    const canvas = new FakeElement("video");
    const configured = [];
    const host = appHost(inApp, { orientation: orientationHost });
    let audioEnabled = 0;
    let sent = 0;
    const settings = createSettings({
      window, byId: (id) => controls[id] || null, canvas, appHost: host,
      audio: { configure: (...args) => configured.push(args) },
      enableAudio: () => { audioEnabled++; },
      sendSettings: () => { sent++; },
    });
    settings.listen();
    settings.load();
    return { storage, controls, canvas, configured, host, settings, get unlocked() { return unlocked; },
      get audioEnabled() { return audioEnabled; }, get sent() { return sent; } };
  }

  test("loading shows the stored values in the controls and applies them", () => {
    const t = setup({ stored: JSON.stringify({ version: 2, fps: "30", sound: false, volume: "40", layout: "cover", scroll: "80" }) });
    assert.deepEqual([t.controls.fps.value, t.controls.sound.checked, t.controls.volume.value], ["30", false, "40"]);
    assert.equal(t.canvas.style.objectFit, "cover");
    assert.deepEqual([t.controls.scrollValue.textContent, t.controls.volumeValue.textContent, t.controls.qualityValue.textContent],
      ["80%", "40%", "70"]);
    assert.deepEqual(t.configured, [[false, 0.4, 0.2]]);
    assert.equal(t.unlocked, 1, "automatic orientation releases a lock");
  });

  test("a change is stored, applied and sent; turning the sound on starts it", () => {
    const t = setup({ stored: JSON.stringify({ version: 2, sound: false }) });
    t.controls.fps.value = "5";
    t.controls.fps.dispatch("change");
    assert.equal(JSON.parse(t.storage.entries[STORAGE_KEY]).fps, "5");
    assert.equal(JSON.parse(t.storage.entries[STORAGE_KEY]).version, 2);
    assert.deepEqual([t.sent, t.audioEnabled], [1, 0]);
    t.controls.volume.value = "10";
    t.controls.volume.dispatch("input");
    assert.equal(t.settings.values.volume, "10", "sliders follow while dragged");
    assert.deepEqual(t.configured.at(-1), [false, 0.1, 0.2]);
    t.controls.sound.checked = true;
    t.controls.sound.dispatch("change");
    assert.deepEqual([t.sent, t.audioEnabled], [3, 1]);
    t.controls.sound.dispatch("change");
    assert.equal(t.audioEnabled, 1, "only turning it on starts the sound");
  });

  test("with storage refused the defaults load and changes still apply and are sent", () => {
    const t = setup({ stored: "{}" });
    t.storage.failing = true;
    t.settings.load();
    assert.equal(t.settings.values.fps, "15");
    t.controls.layout.value = "cover";
    t.controls.layout.dispatch("change");
    assert.equal(t.canvas.style.objectFit, "cover");
    assert.equal(t.sent, 1);
    t.settings.reset();
    assert.equal(t.settings.values.layout, "contain", "reset still gives the defaults");
  });

  test("reset forgets the stored settings", () => {
    const t = setup({ stored: JSON.stringify({ version: 2, fps: "30" }) });
    t.settings.reset();
    assert.equal(STORAGE_KEY in t.storage.entries, false);
    assert.equal(t.controls.fps.value, "15");
  });

  test("the orientation goes to the app when it takes it, else a lock is released only for auto", () => {
    const app = setup({ stored: JSON.stringify({ version: 2, orientation: "landscape" }), inApp: true });
    assert.deepEqual(app.host.calls, [["orientation", "landscape"]]);
    assert.equal(app.unlocked, 0);
    const browser = setup({ stored: JSON.stringify({ version: 2, orientation: "portrait" }) });
    assert.equal(browser.unlocked, 0);
    const older = setup({ inApp: true, orientationHost: false });
    assert.equal(older.unlocked, 1, "an app without the call is treated as a browser");
  });
});

describe("settings dialog", () => {
  function setup({ confirm = true, withUI = true } = {}) {
    const dialog = new FakeElement("settingsDialog");
    dialog.open = false;
    dialog.showModal = () => { dialog.open = true; };
    dialog.close = () => { dialog.open = false; dialog.dispatch("close"); };
    const inScreen = new FakeElement("screenSettings");
    inScreen.closest = (selector) => (selector === "#screen" ? {} : null);
    const onLanding = new FakeElement("settingsButton");
    onLanding.closest = () => null;
    const placed = [];
    const window = fakeWindow(withUI ? { SettingsUI: { place: (d, b) => placed.push(b.id), confirmReset: async () => confirm } } : {});
    const keyboard = { raised: 0, lowered: [], up() { this.raised++; }, away(force) { this.lowered.push(force); } };
    const view = { desktop: false };
    let resets = 0;
    const closeButton = new FakeElement("closeSettings");
    const resetButton = new FakeElement("resetSettings");
    const settingsDialog = createSettingsDialog({ window, dialog, openButtons: [inScreen, onLanding], closeButton, resetButton,
      keyboard, desktopShown: () => view.desktop, resetSettings: () => { resets++; } });
    settingsDialog.listen();
    return { dialog, inScreen, onLanding, placed, keyboard, view, closeButton, resetButton, settingsDialog,
      get resets() { return resets; } };
  }

  test("opened from the desktop view it is placed at its button; the keyboard goes away while it is open", () => {
    const t = setup();
    t.view.desktop = true;
    t.inScreen.dispatch("click");
    assert.deepEqual([t.dialog.open, t.dialog.classList.contains("placed"), t.placed], [true, true, ["screenSettings"]]);
    assert.deepEqual(t.keyboard.lowered, [true]);
    t.onLanding.dispatch("click");
    assert.deepEqual(t.keyboard.lowered, [true], "an open dialog is not opened again");
    t.dialog.dispatch("click", { target: {} });
    assert.equal(t.dialog.open, true, "a click inside keeps it open");
    t.dialog.dispatch("click", { target: t.dialog });
    assert.equal(t.dialog.open, false, "a click on the backdrop closes it");
    assert.equal(t.keyboard.raised, 1, "closed over the desktop, the keyboard may come back");
    t.view.desktop = false;
    t.onLanding.dispatch("click");
    assert.equal(t.dialog.classList.contains("placed"), false);
    t.closeButton.dispatch("click");
    assert.deepEqual([t.dialog.open, t.keyboard.raised], [false, 1]);
  });

  const resets = [
    ["confirmed", { confirm: true }, 1],
    ["cancelled", { confirm: false }, 0],
    ["without the dialog helpers", { withUI: false }, 1],
  ];
  for (const [name, options, count] of resets) {
    test(`reset ${name}: ${count ? "settings reset" : "nothing changes"}`, async () => {
      const t = setup(options);
      await t.resetButton.dispatchAsync("click");
      assert.equal(t.resets, count);
    });
  }
});

describe("connect form", () => {
  test("connecting takes the ID and code and empties the code field; the ID is upper-cased as typed", () => {
    const document = fakeDocument();
    const keyButton = new FakeElement("alt+tab");
    keyButton.setAttribute("data-remote-key", "alt+tab");
    document.querySelectorAll = (selector) => (selector === "[data-remote-key]" ? [keyButton] : []);
    const elements = Object.fromEntries(["form", "id", "code", "disconnect", "resetZoom"].map((id) => [id, new FakeElement(id)]));
    const canvas = new FakeElement("video", document);
    const calls = [];
    const connection = { connect: (id, code) => calls.push(["connect", id, code]), stop: () => calls.push(["stop"]) };
    createForm({ document, elements, canvas, connection, resetZoom: () => calls.push(["resetZoom"]),
      remoteKey: (name) => calls.push(["key", name]) });
    elements.id.value = "abcdef012345";
    elements.id.dispatch("input");
    elements.code.value = "12345678";
    assert.equal(elements.form.dispatch("submit").defaultPrevented, true);
    assert.equal(elements.code.value, "");
    elements.disconnect.dispatch("click");
    elements.resetZoom.dispatch("click");
    keyButton.dispatch("click");
    assert.deepEqual(calls, [["connect", "ABCDEF012345", "12345678"], ["stop"], ["resetZoom"], ["key", "alt+tab"]]);
    assert.equal(document.activeElement, canvas, "the picture keeps the keyboard after a shortcut button");
  });
});

describe("page lifecycle", () => {
  test("leaving the page stops an open session only; online and the app's calls reach their parts", () => {
    const window = fakeWindow();
    const calls = [];
    const connection = { closed: true, stop: () => calls.push("stop"), online: () => calls.push("online") };
    createLifecycle({ window, connection, applyOrientation: () => calls.push("orientation"),
      keyboardVisibility: (visible) => calls.push(`keyboard ${visible}`) });
    window.dispatch("pagehide");
    assert.deepEqual(calls, []);
    connection.closed = false;
    window.dispatch("pagehide");
    window.dispatch("online");
    window.stopCorvaneInternet();
    window.CorvaneApplyOrientation();
    window.CorvaneKeyboardVisibility(true);
    assert.deepEqual(calls, ["stop", "online", "stop", "orientation", "keyboard true"]);
  });
});

describe("connection timers", () => {
  test("arming a name replaces its timer; a fired timer shows as unarmed; cancelAll stops the repeating one too", () => {
    const clock = new FakeClock();
    const timers = createTimers(clock, ["retry", "heartbeat"]);
    const fired = [];
    timers.arm("retry", 100, () => fired.push("first"));
    timers.arm("retry", 200, () => fired.push("second"));
    timers.every("heartbeat", 50, () => fired.push("beat"));
    clock.advance(150);
    assert.deepEqual(fired, ["beat", "beat", "beat"]);
    assert.deepEqual(timers.snapshot(), { retry: true, heartbeat: true });
    clock.advance(50);
    assert.deepEqual(fired.filter((f) => f !== "beat"), ["second"]);
    assert.deepEqual(timers.snapshot(), { retry: false, heartbeat: true });
    timers.arm("retry", 100, () => fired.push("third"));
    timers.cancelAll();
    assert.equal(clock.pending, 0);
    assert.deepEqual(timers.snapshot(), { retry: false, heartbeat: false });
  });

  test("a timer that re-arms its own name from its action stays armed", () => {
    const clock = new FakeClock();
    const timers = createTimers(clock, ["renewal"]);
    let runs = 0;
    const renew = () => { runs++; if (runs < 3) timers.arm("renewal", 10, renew); };
    timers.arm("renewal", 10, renew);
    clock.advance(10);
    assert.deepEqual([runs, timers.snapshot().renewal], [1, true]);
    clock.advance(100);
    assert.deepEqual([runs, timers.snapshot().renewal], [3, false]);
  });
});

describe("control messages from the PC", () => {
  const cases = [
    [{ type: "focus", editable: true }, { focus: [{ type: "focus", editable: true }], status: [] }],
    [{ type: "settings" }, { focus: [], status: [[TEXT.settingsApplied, undefined]] }],
    [{ type: "input-error" }, { focus: [], status: [[TEXT.inputRefused, true]] }],
    [{ type: "capture-error", message: "no screen" }, { focus: [], status: [["no screen", true]] }],
    [{ type: "audio-error", message: "" }, { focus: [], status: [] }],
    [{ type: "audio-error", message: 5 }, { focus: [], status: [] }],
    [{ type: "later" }, { focus: [], status: [] }],
    ["not json", { focus: [], status: [] }],
    ["null", { focus: [], status: [] }],
  ];
  for (const [message, expected] of cases) {
    test(`${JSON.stringify(message)}`, () => {
      const seen = { focus: [], status: [] };
      const data = typeof message === "string" ? message : JSON.stringify(message);
      controlMessage(data, { focus: (m) => seen.focus.push(m) }, (text, important) => seen.status.push([text, important]));
      assert.deepEqual(seen, expected);
    });
  }

  test("binary data on the control channel is ignored", () => {
    controlMessage(new ArrayBuffer(4), { focus: () => assert.fail("focus") }, () => assert.fail("status"));
  });
});

describe("relay socket", () => {
  function setup() {
    FakeSocket.instances = [];
    const state = { live: true };
    const seen = [];
    const relay = createRelaySocket({ WebSocket: FakeSocket, origin: "https://relay.test" }, () => state.live);
    const handlers = (name) => ({
      open: () => seen.push(`${name} open`),
      message: (m) => seen.push(`${name} ${JSON.stringify(m)}`),
      error: () => seen.push(`${name} error`),
      close: () => seen.push(`${name} close`),
    });
    return { state, seen, relay, handlers };
  }

  test("the socket goes to the relay's /ws; only JSON objects reach the handler", () => {
    const t = setup();
    assert.equal(t.relay.send({ type: "early" }), false, "nothing to send on");
    t.relay.open(t.handlers("a"));
    const socket = FakeSocket.last;
    assert.equal(socket.url, "wss://relay.test/ws");
    assert.equal(t.relay.send({ type: "early" }), false, "not open yet");
    socket.open();
    for (const data of ["{", "[1]", "null", "7", '{"type":"pong"}']) socket.receive(data);
    assert.equal(t.relay.send('{"type":"ping"}'), true);
    assert.deepEqual(socket.sent, ['{"type":"ping"}'], "text goes as it is");
    assert.deepEqual(t.seen, ["a open", 'a {"type":"pong"}']);
    assert.equal(t.relay.readyState, 1);
  });

  test("events of a replaced or dropped socket, or while not live, are ignored", () => {
    const t = setup();
    t.relay.open(t.handlers("a"));
    const first = FakeSocket.last;
    t.relay.open(t.handlers("b"));
    const second = FakeSocket.last;
    first.open();
    first.receive({ type: "pong" });
    first.drop();
    assert.deepEqual(t.seen, []);
    t.state.live = false;
    second.open();
    assert.deepEqual(t.seen, []);
    t.state.live = true;
    second.onerror();
    assert.deepEqual(t.seen, ["b error"]);
    t.relay.drop();
    assert.deepEqual([second.closed, second.onclose, t.relay.readyState], [true, null, null]);
  });
});
