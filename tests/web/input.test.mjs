// Viewer input: position mapping, scroll and wheel steps, touch gestures and zoom, the mouse
// (one move per display frame), the hardware keyboard table and the platform label.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { CorvaneDesktopInput, CorvaneViewer, FakeClock } from "./support/fakes.mjs";

const { mapPosition, scrollSteps, stepSize, createGestures, createWheel, limitPan, textChunks } = CorvaneViewer;
const close = (actual, expected, message) => assert.ok(Math.abs(actual - expected) < 1e-9, `${message}: ${actual} ≠ ${expected}`);

describe("position mapping", () => {
  // A 1000 × 1000 canvas box showing a 16:9 frame.
  const rect = { left: 100, top: 50, width: 1000, height: 1000 };
  const ratio = 16 / 9;
  const cases = [
    // layout, screen point, expected position (null: outside the picture)
    ["contain", [600, 550], { x: 0.5, y: 0.5 }],
    ["contain", [100, 50 + 218.75], { x: 0, y: 0 }],
    ["contain", [1100, 50 + 781.25], { x: 1, y: 1 }],
    ["contain", [600, 150], null],
    ["contain", [600, 50 + 781.26], null],
    ["cover", [600, 550], { x: 0.5, y: 0.5 }],
    ["cover", [100, 50], { x: (1000 * ratio - 1000) / 2 / (1000 * ratio), y: 0 }],
    ["cover", [1100, 1050], { x: 1 - (1000 * ratio - 1000) / 2 / (1000 * ratio), y: 1 }],
    ["cover", [-300, 550], null],
  ];
  for (const [layout, [x, y], expected] of cases) {
    test(`${layout} (${x}, ${y})`, () => {
      const position = mapPosition(rect, ratio, layout, x, y);
      if (expected === null) return assert.equal(position, null);
      close(position.x, expected.x, "x");
      close(position.y, expected.y, "y");
    });
  }

  test("a tall frame in contain has bars left and right; no position without a frame", () => {
    const portrait = { left: 0, top: 0, width: 1000, height: 500 };
    assert.equal(mapPosition(portrait, 0.5, "contain", 300, 250), null);
    close(mapPosition(portrait, 0.5, "contain", 500, 250).x, 0.5, "x");
    close(mapPosition(portrait, 0.5, "contain", 625, 0).x, 1, "right edge");
    assert.equal(mapPosition(portrait, 0, "contain", 500, 250), null);
    assert.equal(mapPosition(portrait, NaN, "contain", 500, 250), null);
  });
});

describe("scroll steps", () => {
  test("step size follows the sensitivity, never below 4 px", () => {
    const cases = [[50, 28], [1, 55.44], [100, 4], [93, 4], [0, 55.44], [500, 4], ["abc", 28], ["80", 11.2]];
    for (const [sensitivity, size] of cases) close(stepSize(sensitivity), size, `sensitivity ${sensitivity}`);
  });

  test("whole steps only, truncated towards zero, at most ±10 per event", () => {
    const cases = [
      [60, 50, 2, 56], [-60, 50, -2, -56], [27.9, 50, 0, 0], [-27.9, 50, 0, 0],
      [1000, 50, 10, 280], [-1000, 50, -10, -280], [100, 100, 10, 40],
    ];
    for (const [distance, sensitivity, delta, consumed] of cases) {
      const result = scrollSteps(distance, sensitivity);
      assert.equal(result.delta, delta, `${distance} px at ${sensitivity}`);
      close(result.consumed, consumed, `${distance} px at ${sensitivity}`);
    }
  });

  test("wheel: 100 px down sends scroll −3 and keeps −16 px; lines and pages are scaled", () => {
    const sent = [];
    const wheel = createWheel({ send: (m) => sent.push(m), sensitivity: () => 50 });
    const at = { x: 0.25, y: 0.75 };
    assert.equal(wheel.wheel({ deltaX: 0, deltaY: 100, deltaMode: 0 }, at, 800), true);
    assert.deepEqual(sent, [{ action: "scroll", delta: -3, x: 0.25, y: 0.75 }]);
    close(wheel.pending.vertical, -16, "kept");
    wheel.wheel({ deltaX: 0, deltaY: 1, deltaMode: 1 }, at, 800);
    assert.deepEqual(sent.at(-1), { action: "scroll", delta: -1, x: 0.25, y: 0.75 }, "−16 − 16 lines up to one step");
    close(wheel.pending.vertical, -4, "kept");
    sent.length = 0;
    wheel.wheel({ deltaX: 1, deltaY: 0, deltaMode: 2 }, at, 800);
    assert.deepEqual(sent, [{ action: "scroll_x", delta: 10, x: 0.25, y: 0.75 }], "a page is capped at 10 steps");
    close(wheel.pending.horizontal, 800 - 280, "the rest waits for later events");
    assert.equal(wheel.wheel({ deltaX: 0, deltaY: 100, deltaMode: 0 }, null, 800), false, "outside the picture");
  });
});

