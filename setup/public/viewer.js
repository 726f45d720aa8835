// The viewer: signaling with the relay, the WebRTC peer and its recovery, stream settings and
// their storage, touch, wheel and zoom on the desktop picture, and the on-screen keyboard.
//
// The logic is written against injected browser objects (WebSocket, RTCPeerConnection, timers,
// clock) so it runs under Node for the tests; boot() wires it to the page. Tests of the page
// read its state with CorvaneViewer.page.state() (see snapshot() below).
(function (root, factory) {
  const api = factory(root);
  if (typeof module === "object" && module && module.exports) module.exports = api;
  root.CorvaneViewer = api;
  if (root.document && typeof root.addEventListener === "function") {
    if (root.document.readyState === "loading") root.document.addEventListener("DOMContentLoaded", () => api.boot(root));
    else api.boot(root);
  }
})(typeof globalThis !== "undefined" ? globalThis : this, function (root) {
  "use strict";

  const TEXT = Object.freeze({
    asking: "Meminta persetujuan komputer…",
    waiting: "Menunggu persetujuan di komputer…",
    connected: "Terhubung",
    reconnecting: "Menghubungkan kembali…",
    settingsApplied: "Pengaturan diterapkan",
    tryingRelay: "Mencoba Cloudflare Relay…",
    failed: "Koneksi gagal",
    stopped: "Sesi dihentikan",
    denied: "Komputer menolak permintaan akses.",
    ended: "Sesi dihentikan. Buat kode baru di komputer.",
    closed: "Koneksi ditutup. Periksa ID/kode dan coba lagi.",
    unreachable: "Server tidak dapat dijangkau. Periksa internet dan alamat server.",
    recoveryTimeout: "Batas pemulihan habis. Buat kode pairing baru.",
    relayUnavailable: "Cloudflare Relay belum tersedia. Periksa konfigurasi TURN pada PC.",
    directFailed: "Koneksi langsung belum berhasil. Gunakan mode Otomatis di PC untuk mengizinkan relay.",
    inputRefused: "Windows menolak input. Periksa jendela aktif atau hak akses aplikasi.",
  });

  const TIMING = Object.freeze({
    relayFallback: 12000,
    restartAfterFailed: 1000,
    restartAfterDisconnected: 4000,
    maxRenegotiations: 4,
    recoveryLimit: 55000,
    retry: 1500,
    heartbeat: 15000,
    pongTimeout: 45000,
    renewal: 45 * 60 * 1000,
    renewLater: 60000,
  });

  const CONTROL_BUFFER_LIMIT = 32768;
  const TEXT_LIMIT = 2000;
  const HOLD_MS = 550;
  const TAP_SLOP = 8;
  const WS_OPEN = 1;
  const STORAGE_KEY = "corvane.viewer";

  // ---- Settings ------------------------------------------------------------------------------

  const SETTINGS = Object.freeze([
    { key: "resolution", kind: "list", options: ["640,360", "960,540", "1280,720", "1600,900", "1920,1080"], fallback: "1600,900" },
    { key: "fps", kind: "list", options: ["5", "10", "15", "20", "30"], fallback: "15" },
    { key: "quality", kind: "slider", min: 40, max: 90, fallback: "70" },
    { key: "sound", kind: "check", fallback: true },
    { key: "audioProfile", kind: "list", options: ["light", "balanced", "full"], fallback: "balanced" },
    { key: "buffer", kind: "list", options: ["100", "200", "400", "600"], fallback: "200" },
    { key: "volume", kind: "slider", min: 0, max: 100, fallback: "100" },
    { key: "orientation", kind: "list", options: ["auto", "portrait", "landscape"], fallback: "auto" },
    { key: "layout", kind: "list", options: ["contain", "cover"], fallback: "contain" },
    { key: "scroll", kind: "slider", min: 1, max: 100, fallback: "50" },
  ]);
  const OLD_SCROLL = Object.freeze({ 48: "20", 28: "50", 16: "80" });

  function defaultSettings() {
    const values = {};
    for (const setting of SETTINGS) values[setting.key] = setting.fallback;
    return values;
  }

  // A slider's stored text as the slider would show it: a whole number within its range.
  function sliderText(setting, value) {
    const number = Number(value);
    if (value === null || value === "" || typeof value === "boolean" || !Number.isFinite(number)) return setting.fallback;
    return String(Math.min(setting.max, Math.max(setting.min, Math.round(number))));
  }

  // Settings from the stored text; anything unreadable gives the defaults.
  function loadSettings(text) {
    let stored = {};
    try {
      const parsed = JSON.parse(text);
      if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) stored = parsed;
    } catch { /* unreadable counts as empty */ }
    stored = Object.assign({}, stored);
    if (stored.version !== 2 && Object.prototype.hasOwnProperty.call(stored, "scroll")) {
      stored.scroll = OLD_SCROLL[String(stored.scroll)] || "50";
    }
    const values = {};
    for (const setting of SETTINGS) {
      const value = stored[setting.key];
      if (setting.kind === "check") values[setting.key] = typeof value === "boolean" ? value : setting.fallback;
      else if (setting.kind === "list") {
        values[setting.key] = (typeof value === "string" || typeof value === "number") && setting.options.includes(String(value))
          ? String(value) : setting.fallback;
      } else values[setting.key] = value === undefined ? setting.fallback : sliderText(setting, value);
    }
    return values;
  }

  function storedSettings(values) {
    return JSON.stringify(Object.assign({ version: 2 }, values));
  }

  function settingsMessage(values) {
    const [width, height] = String(values.resolution).split(",").map(Number);
    return {
      action: "settings",
      settings: {
        width, height,
        fps: Number(values.fps),
        quality: Number(values.quality),
        audio: Boolean(values.sound),
        audioProfile: values.audioProfile,
      },
    };
  }

  // ---- Geometry and scroll arithmetic ------------------------------------------------------

  // Normalised position of a screen point on the frame picture inside the canvas's on-screen
  // rectangle, or null outside the picture (letterbox bars, cropped-off part) or without a frame.
  function mapPosition(rect, ratio, layout, clientX, clientY) {
    if (!(ratio > 0) || !(rect.width > 0) || !(rect.height > 0)) return null;
    let width = rect.width;
    let height = rect.width / ratio;
    if ((layout === "cover" && height < rect.height) || (layout !== "cover" && height > rect.height)) {
      height = rect.height;
      width = rect.height * ratio;
    }
    const x = (clientX - rect.left - (rect.width - width) / 2) / width;
    const y = (clientY - rect.top - (rect.height - height) / 2) / height;
    if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1)) return null;
    return { x, y };
  }

  function stepSize(sensitivity) {
    let s = Number(sensitivity);
    if (!Number.isFinite(s)) s = 50;
    s = Math.min(100, Math.max(1, s));
    // In hundredths so that the default (28 px) is exact.
    return Math.max(4, (5600 - 56 * s) / 100);
  }

  // Whole scroll steps in an accumulated distance: {delta, consumed}; delta 0 sends nothing.
  function scrollSteps(distance, sensitivity) {
    const size = stepSize(sensitivity);
    const steps = Math.trunc(distance / size);
    if (steps === 0) return { delta: 0, consumed: 0 };
    const delta = Math.min(10, Math.max(-10, steps));
    return { delta, consumed: delta * size };
  }

  function wheelScale(deltaMode, windowHeight) {
    if (deltaMode === 1) return 16;
    if (deltaMode === 2) return windowHeight;
    return 1;
  }

  function clampZoom(value) {
    return Math.min(5, Math.max(1, value));
  }

  function limitPan(view, windowWidth, windowHeight) {
    const limitX = (view.zoom - 1) * windowWidth / 2;
    const limitY = (view.zoom - 1) * windowHeight / 2;
    return {
      zoom: view.zoom,
      panX: Math.min(limitX, Math.max(-limitX, view.panX)) || 0,
      panY: Math.min(limitY, Math.max(-limitY, view.panY)) || 0,
    };
  }

  // Splits typed text into messages of at most TEXT_LIMIT characters, never inside a character.
  function textChunks(text) {
    const characters = [...text];
    const chunks = [];
    for (let at = 0; at < characters.length; at += TEXT_LIMIT) chunks.push(characters.slice(at, at + TEXT_LIMIT).join(""));
    return chunks;
  }

  // ---- Touch gestures ----------------------------------------------------------------------

  // Tap, long press, one-finger scroll or pan, two-finger pinch and pan.
  // options: point(x, y), send(command), sensitivity(), view {zoom, panX, panY}, applyView(),
  // keyboardUp(), setTimeout, clearTimeout.
  function createGestures(options) {
    const pointers = new Map();
    let gesture = null;
    let hold = null;

    function cancelHold() {
      if (hold !== null) {
        options.clearTimeout(hold);
        hold = null;
      }
    }

    function pair() {
      const [a, b] = [...pointers.values()];
      return { distance: Math.hypot(a.x - b.x, a.y - b.y), x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 };
    }

    function scroll(action, distance, position) {
      const { delta, consumed } = scrollSteps(distance, options.sensitivity());
      if (delta === 0 || !position) return 0;
      options.send({ action, delta, x: position.x, y: position.y });
      return consumed;
    }

    function down(event) {
      pointers.set(event.pointerId, { x: event.clientX, y: event.clientY });
      cancelHold();
      if (pointers.size === 1) {
        const p = options.point(event.clientX, event.clientY);
        gesture = p ? { kind: "single", startX: event.clientX, startY: event.clientY, lastX: event.clientX,
          lastY: event.clientY, p, moved: false, multi: false, scrollX: 0, scrollY: 0 } : null;
        if (!gesture) return;
        const single = gesture;
        hold = options.setTimeout(() => {
          hold = null;
          if (gesture !== single || single.moved || single.multi) return;
          options.send({ action: "right", x: single.p.x, y: single.p.y });
          single.moved = true;
        }, HOLD_MS);
      } else if (pointers.size === 2) {
        if (gesture && gesture.kind === "single") gesture.multi = true;
        const now = pair();
        gesture = { kind: "multi", distance: now.distance, x: now.x, y: now.y };
      }
    }

    function move(event) {
      if (!pointers.has(event.pointerId) || !gesture) return;
      pointers.set(event.pointerId, { x: event.clientX, y: event.clientY });
      const view = options.view;
      if (pointers.size >= 2 && gesture.kind === "multi") {
        const now = pair();
        if (gesture.distance > 0) view.zoom = clampZoom(view.zoom * now.distance / gesture.distance);
        view.panX += now.x - gesture.x;
        view.panY += now.y - gesture.y;
        gesture.distance = now.distance;
        gesture.x = now.x;
        gesture.y = now.y;
        options.applyView();
        return;
      }
      if (gesture.kind !== "single") return;
      const single = gesture;
      if (!single.moved) {
        if (Math.hypot(event.clientX - single.startX, event.clientY - single.startY) <= TAP_SLOP) return;
        single.moved = true;
        cancelHold();
      }
      const dx = event.clientX - single.lastX;
      const dy = event.clientY - single.lastY;
      single.lastX = event.clientX;
      single.lastY = event.clientY;
      if (view.zoom > 1.01) {
        view.panX += dx;
        view.panY += dy;
        options.applyView();
        return;
      }
      single.scrollX += -dx;
      single.scrollY += dy;
      single.scrollX -= scroll("scroll_x", single.scrollX, single.p);
      single.scrollY -= scroll("scroll", single.scrollY, single.p);
    }

    function up(event, cancelled) {
      cancelHold();
      if (!pointers.has(event.pointerId)) return;
      const only = pointers.size === 1;
      if (!cancelled && only && gesture && gesture.kind === "single" && !gesture.moved && !gesture.multi) {
        const p = options.point(event.clientX, event.clientY);
        if (p) {
          options.send({ action: "click", x: p.x, y: p.y });
          options.keyboardUp();
        }
      }
      pointers.delete(event.pointerId);
      if (pointers.size === 0) gesture = null;
    }

    function reset() {
      cancelHold();
      pointers.clear();
      gesture = null;
    }

    return { down, move, up, reset, get active() { return pointers.size; } };
  }

  // Wheel distance not yet sent, kept between events.
  function createWheel(options) {
    let horizontal = 0;
    let vertical = 0;
    function scroll(action, distance, position) {
      const { delta, consumed } = scrollSteps(distance, options.sensitivity());
      if (delta === 0) return 0;
      options.send({ action, delta, x: position.x, y: position.y });
      return consumed;
    }
    return {
      // Returns false when the event is not on the picture (left to the browser).
      wheel(event, position, windowHeight) {
        if (!position) return false;
        const scale = wheelScale(event.deltaMode, windowHeight);
        horizontal += event.deltaX * scale;
        vertical += -event.deltaY * scale;
        horizontal -= scroll("scroll_x", horizontal, position);
        vertical -= scroll("scroll", vertical, position);
        return true;
      },
      reset() {
        horizontal = 0;
        vertical = 0;
      },
      get pending() { return { horizontal, vertical }; },
    };
  }

  // ---- Connection --------------------------------------------------------------------------

  // One-shot timers by name (and repeating ones, for the heartbeat), so that a connection can
  // cancel any one of them, or all, and show which are armed.
  function createTimers(env, names) {
    const armed = Object.fromEntries(names.map((name) => [name, null]));

    function cancel(name) {
      const entry = armed[name];
      if (entry === null) return;
      if (entry.repeat) env.clearInterval(entry.handle);
      else env.clearTimeout(entry.handle);
      armed[name] = null;
    }
    function arm(name, ms, action) {
      cancel(name);
      const entry = { repeat: false, handle: null };
      entry.handle = env.setTimeout(() => {
        if (armed[name] === entry) armed[name] = null;
        action();
      }, ms);
      armed[name] = entry;
    }
    function every(name, ms, action) {
      cancel(name);
      armed[name] = { repeat: true, handle: env.setInterval(action, ms) };
    }
    function cancelAll() {
      for (const name of names) cancel(name);
    }
    return {
      arm, every, cancel, cancelAll,
      snapshot: () => Object.fromEntries(names.map((name) => [name, armed[name] !== null])),
    };
  }

  // What the PC says on the control channel: the focused field's kind goes to the input, the
  // results of settings and refusals to the status line. Anything unreadable is ignored.
  function controlMessage(data, input, status, acks) {
    if (typeof data !== "string") return;
    let message;
    try {
      message = JSON.parse(data);
    } catch {
      return;
    }
    if (!message || typeof message !== "object") return;
    switch (message.type) {
      case "focus":
        input.focus(message);
        break;
      case "frame-acks":
        // The PC paces its frames by our acknowledgements from now on.
        if (acks) acks();
        break;
      case "settings":
        status(TEXT.settingsApplied);
        break;
      case "input-error":
        status(TEXT.inputRefused, true);
        break;
      case "audio-error":
      case "capture-error":
        if (typeof message.message === "string" && message.message !== "") status(message.message, true);
        break;
      default:
        break;
    }
  }

  function detachSocket(socket) {
    socket.onopen = socket.onmessage = socket.onerror = socket.onclose = null;
    try { socket.close(); } catch { /* already closed */ }
  }

  // The connection's socket to the relay: one at a time. Events of a socket that was replaced
  // or dropped, or that arrive once live() is false, are ignored; messages reach the handler
  // only as JSON objects.
  function createRelaySocket(env, live) {
    let socket = null;

    function isOpen() {
      return Boolean(socket) && socket.readyState === WS_OPEN;
    }
    function send(message) {
      if (!isOpen()) return false;
      socket.send(typeof message === "string" ? message : JSON.stringify(message));
      return true;
    }
    // handlers: open(), message(object), error(), close(). Throws when the socket cannot be made.
    function open(handlers) {
      const url = String(env.origin).replace(/^http/, "ws") + "/ws";
      const next = new env.WebSocket(url);
      socket = next;
      const current = () => next === socket && live();
      next.onopen = () => {
        if (current()) handlers.open();
      };
      next.onmessage = (event) => {
        if (!current()) return;
        let message;
        try {
          message = JSON.parse(event.data);
        } catch {
          return;
        }
        if (!message || typeof message !== "object" || Array.isArray(message)) return;
        handlers.message(message);
      };
      next.onerror = () => {
        if (current()) handlers.error();
      };
      next.onclose = () => {
        if (current()) handlers.close();
      };
    }
    // Closes the socket without telling its handlers.
    function drop() {
      const old = socket;
      socket = null;
      if (old) detachSocket(old);
    }
    // Lets go of a socket that has already closed.
    function forget() {
      socket = null;
    }
    return { open, send, drop, forget, isOpen, get readyState() { return socket ? socket.readyState : null; } };
  }

  // The WebRTC peer of the current attempt and its three channels. Each negotiation replaces
  // the peer; events of a replaced peer are ignored.
  // link: live(), signal(message), socketOpen(), status(text, important), timers, and the
  // connection's reactions connected(), restart() and relayDue().
  function createPeerLink(env, link) {
    let peer = null;
    let channel = null;
    let epoch = 0;

    function connected() {
      return Boolean(peer) && peer.connectionState === "connected";
    }

    function control(message) {
      if (!channel || channel.readyState !== "open" || !connected()) return false;
      const always = message.action === "release" || message.action === "up";
      if (!always && channel.bufferedAmount >= CONTROL_BUFFER_LIMIT) return false;
      try {
        channel.send(JSON.stringify(message));
        return true;
      } catch {
        return false;
      }
    }

    function teardown() {
      env.input.release();
      link.timers.cancel("restart");
      link.timers.cancel("relay");
      epoch++;
      channel = null;
      const old = peer;
      peer = null;
      if (old) {
        old.onconnectionstatechange = null;
        old.onicecandidate = null;
        try { old.close(); } catch { /* already closed */ }
      }
      env.frames.reset();
      env.audio.clear();
      env.input.reset();
    }

    function negotiate(iceServers, renew, phase) {
      teardown();
      const mine = epoch;
      const current = () => mine === epoch && link.live();
      const next = new env.RTCPeerConnection({
        iceServers,
        iceTransportPolicy: phase === "relay" ? "relay" : "all",
      });
      peer = next;
      if (renew) link.signal({ type: "renegotiate" });
      const controlChannel = next.createDataChannel("control", { ordered: true });
      const frames = next.createDataChannel("frames", { ordered: false, maxRetransmits: 1 });
      const audio = next.createDataChannel("audio", { ordered: false, maxRetransmits: 0 });
      for (const each of [controlChannel, frames, audio]) each.binaryType = "arraybuffer";
      channel = controlChannel;
      let acknowledge = false;
      frames.onmessage = (event) => {
        if (!current()) return;
        const before = env.frames.last;
        const shown = env.frames.accept(event.data);
        const id = env.frames.last;
        // Each frame once it is on the canvas, so the PC keeps only a frame or two on the way
        // and knows which still picture need not come again. A frame skipped because another
        // was being drawn is not acknowledged: the PC then sends the still picture again.
        if (acknowledge && id !== before) {
          Promise.resolve(shown).then((drawn) => { if (drawn === true && current()) control({ action: "frame-ack", id }); });
        }
      };
      audio.onmessage = (event) => { if (current()) env.audio.accept(event.data); };
      controlChannel.onopen = () => { if (current()) control(env.settings()); };
      controlChannel.onmessage = (event) => {
        if (current()) {
          controlMessage(event.data, env.input, link.status, () => {
            // Said at once (no frame has ID 0), so the PC knows before the first frame
            // arrives that it need not send a still picture again to be sure.
            if (!acknowledge) control({ action: "frame-ack", id: 0 });
            acknowledge = true;
          });
        }
      };
      next.onconnectionstatechange = () => {
        if (!current()) return;
        const now = next.connectionState;
        if (now === "connected") {
          link.connected();
        } else if (now === "disconnected" || now === "failed") {
          link.status(TEXT.reconnecting, true);
          link.timers.arm("restart", now === "failed" ? TIMING.restartAfterFailed : TIMING.restartAfterDisconnected,
            () => { if (current()) link.restart(); });
        }
      };
      if (phase === "direct") {
        link.timers.arm("relay", TIMING.relayFallback, () => {
          if (current() && next.connectionState !== "connected") link.relayDue();
        });
      }
      const early = [];
      let offerSent = false;
      next.onicecandidate = (event) => {
        if (mine !== epoch) return;
        const candidate = event.candidate ? event.candidate.toJSON() : null;
        if (!offerSent) {
          early.push(candidate);
          return;
        }
        if (link.socketOpen()) link.signal({ type: "candidate", candidate });
      };
      (async () => {
        const offer = await next.createOffer();
        if (!current()) return;
        await next.setLocalDescription(offer);
        if (!current() || !link.socketOpen()) return;
        link.signal({ type: "offer", sdp: next.localDescription.sdp });
        offerSent = true;
        for (const candidate of early) link.signal({ type: "candidate", candidate });
        early.length = 0;
      })().catch((error) => {
        if (current()) link.status((error && error.message) || TEXT.failed, true);
      });
    }

    function answer(sdp) {
      if (!peer) return;
      const mine = epoch;
      peer.setRemoteDescription({ type: "answer", sdp: String(sdp) }).catch((error) => {
        if (mine === epoch && link.live()) link.status((error && error.message) || TEXT.failed, true);
      });
    }

    return {
      negotiate, teardown, answer, control,
      get connected() { return connected(); },
      get epoch() { return epoch; },
      get peerState() { return peer ? peer.connectionState : null; },
      get channelState() { return channel ? channel.readyState : null; },
    };
  }

  // env: WebSocket, RTCPeerConnection, origin, now(), setTimeout, clearTimeout, setInterval,
  // clearInterval, label(), settings() → settings message, frames {accept, reset},
  // audio {accept, clear, close}, input {release(), reset(), focus(message), resetZoom()},
  // ui {status(text, important), desktop(shown), connectEnabled(enabled), closeSettings(),
  // enableAudio()}.
  function createConnection(env) {
    const state = {
      id: "", token: null, closed: true, phase: "direct", relayAvailable: false, relayRequested: false,
      attempts: 0, lastPong: 0, recoveryStart: null, iceServers: [],
    };
    const timers = createTimers(env, ["retry", "restart", "relay", "heartbeat", "renewal"]);
    const live = () => !state.closed;
    const relay = createRelaySocket(env, live);
    const signal = (message) => relay.send(message);
    const peers = createPeerLink(env, {
      live, signal, timers,
      socketOpen: () => relay.isOpen(),
      status,
      connected() {
        sendSettings();
        state.attempts = 0;
        timers.cancel("restart");
        timers.cancel("relay");
        status(TEXT.connected);
        env.ui.desktop(true);
      },
      restart,
      relayDue: requestRelay,
    });

    function status(text, important) {
      env.ui.status(text, Boolean(important));
    }

    function sendSettings() {
      return peers.control(env.settings());
    }

    function startHeartbeat() {
      timers.every("heartbeat", TIMING.heartbeat, () => {
        if (state.closed) return;
        if (env.now() - state.lastPong > TIMING.pongTimeout) reconnect();
        else signal('{"type":"ping"}');
      });
    }
    function armRenewal(ms) {
      timers.arm("renewal", ms, () => {
        if (!state.closed && relay.isOpen()) signal({ type: "renew" });
      });
    }

    function stop() {
      state.closed = true;
      timers.cancelAll();
      peers.teardown();
      signal({ type: "stop" });
      relay.drop();
      state.token = null;
      state.recoveryStart = null;
      state.attempts = 0;
      env.ui.desktop(false);
      env.ui.connectEnabled(true);
      env.ui.closeSettings();
      env.audio.close();
      env.input.resetZoom();
      status(TEXT.stopped);
    }

    function connect(id, code) {
      stop();
      state.id = String(id).trim().toUpperCase();
      state.closed = false;
      state.recoveryStart = null;
      env.ui.enableAudio();
      env.ui.connectEnabled(false);
      openSocket(String(code).trim());
    }

    function openSocket(code) {
      if (state.closed) return;
      status(state.token ? TEXT.reconnecting : TEXT.asking);
      try {
        relay.open({
          open() {
            if (state.token) signal({ type: "resume", id: state.id, resume: state.token });
            else signal({ type: "join", id: state.id, code, label: env.label() });
          },
          message(message) {
            try {
              handleSignal(message);
            } catch (error) {
              status((error && error.message) || TEXT.failed, true);
            }
          },
          error() {
            status(TEXT.unreachable);
          },
          close() {
            peers.teardown();
            if (state.token) {
              reconnect();
              return;
            }
            state.closed = true;
            relay.forget();
            timers.cancelAll();
            status(TEXT.closed);
            env.ui.connectEnabled(true);
          },
        });
      } catch (error) {
        status((error && error.message) || TEXT.failed, true);
      }
    }

    function finish(text) {
      stop();
      status(text);
    }

    function negotiate(iceServers, renew) {
      state.iceServers = iceServers;
      peers.negotiate(iceServers, renew, state.phase);
    }

    function handleSignal(message) {
      switch (message.type) {
        case "pong":
          state.lastPong = env.now();
          break;
        case "ready":
          state.phase = message.phase === "direct" ? "direct" : "relay";
          state.relayAvailable = message.relayAvailable === true;
          state.relayRequested = state.phase === "relay";
          state.lastPong = env.now();
          if (message.provider === "cloudflare") startHeartbeat();
          state.token = typeof message.resume === "string" && message.resume !== "" ? message.resume : null;
          state.recoveryStart = null;
          armRenewal(TIMING.renewal);
          negotiate(Array.isArray(message.iceServers) ? message.iceServers : [], false);
          break;
        case "renew-later":
          armRenewal(TIMING.renewLater);
          break;
        case "recovery-pending":
          reconnect();
          break;
        case "answer":
          peers.answer(message.sdp);
          break;
        case "relay-unavailable":
          finish(TEXT.relayUnavailable);
          break;
        case "waiting":
          status(TEXT.waiting);
          break;
        case "denied":
          finish(TEXT.denied);
          break;
        case "stopped":
        case "error":
          finish(typeof message.message === "string" && message.message !== "" ? message.message : TEXT.ended);
          break;
        default:
          break;
      }
    }

    function restart() {
      if (state.closed) return;
      if (!relay.isOpen()) {
        reconnect();
        return;
      }
      if (state.phase === "direct" && !state.relayRequested) {
        requestRelay();
        return;
      }
      if (state.attempts < TIMING.maxRenegotiations) {
        state.attempts++;
        negotiate(state.iceServers, true);
        return;
      }
      reconnect();
    }

    function requestRelay() {
      if (state.relayRequested || state.closed) return;
      if (!relay.isOpen()) {
        reconnect();
        return;
      }
      if (!state.relayAvailable) {
        finish(TEXT.directFailed);
        return;
      }
      state.relayRequested = true;
      peers.teardown();
      status(TEXT.tryingRelay);
      signal({ type: "relay" });
    }

    function reconnect() {
      if (state.closed) return;
      timers.cancel("heartbeat");
      peers.teardown();
      if (state.recoveryStart === null) state.recoveryStart = env.now();
      if (env.now() - state.recoveryStart > TIMING.recoveryLimit) {
        finish(TEXT.recoveryTimeout);
        return;
      }
      timers.cancel("retry");
      relay.drop();
      status(TEXT.reconnecting, true);
      timers.arm("retry", TIMING.retry, () => openSocket(""));
    }

    return {
      connect,
      stop,
      control: (message) => peers.control(message),
      sendSettings,
      reconnect,
      // The browser came back online.
      online() {
        if (!state.closed && state.token) reconnect();
      },
      get connected() { return !state.closed && peers.connected; },
      get closed() { return state.closed; },
      snapshot() {
        return {
          closed: state.closed,
          id: state.id,
          phase: state.phase,
          relayAvailable: state.relayAvailable,
          relayRequested: state.relayRequested,
          attempts: state.attempts,
          epoch: peers.epoch,
          hasToken: state.token !== null,
          recovering: state.recoveryStart !== null,
          socket: relay.readyState,
          peer: peers.peerState,
          channel: peers.channelState,
          timers: timers.snapshot(),
        };
      },
    };
  }

  // ---- The page ----------------------------------------------------------------------------
  // boot() finds the page's elements and wires the parts below together. Each part takes the
  // elements and the other parts' operations it uses, so it runs under Node with stand-ins.

  // The Android app's host object, when the page runs inside the app.
  function createAppHost(window) {
    const host = () => {
      const object = window.CorvaneKeyboard;
      return object && typeof object === "object" ? object : null;
    };
    return {
      // Calls one of the host's functions; false when there is none or it failed.
      call(name, ...args) {
        const object = host();
        if (!object || typeof object[name] !== "function") return false;
        try {
          object[name](...args);
          return true;
        } catch {
          return false;
        }
      },
      inApp: () => Boolean(host() && typeof host().show === "function"),
    };
  }

  // The status line, and the notice beside the desktop controls that repeats its trouble.
  // While the desktop is shown only important texts are visible.
  function createStatus(elements, desktopShown) {
    let last = { text: "", important: false };
    let lastImportant = "";

    function set(text, important) {
      last = { text, important };
      elements.status.textContent = text;
      elements.status.hidden = text === "" || (desktopShown() && !important);
      elements.status.classList.toggle("important", Boolean(important));
      if (!elements.inputStatus) return;
      if (important) {
        elements.inputStatus.textContent = text;
        lastImportant = text;
      } else if (lastImportant !== "" && elements.inputStatus.textContent === lastImportant) {
        // An ordinary status ("Terhubung", …) supersedes the trouble the controls still show.
        elements.inputStatus.textContent = "";
        lastImportant = "";
      }
    }
    return {
      set,
      notify(text) {
        if (elements.inputStatus) elements.inputStatus.textContent = text;
      },
      // Shows the last text again, for a change of view.
      refresh: () => set(last.text, last.important),
      get text() { return last.text; },
      get important() { return last.important; },
    };
  }

  // The landing form or the desktop picture, and the controls that go with each.
  // options: window, document, elements, canvas, status, finePointer(), inApp().
  function createDesktopView(options) {
    const { window, document, elements, canvas } = options;
    let shown = false;
    function show(next) {
      const changed = next !== shown;
      shown = next;
      elements.landing.hidden = next;
      elements.screen.hidden = !next;
      document.body.classList.toggle("sharing", next);
      elements.disconnect.disabled = !next;
      if (elements.controls) elements.controls.hidden = !(next && options.finePointer());
      if (elements.keyboardToggle) elements.keyboardToggle.hidden = !(next && options.inApp());
      options.status.refresh();
      if (next && changed) canvas.focus({ preventScroll: true });
      if (changed) window.dispatchEvent(new window.CustomEvent("corvane:state", { detail: { connected: next } }));
    }
    return { show, get shown() { return shown; } };
  }

  // Starting the sound needs a user gesture: the button stays visible until it worked.
  function createAudioStart(audio, button) {
    function enable() {
      const fail = () => { button.hidden = false; };
      try {
        audio.enable().then((running) => {
          if (running) button.hidden = true;
          else fail();
        }, fail);
      } catch {
        fail();
      }
    }
    button.addEventListener("click", () => enable());
    return { enable };
  }

  // Zoom and pan of the picture, positions on it, and touch, pen and wheel on the canvas
  // (the mouse is the desktop input's). options: window, canvas, frames, layout(), scroll(),
  // send(message), keyboardUp().
  function createZoom(options) {
    const { window, canvas, frames } = options;
    const view = { zoom: 1, panX: 0, panY: 0 };

    function apply() {
      Object.assign(view, limitPan(view, window.innerWidth, window.innerHeight));
      canvas.style.transform = `translate(${view.panX}px, ${view.panY}px) scale(${view.zoom})`;
    }
    function reset() {
      view.zoom = 1;
      view.panX = 0;
      view.panY = 0;
      apply();
    }
    function point(clientX, clientY) {
      if (!frames.drawn || !canvas.height) return null;
      return mapPosition(canvas.getBoundingClientRect(), canvas.width / canvas.height, options.layout(), clientX, clientY);
    }

    const gestures = createGestures({
      point, send: options.send, view, applyView: apply, keyboardUp: options.keyboardUp,
      sensitivity: options.scroll,
      setTimeout: (action, ms) => window.setTimeout(action, ms),
      clearTimeout: (handle) => window.clearTimeout(handle),
    });
    const wheel = createWheel({ send: options.send, sensitivity: options.scroll });

    // Registered apart from creation, so that the mouse handlers stay first on the canvas.
    function listen() {
      canvas.addEventListener("pointerdown", (event) => {
        if (event.pointerType === "mouse") return;
        event.preventDefault();
        try { canvas.setPointerCapture(event.pointerId); } catch { /* pointer already gone */ }
        gestures.down(event);
      });
      canvas.addEventListener("pointermove", (event) => {
        if (event.pointerType === "mouse") return;
        event.preventDefault();
        gestures.move(event);
      });
      canvas.addEventListener("pointerup", (event) => { if (event.pointerType !== "mouse") gestures.up(event, false); });
      canvas.addEventListener("pointercancel", (event) => { if (event.pointerType !== "mouse") gestures.up(event, true); });
      canvas.addEventListener("wheel", (event) => {
        if (wheel.wheel(event, point(event.clientX, event.clientY), window.innerHeight)) event.preventDefault();
      }, { passive: false });
      window.addEventListener("resize", apply);
    }

    return {
      view, apply, reset, point, listen,
      // Forgets touches and wheel distance of a session that ended.
      forget() {
        gestures.reset();
        wheel.reset();
      },
    };
  }

  // The on-screen keyboard: up while the PC's focused field takes text or, in the Android
  // app, while the user asked for it with the toggle. options: document, input (the hidden
  // text field), toggle (the app's button, if any), appHost.
  function createKeyboard(options) {
    const { document, input, toggle, appHost } = options;
    let editable = false;
    let manual = false;
    let nativeVisible = false;

    function setTogglePressed(pressed) {
      if (toggle) toggle.setAttribute("aria-pressed", String(pressed));
    }
    function up() {
      if (appHost.inApp() ? !manual : !editable) return;
      input.focus({ preventScroll: true });
      appHost.call("show");
    }
    function away(force) {
      if (!force && manual) return;
      manual = false;
      setTogglePressed(false);
      input.blur();
      appHost.call("hide");
    }
    // The PC reported the kind of its focused field.
    function focus(message) {
      const was = editable;
      editable = message.editable === true;
      input.type = message.password === true ? "password" : "text";
      if (editable && !was) up();
      else if (!editable && was) away(false);
    }
    function reset() {
      editable = false;
      away(true);
    }
    // The app tells the page when its own keyboard shows or hides.
    function nativeVisibility(visible) {
      const shown = Boolean(visible);
      if (nativeVisible && !shown) {
        manual = false;
        input.blur();
      }
      nativeVisible = shown;
      setTogglePressed(shown);
    }
    function listen() {
      if (!toggle) return;
      toggle.addEventListener("pointerdown", (event) => event.preventDefault());
      toggle.addEventListener("click", () => {
        if (document.activeElement === input || manual) {
          away(true);
          return;
        }
        manual = true;
        setTogglePressed(true);
        up();
      });
    }
    return {
      up, away, focus, reset, nativeVisibility, listen,
      get editable() { return editable; },
      get manual() { return manual; },
    };
  }

  const INPUT_KEYS = Object.freeze({ Enter: "enter", Tab: "tab", Escape: "escape", Delete: "delete", ArrowLeft: "left",
    ArrowRight: "right", ArrowUp: "up", ArrowDown: "down" });

  // The hidden text field that on-screen keyboards type into: typed text goes to the PC in
  // pieces once any composition ends, editing keys as key presses.
  function createTextInput(input, send, remoteKey) {
    let composing = false;
    function sendTyped() {
      const text = input.value;
      input.value = "";
      for (const chunk of textChunks(text)) send({ action: "text", text: chunk });
    }
    input.addEventListener("beforeinput", (event) => {
      if (event.inputType !== "deleteContentBackward") return;
      event.preventDefault();
      remoteKey("backspace");
    });
    input.addEventListener("compositionstart", () => { composing = true; });
    input.addEventListener("compositionend", () => {
      composing = false;
      sendTyped();
    });
    input.addEventListener("input", (event) => {
      if (event.isComposing || composing) return;
      sendTyped();
    });
    input.addEventListener("keydown", (event) => {
      if (event.defaultPrevented || event.isComposing) return;
      const name = INPUT_KEYS[event.key];
      if (!name) return;
      event.preventDefault();
      remoteKey(name);
    });
  }

  // The stream settings: kept in local storage, shown in the dialog's controls, applied to
  // the picture and the sound, and sent to the PC when one changes.
  // options: window, byId(id), canvas, audio, appHost, enableAudio(), sendSettings().
  function createSettings(options) {
    const { window, byId, canvas, audio, appHost } = options;
    let values = defaultSettings();

    function readStorage() {
      try {
        return window.localStorage.getItem(STORAGE_KEY);
      } catch {
        return null;
      }
    }
    function writeControls() {
      for (const setting of SETTINGS) {
        const element = byId(setting.key);
        if (!element) continue;
        if (setting.kind === "check") element.checked = values[setting.key];
        else element.value = values[setting.key];
      }
    }
    function readControls() {
      for (const setting of SETTINGS) {
        const element = byId(setting.key);
        if (!element) continue;
        values[setting.key] = setting.kind === "check" ? element.checked : element.value;
      }
    }
    function applyOrientation() {
      if (appHost.call("orientation", values.orientation)) return;
      if (values.orientation !== "auto") return;
      try {
        const orientation = window.screen && window.screen.orientation;
        if (orientation && typeof orientation.unlock === "function") orientation.unlock();
      } catch { /* not locked, or not allowed here */ }
    }
    function apply() {
      canvas.style.objectFit = values.layout;
      const shown = { quality: values.quality, scroll: values.scroll + "%", volume: values.volume + "%" };
      for (const [key, text] of Object.entries(shown)) {
        const output = byId(key + "Value");
        if (output) output.textContent = text;
      }
      audio.configure(values.sound, Number(values.volume) / 100, Number(values.buffer) / 1000);
      applyOrientation();
    }
    function load() {
      values = loadSettings(readStorage());
      writeControls();
      readControls();
      apply();
    }
    function changed(event) {
      const wasSound = values.sound;
      readControls();
      if (event.target && event.target.id === "sound" && values.sound && !wasSound) options.enableAudio();
      try {
        window.localStorage.setItem(STORAGE_KEY, storedSettings(values));
      } catch { /* storage full or disabled: the setting still applies now */ }
      apply();
      options.sendSettings();
    }
    function listen() {
      for (const setting of SETTINGS) {
        const element = byId(setting.key);
        if (!element) continue;
        element.addEventListener(setting.kind === "slider" ? "input" : "change", changed);
      }
    }
    return {
      load, listen, applyOrientation,
      // Back to the defaults: the stored settings are removed.
      reset() {
        try { window.localStorage.removeItem(STORAGE_KEY); } catch { /* nothing stored */ }
        load();
      },
      get values() { return values; },
    };
  }

  // The settings dialog: opened from a button (beside it, when the button is on the desktop
  // view), closed by its button or a click on the backdrop, and the reset after confirmation.
  // options: window, dialog, openButtons, closeButton, resetButton, keyboard, desktopShown(),
  // resetSettings().
  function createSettingsDialog(options) {
    const { window, dialog } = options;
    function close() {
      if (dialog && dialog.open) dialog.close();
    }
    function open(button) {
      if (!dialog || dialog.open) return;
      options.keyboard.away(true);
      dialog.showModal();
      const ui = window.SettingsUI;
      if (ui && button && button.closest("#screen")) {
        dialog.classList.add("placed");
        ui.place(dialog, button);
      } else {
        dialog.classList.remove("placed");
      }
    }
    function listen() {
      for (const button of options.openButtons) button.addEventListener("click", () => open(button));
      if (options.closeButton) options.closeButton.addEventListener("click", close);
      if (dialog) {
        dialog.addEventListener("close", () => {
          if (options.desktopShown()) options.keyboard.up();
        });
        dialog.addEventListener("click", (event) => {
          if (event.target === dialog) close();
        });
      }
      if (options.resetButton) {
        options.resetButton.addEventListener("click", async () => {
          const ui = window.SettingsUI;
          const confirmed = ui ? await ui.confirmReset() : true;
          if (!confirmed) return;
          options.resetSettings();
        });
      }
    }
    return { open, close, listen };
  }

  // The connect form, and the buttons of the desktop view that act on the session or send
  // shortcuts. options: document, elements, canvas, connection, resetZoom(), remoteKey(name).
  function createForm(options) {
    const { document, elements, canvas, connection } = options;
    elements.form.addEventListener("submit", (event) => {
      event.preventDefault();
      const code = elements.code.value;
      elements.code.value = "";
      connection.connect(elements.id.value, code);
    });
    elements.id.addEventListener("input", () => {
      const upper = elements.id.value.toUpperCase();
      if (upper !== elements.id.value) elements.id.value = upper;
    });
    elements.disconnect.addEventListener("click", () => connection.stop());
    if (elements.resetZoom) elements.resetZoom.addEventListener("click", options.resetZoom);
    for (const button of document.querySelectorAll("[data-remote-key]")) {
      button.addEventListener("click", () => {
        options.remoteKey(button.getAttribute("data-remote-key"));
        canvas.focus({ preventScroll: true });
      });
    }
  }

  // The page's life around the session: the network coming back, leaving the page, and the
  // calls the Android app makes into the page. options: window, connection,
  // applyOrientation(), keyboardVisibility(visible).
  function createLifecycle(options) {
    const { window, connection } = options;
    window.addEventListener("online", () => connection.online());
    window.addEventListener("pagehide", () => { if (!connection.closed) connection.stop(); });
    window.stopCorvaneInternet = () => connection.stop();
    window.CorvaneApplyOrientation = () => options.applyOrientation();
    window.CorvaneKeyboardVisibility = (visible) => options.keyboardVisibility(visible);
  }

  function boot(window) {
    const document = window.document;
    const byId = (id) => document.getElementById(id);
    const canvas = byId("video");
    const form = byId("connectForm");
    if (!canvas || !form || boot.started) return null;
    boot.started = true;

    const elements = {
      form, id: byId("computerId"), code: byId("pairCode"), connect: byId("connectButton"), status: byId("status"),
      enableAudio: byId("enableAudio"), landing: byId("landing"), screen: byId("screen"),
      disconnect: byId("disconnectButton"), controls: byId("desktopControls"),
      inputStatus: byId("remoteInputStatus"), keyboard: byId("keyboard"), keyboardToggle: byId("keyboardToggle"),
      resetZoom: byId("resetZoom"), dialog: byId("settingsDialog"), settingsButtons: document.querySelectorAll("[data-open-settings]"),
      closeSettings: byId("closeSettings"), resetSettings: byId("resetSettings"),
    };
    const appHost = createAppHost(window);
    const finePointer = () => !window.matchMedia || window.matchMedia("(any-pointer: fine)").matches;
    const frames = new window.CorvaneFrames(canvas);
    const audio = new window.CorvaneAudio();

    let connection = null;
    const send = (message) => (connection ? connection.control(message) : false);
    const status = createStatus(elements, () => desktop.shown);
    const desktop = createDesktopView({ window, document, elements, canvas, status, finePointer, inApp: appHost.inApp });
    const audioStart = createAudioStart(audio, elements.enableAudio);
    const keyboard = createKeyboard({ document, input: elements.keyboard, toggle: elements.keyboardToggle, appHost });
    const settings = createSettings({
      window, byId, canvas, audio, appHost,
      enableAudio: () => audioStart.enable(),
      sendSettings: () => connection.sendSettings(),
    });
    const zoom = createZoom({
      window, canvas, frames, send,
      layout: () => settings.values.layout,
      scroll: () => settings.values.scroll,
      keyboardUp: () => keyboard.up(),
    });
    const desktopInput = window.CorvaneDesktopInput.create({
      canvas, input: elements.keyboard, document, window, point: zoom.point, send, notify: status.notify,
      connected: () => Boolean(connection && connection.connected),
    });
    const dialog = createSettingsDialog({
      window, dialog: elements.dialog, openButtons: elements.settingsButtons, closeButton: elements.closeSettings,
      resetButton: elements.resetSettings, keyboard, desktopShown: () => desktop.shown,
      resetSettings() {
        settings.reset();
        connection.sendSettings();
        zoom.reset();
      },
    });

    connection = createConnection({
      WebSocket: window.WebSocket,
      RTCPeerConnection: window.RTCPeerConnection,
      origin: window.location.origin,
      now: () => Date.now(),
      setTimeout: (action, ms) => window.setTimeout(action, ms),
      clearTimeout: (handle) => window.clearTimeout(handle),
      setInterval: (action, ms) => window.setInterval(action, ms),
      clearInterval: (handle) => window.clearInterval(handle),
      label: () => window.CorvaneDesktopInput.platformLabel(window.navigator),
      settings: () => settingsMessage(settings.values),
      frames,
      audio,
      input: {
        release: () => desktopInput.release(),
        reset() {
          zoom.forget();
          keyboard.reset();
        },
        focus: (message) => keyboard.focus(message),
        resetZoom: zoom.reset,
      },
      ui: {
        status: status.set,
        desktop: desktop.show,
        connectEnabled: (enabled) => { elements.connect.disabled = !enabled; },
        closeSettings: dialog.close,
        enableAudio: audioStart.enable,
      },
    });

    settings.listen();
    dialog.listen();
    const remoteKey = (name) => desktopInput.remoteKey(name);
    createForm({ document, elements, canvas, connection, resetZoom: zoom.reset, remoteKey });
    zoom.listen();
    createTextInput(elements.keyboard, send, remoteKey);
    keyboard.listen();
    createLifecycle({
      window, connection,
      applyOrientation: settings.applyOrientation,
      keyboardVisibility: keyboard.nativeVisibility,
    });

    settings.load();
    desktop.show(false);
    elements.status.hidden = true;

    const page = {
      connection,
      frames,
      audio,
      status: status.set,
      // One plain object with everything a test may want to check.
      state() {
        return Object.assign(connection.snapshot(), {
          connected: connection.connected,
          desktop: desktop.shown,
          status: status.text,
          important: status.important,
          zoom: zoom.view.zoom,
          panX: zoom.view.panX,
          panY: zoom.view.panY,
          editable: keyboard.editable,
          manualKeyboard: keyboard.manual,
          framesDrawn: frames.drawn,
          frameWidth: canvas.width,
          frameHeight: canvas.height,
          settings: Object.assign({}, settings.values),
        });
      },
    };
    api.page = page;
    return page;
  }

  const api = {
    TEXT, TIMING, SETTINGS, STORAGE_KEY,
    defaultSettings, loadSettings, storedSettings, settingsMessage,
    mapPosition, stepSize, scrollSteps, wheelScale, clampZoom, limitPan, textChunks,
    createGestures, createWheel, createConnection, boot,
    createTimers, controlMessage, createRelaySocket, createPeerLink,
    createAppHost, createStatus, createDesktopView, createAudioStart, createZoom, createKeyboard, createTextInput,
    createSettings, createSettingsDialog, createForm, createLifecycle,
    page: null,
  };
  return api;
});
