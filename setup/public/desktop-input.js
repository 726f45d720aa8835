// Mouse and hardware keyboard of devices with a fine pointer, turned into input commands for
// the PC, and the device label the PC shows when it is asked for approval.
(function (root, factory) {
  const api = factory();
  if (typeof module === "object" && module && module.exports) module.exports = api;
  root.CorvaneDesktopInput = api;
})(typeof globalThis !== "undefined" ? globalThis : this, function () {
  "use strict";

  // Browser key value → the key name the PC accepts.
  const KEY_NAMES = Object.freeze({
    Enter: "enter", Tab: "tab", Escape: "escape", Backspace: "backspace", Delete: "delete",
    ArrowLeft: "left", ArrowRight: "right", ArrowUp: "up", ArrowDown: "down", Home: "home", End: "end",
  });
  const SHORTCUTS = Object.freeze(["ctrl+a", "ctrl+c", "ctrl+v", "alt+tab", "win"]);
  const REMOTE_KEYS = new Set([...Object.values(KEY_NAMES), ...SHORTCUTS]);
  const MODIFIER_KEYS = new Set(["Control", "Shift", "Alt", "Meta", "AltGraph", "CapsLock", "NumLock", "ScrollLock"]);
  const UNSUPPORTED = "Tombol atau shortcut ini belum didukung bridge. Gunakan tombol pintasan yang tersedia.";

  function platformLabel(nav) {
    const agent = String((nav && nav.userAgent) || "");
    const platform = String((nav && nav.userAgentData && nav.userAgentData.platform) ||
      (nav && nav.platform) || agent);
    const lowerAgent = (agent || platform).toLowerCase();
    const lowerPlatform = platform.toLowerCase();
    if (lowerAgent.includes("android")) return "Corvane Android";
    if (lowerPlatform.includes("win")) return "Corvane Windows";
    if (lowerPlatform.includes("mac")) return "Corvane macOS";
    return "Corvane Browser";
  }

  function isSingleCharacter(text) {
    return typeof text === "string" && text.length > 0 && [...text].length === 1;
  }

  // What a hardware key event means for the PC: null (not ours: leave it to the browser),
  // {key}, {text} or {unsupported: true}.
  function classifyKey(event) {
    const value = event.key;
    if (event.isComposing || event.defaultPrevented) return null;
    if (typeof value !== "string" || value === "" || value === "Dead" || value === "Process") return null;
    if (value === "Unidentified" || MODIFIER_KEYS.has(value)) return null;
    let key = KEY_NAMES[value];
    const shortcut = event.ctrlKey || event.metaKey || event.altKey;
    if (shortcut) {
      key = undefined;
      const onlyCtrl = event.ctrlKey && !event.metaKey && !event.altKey && !event.shiftKey;
      const onlyAlt = event.altKey && !event.ctrlKey && !event.metaKey && !event.shiftKey;
      if (onlyCtrl && isSingleCharacter(value) && "acv".includes(value.toLowerCase())) key = "ctrl+" + value.toLowerCase();
      else if (onlyAlt && value === "Tab") key = "alt+tab";
    } else if (event.shiftKey && value.length > 1) {
      key = undefined;
    }
    if (key) return { key };
    if (!shortcut && isSingleCharacter(value)) return { text: value };
    return { unsupported: true };
  }

  function create(options) {
    const { canvas, input, document, window, point, send, connected, notify } = options;
    const requestFrame = options.requestFrame || ((callback) => window.requestAnimationFrame(callback));
    const cancelFrame = options.cancelFrame || ((handle) => window.cancelAnimationFrame(handle));
    let dragging = false;
    let pointer = null;
    let last = null;
    let pending = null;
    let frameHandle = null;

    function dialogOpen() {
      return Boolean(document.querySelector && document.querySelector("dialog[open]"));
    }
    function enabled() {
      return connected() && !dialogOpen();
    }
    function finePointer() {
      if (!window.matchMedia) return true;
      return window.matchMedia("(any-pointer: fine)").matches;
    }

    function dropPending() {
      pending = null;
      if (frameHandle !== null) {
        cancelFrame(frameHandle);
        frameHandle = null;
      }
    }

    function sendPending() {
      frameHandle = null;
      const position = pending;
      pending = null;
      if (position && enabled()) send({ action: "move", x: position.x, y: position.y });
    }

    function releaseCapture() {
      if (pointer === null) return;
      try {
        if (canvas.hasPointerCapture && canvas.hasPointerCapture(pointer)) canvas.releasePointerCapture(pointer);
      } catch { /* the pointer is gone */ }
    }

    // Lets go of whatever is held (pointer cancelled, window blurred, peer torn down).
    function release() {
      dropPending();
      if (dragging) send({ action: "release" });
      dragging = false;
      releaseCapture();
      pointer = null;
    }

    function onDown(event) {
      if (event.pointerType !== "mouse" || !enabled()) return;
      if (event.button !== 0 && event.button !== 2) return;
      const position = point(event.clientX, event.clientY);
      if (!position) return;
      event.preventDefault();
      if (canvas.focus) canvas.focus({ preventScroll: true });
      last = position;
      if (event.button !== 0) return;
      dropPending();
      if (!send({ action: "down", x: position.x, y: position.y })) return;
      dragging = true;
      pointer = event.pointerId;
      try { canvas.setPointerCapture(event.pointerId); } catch { /* pointer already gone */ }
    }

    function onMove(event) {
      if (event.pointerType !== "mouse" || !enabled()) return;
      const position = point(event.clientX, event.clientY);
      if (!position) return;
      last = position;
      pending = position;
      if (frameHandle === null) frameHandle = requestFrame(sendPending);
    }

    function onUp(event) {
      if (event.pointerType !== "mouse") return;
      if (event.button === 0 && dragging) {
        const position = point(event.clientX, event.clientY) || last;
        dropPending();
        if (position) send({ action: "up", x: position.x, y: position.y });
        else send({ action: "release" });
        dragging = false;
        releaseCapture();
        pointer = null;
        return;
      }
      if (event.button === 2 && enabled()) {
        const position = point(event.clientX, event.clientY);
        if (!position) return;
        event.preventDefault();
        send({ action: "right", x: position.x, y: position.y });
      }
    }

    function onCancel(event) {
      if (event.pointerType && event.pointerType !== "mouse") return;
      if (pointer !== null && event.pointerId !== pointer) return;
      release();
    }

    function remoteKey(name) {
      if (!connected() || !REMOTE_KEYS.has(name)) return false;
      notify("");
      return send({ action: "key", key: name });
    }

    function onKey(event) {
      if (!enabled() || !finePointer()) return;
      const target = event.target;
      if (target !== input && target !== canvas && target !== document.body && target !== document.documentElement &&
        target !== document) return;
      const meaning = classifyKey(event);
      if (!meaning) return;
      event.preventDefault();
      event.stopPropagation();
      if (meaning.key) {
        remoteKey(meaning.key);
      } else if (meaning.text) {
        notify("");
        send({ action: "text", text: meaning.text });
      } else {
        notify(UNSUPPORTED);
      }
    }

    function onVisibility() {
      if (document.visibilityState === "hidden") release();
    }

    canvas.addEventListener("pointerdown", onDown);
    canvas.addEventListener("pointermove", onMove);
    canvas.addEventListener("pointerup", onUp);
    canvas.addEventListener("pointercancel", onCancel);
    canvas.addEventListener("lostpointercapture", onCancel);
    canvas.addEventListener("contextmenu", (event) => event.preventDefault());
    window.addEventListener("blur", release);
    document.addEventListener("visibilitychange", onVisibility);
    document.addEventListener("keydown", onKey, true);

    return {
      release,
      remoteKey,
      // Sends a move still waiting for its display frame now.
      flush() {
        if (frameHandle !== null) cancelFrame(frameHandle);
        sendPending();
      },
    };
  }

  return { platformLabel, classifyKey, create, KEY_NAMES, SHORTCUTS, UNSUPPORTED };
});