describe("touch gestures", () => {
  function setup({ zoom = 1, position = (x, y) => ({ x: x / 1000, y: y / 1000 }) } = {}) {
    const clock = new FakeClock();
    const sent = [];
    const view = { zoom, panX: 0, panY: 0 };
    let keyboard = 0;
    let applied = 0;
    const gestures = createGestures({
      point: position, send: (m) => { sent.push(m); return true; }, sensitivity: () => 50, view,
      applyView: () => { applied++; }, keyboardUp: () => { keyboard++; },
      setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout,
    });
    const touch = (pointerId, clientX, clientY) => ({ pointerId, clientX, clientY, pointerType: "touch" });
    return { clock, sent, view, gestures, touch, get keyboard() { return keyboard; }, get applied() { return applied; } };
  }

  test("a tap clicks where the finger lifts and asks for the keyboard", () => {
    const t = setup();
    t.gestures.down(t.touch(1, 100, 200));
    t.gestures.move(t.touch(1, 105, 205));
    t.gestures.up(t.touch(1, 105, 205));
    assert.deepEqual(t.sent, [{ action: "click", x: 0.105, y: 0.205 }]);
    assert.equal(t.keyboard, 1);
    t.clock.advance(1000);
    assert.equal(t.sent.length, 1, "the hold timer was cancelled");
  });

  test("held for 550 ms: right once at the touch-down point, and no click on lifting", () => {
    const t = setup();
    t.gestures.down(t.touch(1, 300, 400));
    t.clock.advance(549);
    assert.deepEqual(t.sent, []);
    t.clock.advance(1);
    assert.deepEqual(t.sent, [{ action: "right", x: 0.3, y: 0.4 }]);
    t.clock.advance(2000);
    t.gestures.up(t.touch(1, 300, 400));
    assert.equal(t.sent.length, 1);
  });

  test("moving 9 px before 550 ms sends no right; a cancelled touch sends no click", () => {
    const t = setup();
    t.gestures.down(t.touch(1, 300, 400));
    t.gestures.move(t.touch(1, 309, 400));
    t.clock.advance(1000);
    t.gestures.up(t.touch(1, 309, 400));
    assert.deepEqual(t.sent, []);
    t.gestures.down(t.touch(2, 300, 400));
    t.gestures.up(t.touch(2, 300, 400), true);
    assert.deepEqual(t.sent, []);
  });

  test("a 60 px downward drag at zoom 1 sends scroll 2 at the touch-down point and keeps 4 px", () => {
    const t = setup();
    t.gestures.down(t.touch(1, 500, 100));
    t.gestures.move(t.touch(1, 500, 160));
    assert.deepEqual(t.sent, [{ action: "scroll", delta: 2, x: 0.5, y: 0.1 }]);
    t.gestures.move(t.touch(1, 500, 184));
    assert.equal(t.sent.at(-1).delta, 1, "the 4 px left over plus 24 px make one more step");
    t.gestures.move(t.touch(1, 472, 184));
    assert.deepEqual(t.sent.at(-1), { action: "scroll_x", delta: 1, x: 0.5, y: 0.1 }, "leftwards drag scrolls right");
    t.gestures.up(t.touch(1, 472, 184));
    assert.ok(!t.sent.some((m) => m.action === "click"));
  });

  test("zoomed past 1.01 a one-finger drag pans instead of scrolling", () => {
    const t = setup({ zoom: 2 });
    t.gestures.down(t.touch(1, 500, 500));
    t.gestures.move(t.touch(1, 520, 530));
    assert.deepEqual(t.sent, []);
    assert.deepEqual([t.view.panX, t.view.panY], [20, 30]);
    const atEdge = setup({ zoom: 1.01 });
    atEdge.gestures.down(atEdge.touch(1, 500, 100));
    atEdge.gestures.move(atEdge.touch(1, 500, 160));
    assert.equal(atEdge.sent[0].action, "scroll");
  });

  test("pinch zooms within 1 to 5 and pans by the centre; a pinch never clicks or scrolls", () => {
    const t = setup();
    t.gestures.down(t.touch(1, 400, 500));
    t.gestures.down(t.touch(2, 600, 500));
    t.gestures.move(t.touch(2, 800, 500));
    assert.equal(t.view.zoom, 2);
    assert.equal(t.view.panX, 100, "the centre moved from 500 to 600");
    t.gestures.move(t.touch(2, 4000, 500));
    assert.equal(t.view.zoom, 5);
    t.gestures.move(t.touch(2, 401, 500));
    assert.equal(t.view.zoom, 1);
    t.gestures.up(t.touch(2, 401, 500));
    t.gestures.move(t.touch(1, 300, 700));
    t.gestures.up(t.touch(1, 300, 700));
    assert.deepEqual(t.sent, [], "single-finger movement after a pinch is ignored, and no tap");
    t.clock.advance(1000);
    assert.deepEqual(t.sent, []);
  });

  test("a touch outside the picture starts no gesture", () => {
    const t = setup({ position: () => null });
    t.gestures.down(t.touch(1, 10, 10));
    t.clock.advance(1000);
    t.gestures.up(t.touch(1, 10, 10));
    assert.deepEqual(t.sent, []);
  });

  test("the pan is limited by the zoom and the window size", () => {
    assert.deepEqual(limitPan({ zoom: 1, panX: 50, panY: -50 }, 800, 600), { zoom: 1, panX: 0, panY: 0 });
    assert.deepEqual(limitPan({ zoom: 3, panX: 900, panY: -900 }, 800, 600), { zoom: 3, panX: 800, panY: -600 });
    assert.deepEqual(limitPan({ zoom: 2, panX: 100, panY: 20 }, 800, 600), { zoom: 2, panX: 100, panY: 20 });
  });

  test("typed text goes out in pieces of at most 2000 characters, never splitting one", () => {
    assert.deepEqual(textChunks(""), []);
    const long = "a".repeat(1999) + "😀" + "b".repeat(2001);
    const chunks = textChunks(long);
    assert.deepEqual(chunks.map((c) => [...c].length), [2000, 2000, 1]);
    assert.equal(chunks.join(""), long);
    assert.ok(chunks[0].endsWith("😀"));
  });
});

// ---- Mouse and keyboard -----------------------------------------------------------------------

class Target {
  constructor() { this.listeners = {}; }
  addEventListener(type, listener) { (this.listeners[type] ||= []).push(listener); }
  dispatch(type, event = {}) {
    const full = { type, defaultPrevented: false, preventDefault() { this.defaultPrevented = true; }, stopPropagation() {}, ...event };
    for (const listener of this.listeners[type] || []) listener(full);
    return full;
  }
}

function desktop({ connected = true, fine = true } = {}) {
  const canvas = new Target();
  canvas.captured = null;
  canvas.setPointerCapture = (id) => { canvas.captured = id; };
  canvas.hasPointerCapture = (id) => canvas.captured === id;
  canvas.releasePointerCapture = () => { canvas.captured = null; };
  canvas.focus = () => {};
  const input = new Target();
  const document = new Target();
  document.body = new Target();
  document.documentElement = new Target();
  document.dialogOpen = false;
  document.querySelector = (selector) => (selector === "dialog[open]" && document.dialogOpen ? {} : null);
  document.visibilityState = "visible";
  const window = new Target();
  window.matchMedia = () => ({ matches: fine });
  const frames = [];
  const sent = [];
  let notice = "";
  const state = { connected, accept: true };
  const input_ = CorvaneDesktopInput.create({
    canvas, input, document, window,
    // The picture covers x 0–1000, y 100–900 of the canvas box.
    point: (x, y) => (x >= 0 && x <= 1000 && y >= 100 && y <= 900 ? { x: x / 1000, y: (y - 100) / 800 } : null),
    send: (message) => { if (!state.accept) return false; sent.push(message); return true; },
    connected: () => state.connected,
    notify: (text) => { notice = text; },
    requestFrame: (callback) => { frames.push(callback); return frames.length; },
    cancelFrame: (handle) => { frames[handle - 1] = null; },
  });
  const runFrame = () => {
    const pending = frames.splice(0);
    for (const callback of pending) callback?.();
  };
  const mouse = (type, x, y, button = 0) => canvas.dispatch(type, { pointerType: "mouse", pointerId: 1, button, clientX: x, clientY: y });
  const key = (key, mods = {}, target = document.body) =>
    document.dispatch("keydown", { key, target, ctrlKey: false, altKey: false, metaKey: false, shiftKey: false, isComposing: false, ...mods });
  return { canvas, input, document, window, sent, state, api: input_, runFrame, frames, mouse, key, get notice() { return notice; } };
}

describe("mouse", () => {
  test("two hundred moves within one display frame send one move at the latest position", () => {
    const d = desktop();
    for (let i = 0; i < 200; i++) d.mouse("pointermove", i, 500);
    assert.equal(d.frames.length, 1, "one display-frame request");
    assert.deepEqual(d.sent, []);
    d.runFrame();
    assert.deepEqual(d.sent, [{ action: "move", x: 0.199, y: 0.5 }]);
    d.runFrame();
    assert.equal(d.sent.length, 1);
  });

  test("press, drag out of the picture, release: down, then up at the last position inside", () => {
    const d = desktop();
    const press = d.mouse("pointerdown", 200, 300);
    assert.equal(press.defaultPrevented, true);
    assert.equal(d.canvas.captured, 1);
    d.mouse("pointermove", 400, 500);
    d.mouse("pointermove", 1200, 500);
    d.mouse("pointerup", 1200, 500);
    d.runFrame();
    assert.deepEqual(d.sent, [
      { action: "down", x: 0.2, y: 0.25 },
      { action: "up", x: 0.4, y: 0.5 },
    ], "the pending move is dropped by the release");
    assert.equal(d.canvas.captured, null);
  });

  test("a press in the letterbox bars sends nothing; right button sends right on release", () => {
    const d = desktop();
    d.mouse("pointerdown", 500, 50);
    d.mouse("pointerup", 500, 50);
    assert.deepEqual(d.sent, []);
    d.mouse("pointerdown", 500, 500, 2);
    d.mouse("pointerup", 500, 500, 2);
    assert.deepEqual(d.sent, [{ action: "right", x: 0.5, y: 0.5 }]);
    assert.equal(d.canvas.dispatch("contextmenu").defaultPrevented, true);
  });

  test("a down that could not be sent starts no drag; blur or a cancel while dragging sends release", () => {
    const d = desktop();
    d.state.accept = false;
    d.mouse("pointerdown", 500, 500);
    d.state.accept = true;
    d.mouse("pointerup", 500, 500);
    assert.deepEqual(d.sent, []);
    d.mouse("pointerdown", 500, 500);
    d.window.dispatch("blur");
    assert.deepEqual(d.sent.map((m) => m.action), ["down", "release"]);
    d.mouse("pointerdown", 500, 500);
    d.canvas.dispatch("pointercancel", { pointerType: "mouse", pointerId: 1 });
    d.mouse("pointerup", 500, 500);
    assert.deepEqual(d.sent.map((m) => m.action), ["down", "release", "down", "release"]);
  });

  test("nothing is sent while not connected or while a dialog is open", () => {
    const d = desktop({ connected: false });
    d.mouse("pointerdown", 500, 500);
    d.mouse("pointermove", 500, 500);
    d.runFrame();
    assert.deepEqual(d.sent, []);
    const e = desktop();
    e.document.dialogOpen = true;
    e.mouse("pointerdown", 500, 500);
    assert.deepEqual(e.sent, []);
  });
});

describe("hardware keyboard", () => {
  const NOTICE = "Tombol atau shortcut ini belum didukung bridge. Gunakan tombol pintasan yang tersedia.";
  const cases = [
    // key, modifiers, expected: {key} / {text} / "notice" / null (left to the browser)
    ["Enter", {}, { key: "enter" }], ["Tab", {}, { key: "tab" }], ["Escape", {}, { key: "escape" }],
    ["Backspace", {}, { key: "backspace" }], ["Delete", {}, { key: "delete" }], ["ArrowLeft", {}, { key: "left" }],
    ["ArrowRight", {}, { key: "right" }], ["ArrowUp", {}, { key: "up" }], ["ArrowDown", {}, { key: "down" }],
    ["Home", {}, { key: "home" }], ["End", {}, { key: "end" }],
    ["a", { ctrlKey: true }, { key: "ctrl+a" }], ["C", { ctrlKey: true }, { key: "ctrl+c" }],
    ["v", { ctrlKey: true }, { key: "ctrl+v" }], ["Tab", { altKey: true }, { key: "alt+tab" }],
    ["A", { shiftKey: true }, { text: "A" }], ["é", {}, { text: "é" }], [" ", {}, { text: " " }],
    ["Tab", { shiftKey: true }, "notice"], ["C", { ctrlKey: true, shiftKey: true }, "notice"],
    ["z", { ctrlKey: true }, "notice"], ["a", { metaKey: true }, "notice"], ["F5", {}, "notice"],
    ["Enter", { ctrlKey: true }, "notice"], ["Tab", { altKey: true, ctrlKey: true }, "notice"],
    ["Shift", { shiftKey: true }, null], ["Control", { ctrlKey: true }, null], ["Dead", {}, null],
    ["Process", {}, null], ["a", { isComposing: true }, null],
  ];
  for (const [key, mods, expected] of cases) {
    const name = `${Object.keys(mods).map((m) => m.replace("Key", "")).join("+")}${Object.keys(mods).length ? "+" : ""}${key}`;
    test(name, () => {
      const d = desktop();
      const event = d.key(key, mods);
      if (expected === null) {
        assert.deepEqual(d.sent, []);
        assert.equal(event.defaultPrevented, false);
        return;
      }
      assert.equal(event.defaultPrevented, true, "the local browser never sees it");
      if (expected === "notice") {
        assert.deepEqual(d.sent, []);
        assert.equal(d.notice, NOTICE);
      } else if (expected.key) {
        assert.deepEqual(d.sent, [{ action: "key", key: expected.key }]);
      } else {
        assert.deepEqual(d.sent, [{ action: "text", text: expected.text }]);
      }
    });
  }

  test("keys are left alone on touch-only devices, for other targets and while not connected", () => {
    const coarse = desktop({ fine: false });
    assert.equal(coarse.key("Enter").defaultPrevented, false);
    const elsewhere = desktop();
    assert.equal(elsewhere.key("Enter", {}, new Target()).defaultPrevented, false);
    assert.equal(elsewhere.key("Enter", {}, elsewhere.input).defaultPrevented, true);
    const offline = desktop({ connected: false });
    assert.equal(offline.key("a").defaultPrevented, false);
    assert.deepEqual([...coarse.sent, ...offline.sent], []);
  });

  test("remoteKey sends only the sixteen names, clearing a notice", () => {
    const d = desktop();
    d.key("z", { ctrlKey: true });
    assert.notEqual(d.notice, "");
    assert.equal(d.api.remoteKey("win"), true);
    assert.equal(d.notice, "");
    assert.equal(d.api.remoteKey("ctrl+z"), false);
    assert.equal(d.api.remoteKey("f5"), false);
    assert.deepEqual(d.sent, [{ action: "key", key: "win" }]);
    const names = [...Object.values(CorvaneDesktopInput.KEY_NAMES), ...CorvaneDesktopInput.SHORTCUTS];
    assert.equal(new Set(names).size, 16);
  });
});

describe("platform label", () => {
  const cases = [
    [{ userAgent: "Mozilla/5.0 (Linux; Android 14; Pixel 8)", platform: "Linux armv8l" }, "Corvane Android"],
    [{ userAgent: "Mozilla/5.0 (Windows NT 10.0; Win64; x64)", platform: "Win32" }, "Corvane Windows"],
    [{ userAgent: "x", userAgentData: { platform: "Windows" }, platform: "MacIntel" }, "Corvane Windows"],
    [{ userAgent: "Mozilla/5.0 (Macintosh)", platform: "MacIntel" }, "Corvane macOS"],
    [{ userAgent: "Mozilla/5.0 (X11; Linux x86_64)", platform: "Linux x86_64" }, "Corvane Browser"],
    [{ userAgent: "", platform: "android" }, "Corvane Android"],
    [{ userAgent: "Mozilla/5.0 (Windows NT 10.0)", platform: "" }, "Corvane Windows"],
    [{}, "Corvane Browser"],
  ];
  for (const [navigator, label] of cases) {
    test(`${JSON.stringify(navigator)} → ${label}`, () => {
      assert.equal(CorvaneDesktopInput.platformLabel(navigator), label);
    });
  }
});
