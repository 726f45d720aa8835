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

  // env: WebSocket, RTCPeerConnection, origin, now(), setTimeout, clearTimeout, setInterval,
  // clearInterval, label(), settings() → settings message, frames {accept, reset},
  // audio {accept, clear, close}, input {release(), reset(), focus(message), resetZoom()},
  // ui {status(text, important), desktop(shown), connectEnabled(enabled), closeSettings(),
  // enableAudio()}.
  function createConnection(env) {
    const state = {
      socket: null, peer: null, channel: null, id: "", token: null, closed: true, epoch: 0,
      phase: "direct", relayAvailable: false, relayRequested: false, attempts: 0, lastPong: 0,
      recoveryStart: null, iceServers: [],
    };
    const timers = { retry: null, restart: null, relay: null, heartbeat: null, renewal: null };

    function cancel(name) {
      if (timers[name] === null) return;
      if (name === "heartbeat") env.clearInterval(timers[name]);
      else env.clearTimeout(timers[name]);
      timers[name] = null;
    }
    function arm(name, ms, action) {
      cancel(name);
      const handle = env.setTimeout(() => {
        if (timers[name] === handle) timers[name] = null;
        action();
      }, ms);
      timers[name] = handle;
    }
    function socketOpen() {
      return Boolean(state.socket) && state.socket.readyState === WS_OPEN;
    }
    function signal(message) {
      if (!socketOpen()) return false;
      state.socket.send(typeof message === "string" ? message : JSON.stringify(message));
      return true;
    }
    function status(text, important) {
      env.ui.status(text, Boolean(important));
    }
    function detach(socket) {
      socket.onopen = socket.onmessage = socket.onerror = socket.onclose = null;
      try { socket.close(); } catch { /* already closed */ }
    }
    function peerConnected() {
      return Boolean(state.peer) && state.peer.connectionState === "connected";
    }

    function control(message) {
      const channel = state.channel;
      if (!channel || channel.readyState !== "open" || !peerConnected()) return false;
      const always = message.action === "release" || message.action === "up";
      if (!always && channel.bufferedAmount >= CONTROL_BUFFER_LIMIT) return false;
      try {
        channel.send(JSON.stringify(message));
        return true;
      } catch {
        return false;
      }
    }

    function sendSettings() {
      return control(env.settings());
    }

    function teardownPeer() {
      env.input.release();
      cancel("restart");
      cancel("relay");
      state.epoch++;
      state.channel = null;
      const peer = state.peer;
      state.peer = null;
      if (peer) {
        peer.onconnectionstatechange = null;
        peer.onicecandidate = null;
        try { peer.close(); } catch { /* already closed */ }
      }
      env.frames.reset();
      env.audio.clear();
      env.input.reset();
    }

    function stopHeartbeat() {
      cancel("heartbeat");
    }
    function startHeartbeat() {
      stopHeartbeat();
      timers.heartbeat = env.setInterval(() => {
        if (state.closed) return;
        if (env.now() - state.lastPong > TIMING.pongTimeout) reconnect();
        else signal('{"type":"ping"}');
      }, TIMING.heartbeat);
    }
    function armRenewal(ms) {
      arm("renewal", ms, () => {
        if (!state.closed && socketOpen()) signal({ type: "renew" });
      });
    }

    function stop() {
      state.closed = true;
      for (const name of Object.keys(timers)) cancel(name);
      teardownPeer();
      signal({ type: "stop" });
      const socket = state.socket;
      state.socket = null;
      if (socket) detach(socket);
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
      const url = String(env.origin).replace(/^http/, "ws") + "/ws";
      let socket;
      try {
        socket = new env.WebSocket(url);
      } catch (error) {
        status((error && error.message) || TEXT.failed, true);
        return;
      }
      state.socket = socket;
      const current = () => socket === state.socket && !state.closed;
      socket.onopen = () => {
        if (!current()) return;
        if (state.token) signal({ type: "resume", id: state.id, resume: state.token });
        else signal({ type: "join", id: state.id, code, label: env.label() });
      };
      socket.onmessage = (event) => {
        if (!current()) return;
        let message;
        try {
          message = JSON.parse(event.data);
        } catch {
          return;
        }
        if (!message || typeof message !== "object" || Array.isArray(message)) return;
        try {
          handleSignal(message);
        } catch (error) {
          status((error && error.message) || TEXT.failed, true);
        }
      };
      socket.onerror = () => {
        if (!current()) return;
        status(TEXT.unreachable);
      };
      socket.onclose = () => {
        if (!current()) return;
        teardownPeer();
        if (state.token) {
          reconnect();
          return;
        }
        state.closed = true;
        state.socket = null;
        for (const name of Object.keys(timers)) cancel(name);
        status(TEXT.closed);
        env.ui.connectEnabled(true);
      };
    }

    function finish(text) {
      stop();
      status(text);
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
          if (state.peer) {
            const epoch = state.epoch;
            state.peer.setRemoteDescription({ type: "answer", sdp: String(message.sdp) }).catch((error) => {
              if (epoch === state.epoch && !state.closed) status((error && error.message) || TEXT.failed, true);
            });
          }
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

    function handleControl(data) {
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
          env.input.focus(message);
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

    function negotiate(iceServers, renew) {
      teardownPeer();
      const epoch = state.epoch;
      const current = () => epoch === state.epoch && !state.closed;
      state.iceServers = iceServers;
      const peer = new env.RTCPeerConnection({
        iceServers,
        iceTransportPolicy: state.phase === "relay" ? "relay" : "all",
      });
      state.peer = peer;
      if (renew) signal({ type: "renegotiate" });
      const channel = peer.createDataChannel("control", { ordered: true });
      const frames = peer.createDataChannel("frames", { ordered: false, maxRetransmits: 1 });
      const audio = peer.createDataChannel("audio", { ordered: false, maxRetransmits: 0 });
      for (const each of [channel, frames, audio]) each.binaryType = "arraybuffer";
      state.channel = channel;
      frames.onmessage = (event) => { if (current()) env.frames.accept(event.data); };
      audio.onmessage = (event) => { if (current()) env.audio.accept(event.data); };
      channel.onopen = () => { if (current()) sendSettings(); };
      channel.onmessage = (event) => { if (current()) handleControl(event.data); };
      peer.onconnectionstatechange = () => {
        if (!current()) return;
        const now = peer.connectionState;
        if (now === "connected") {
          sendSettings();
          state.attempts = 0;
          cancel("restart");
          cancel("relay");
          status(TEXT.connected);
          env.ui.desktop(true);
        } else if (now === "disconnected" || now === "failed") {
          status(TEXT.reconnecting, true);
          arm("restart", now === "failed" ? TIMING.restartAfterFailed : TIMING.restartAfterDisconnected,
            () => { if (current()) restart(); });
        }
      };
      if (state.phase === "direct") {
        arm("relay", TIMING.relayFallback, () => {
          if (current() && peer.connectionState !== "connected") requestRelay();
        });
      }
      const early = [];
      let offerSent = false;
      peer.onicecandidate = (event) => {
        if (epoch !== state.epoch) return;
        const candidate = event.candidate ? event.candidate.toJSON() : null;
        if (!offerSent) {
          early.push(candidate);
          return;
        }
        if (socketOpen()) signal({ type: "candidate", candidate });
      };
      (async () => {
        const offer = await peer.createOffer();
        if (!current()) return;
        await peer.setLocalDescription(offer);
        if (!current() || !socketOpen()) return;
        signal({ type: "offer", sdp: peer.localDescription.sdp });
        offerSent = true;
        for (const candidate of early) signal({ type: "candidate", candidate });
        early.length = 0;
      })().catch((error) => {
        if (current()) status((error && error.message) || TEXT.failed, true);
      });
    }

    function restart() {
      if (state.closed) return;
      if (!socketOpen()) {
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
      if (!socketOpen()) {
        reconnect();
        return;
      }
      if (!state.relayAvailable) {
        finish(TEXT.directFailed);
        return;
      }
      state.relayRequested = true;
      teardownPeer();
      status(TEXT.tryingRelay);
      signal({ type: "relay" });
    }

    function reconnect() {
      if (state.closed) return;
      stopHeartbeat();
      teardownPeer();
      if (state.recoveryStart === null) state.recoveryStart = env.now();
      if (env.now() - state.recoveryStart > TIMING.recoveryLimit) {
        finish(TEXT.recoveryTimeout);
        return;
      }
      cancel("retry");
      const old = state.socket;
      state.socket = null;
      if (old) detach(old);
      status(TEXT.reconnecting, true);
      arm("retry", TIMING.retry, () => openSocket(""));
    }

    return {
      connect,
      stop,
      control,
      sendSettings,
      reconnect,
      // The browser came back online.
      online() {
        if (!state.closed && state.token) reconnect();
      },
      get connected() { return !state.closed && peerConnected(); },
      get closed() { return state.closed; },
      snapshot() {
        return {
          closed: state.closed,
          id: state.id,
          phase: state.phase,
          relayAvailable: state.relayAvailable,
          relayRequested: state.relayRequested,
          attempts: state.attempts,
          epoch: state.epoch,
          hasToken: state.token !== null,
          recovering: state.recoveryStart !== null,
          socket: state.socket ? state.socket.readyState : null,
          peer: state.peer ? state.peer.connectionState : null,
          channel: state.channel ? state.channel.readyState : null,
          timers: Object.fromEntries(Object.entries(timers).map(([name, handle]) => [name, handle !== null])),
        };
      },
    };
  }

  // ---- The page ----------------------------------------------------------------------------

  function boot(window) {
    const document = window.document;
    const byId = (id) => document.getElementById(id);
    const canvas = byId("video");
    const form = byId("connectForm");
    if (!canvas || !form || boot.started) return null;
    boot.started = true;

    const elements = {
      id: byId("computerId"), code: byId("pairCode"), connect: byId("connectButton"), status: byId("status"),
      enableAudio: byId("enableAudio"), landing: byId("landing"), screen: byId("screen"),
      disconnect: byId("disconnectButton"), controls: byId("desktopControls"),
      inputStatus: byId("remoteInputStatus"), keyboard: byId("keyboard"), keyboardToggle: byId("keyboardToggle"),
      resetZoom: byId("resetZoom"), dialog: byId("settingsDialog"), settingsButtons: document.querySelectorAll("[data-open-settings]"),
      closeSettings: byId("closeSettings"), resetSettings: byId("resetSettings"),
    };
    const android = () => {
      const object = window.CorvaneKeyboard;
      return object && typeof object === "object" ? object : null;
    };
    const callHost = (name, ...args) => {
      const host = android();
      if (!host || typeof host[name] !== "function") return false;
      try {
        host[name](...args);
        return true;
      } catch {
        return false;
      }
    };
    const inApp = () => Boolean(android() && typeof android().show === "function");
    const finePointer = () => !window.matchMedia || window.matchMedia("(any-pointer: fine)").matches;

    const frames = new window.CorvaneFrames(canvas);
    const audio = new window.CorvaneAudio();
    const view = { zoom: 1, panX: 0, panY: 0 };
    let settings = defaultSettings();
    let desktopShown = false;
    let lastStatus = { text: "", important: false };
    let lastImportant = "";
    let editable = false;
    let manualKeyboard = false;
    let nativeKeyboardVisible = false;
    let composing = false;

    // Status line ------------------------------------------------------------------------
    function setStatus(text, important) {
      lastStatus = { text, important };
      elements.status.textContent = text;
      elements.status.hidden = text === "" || (desktopShown && !important);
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
    function notify(text) {
      if (elements.inputStatus) elements.inputStatus.textContent = text;
    }

    // Zoom -------------------------------------------------------------------------------
    function applyView() {
      Object.assign(view, limitPan(view, window.innerWidth, window.innerHeight));
      canvas.style.transform = `translate(${view.panX}px, ${view.panY}px) scale(${view.zoom})`;
    }
    function resetZoom() {
      view.zoom = 1;
      view.panX = 0;
      view.panY = 0;
      applyView();
    }

    function point(clientX, clientY) {
      if (!frames.drawn || !canvas.height) return null;
      return mapPosition(canvas.getBoundingClientRect(), canvas.width / canvas.height, settings.layout, clientX, clientY);
    }

    // On-screen keyboard --------------------------------------------------------------------
    function setTogglePressed(pressed) {
      if (elements.keyboardToggle) elements.keyboardToggle.setAttribute("aria-pressed", String(pressed));
    }
    function keyboardUp() {
      if (inApp() ? !manualKeyboard : !editable) return;
      elements.keyboard.focus({ preventScroll: true });
      callHost("show");
    }
    function keyboardAway(force) {
      if (!force && manualKeyboard) return;
      manualKeyboard = false;
      setTogglePressed(false);
      elements.keyboard.blur();
      callHost("hide");
    }

    let connection = null;
    const send = (message) => (connection ? connection.control(message) : false);
    const desktopInput = window.CorvaneDesktopInput.create({
      canvas, input: elements.keyboard, document, window, point, send, notify,
      connected: () => Boolean(connection && connection.connected),
    });
    const gestures = createGestures({
      point, send, view, applyView, keyboardUp,
      sensitivity: () => settings.scroll,
      setTimeout: (action, ms) => window.setTimeout(action, ms),
      clearTimeout: (handle) => window.clearTimeout(handle),
    });
    const wheel = createWheel({ send, sensitivity: () => settings.scroll });

    function showDesktop(shown) {
      const changed = shown !== desktopShown;
      desktopShown = shown;
      elements.landing.hidden = shown;
      elements.screen.hidden = !shown;
      document.body.classList.toggle("sharing", shown);
      elements.disconnect.disabled = !shown;
      if (elements.controls) elements.controls.hidden = !(shown && finePointer());
      if (elements.keyboardToggle) elements.keyboardToggle.hidden = !(shown && inApp());
      setStatus(lastStatus.text, lastStatus.important);
      if (shown && changed) canvas.focus({ preventScroll: true });
      if (changed) window.dispatchEvent(new window.CustomEvent("corvane:state", { detail: { connected: shown } }));
    }

    function enableAudio() {
      const fail = () => { elements.enableAudio.hidden = false; };
      try {
        audio.enable().then((running) => {
          if (running) elements.enableAudio.hidden = true;
          else fail();
        }, fail);
      } catch {
        fail();
      }
    }

    function closeSettings() {
      if (elements.dialog && elements.dialog.open) elements.dialog.close();
    }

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
      settings: () => settingsMessage(settings),
      frames,
      audio,
      input: {
        release: () => desktopInput.release(),
        reset() {
          gestures.reset();
          wheel.reset();
          editable = false;
          keyboardAway(true);
        },
        focus(message) {
          const was = editable;
          editable = message.editable === true;
          elements.keyboard.type = message.password === true ? "password" : "text";
          if (editable && !was) keyboardUp();
          else if (!editable && was) keyboardAway(false);
        },
        resetZoom,
      },
      ui: {
        status: setStatus,
        desktop: showDesktop,
        connectEnabled: (enabled) => { elements.connect.disabled = !enabled; },
        closeSettings,
        enableAudio,
      },
    });

    // Settings ------------------------------------------------------------------------------
    function control(key) {
      return byId(key);
    }
    function readStorage() {
      try {
        return window.localStorage.getItem(STORAGE_KEY);
      } catch {
        return null;
      }
    }
    function writeControls() {
      for (const setting of SETTINGS) {
        const element = control(setting.key);
        if (!element) continue;
        if (setting.kind === "check") element.checked = settings[setting.key];
        else element.value = settings[setting.key];
      }
    }
    function readControls() {
      for (const setting of SETTINGS) {
        const element = control(setting.key);
        if (!element) continue;
        settings[setting.key] = setting.kind === "check" ? element.checked : element.value;
      }
    }
    function applyOrientation() {
      if (callHost("orientation", settings.orientation)) return;
      if (settings.orientation !== "auto") return;
      try {
        const orientation = window.screen && window.screen.orientation;
        if (orientation && typeof orientation.unlock === "function") orientation.unlock();
      } catch { /* not locked, or not allowed here */ }
    }
    function applySettings() {
      canvas.style.objectFit = settings.layout;
      const shown = { quality: settings.quality, scroll: settings.scroll + "%", volume: settings.volume + "%" };
      for (const [key, text] of Object.entries(shown)) {
        const output = byId(key + "Value");
        if (output) output.textContent = text;
      }
      audio.configure(settings.sound, Number(settings.volume) / 100, Number(settings.buffer) / 1000);
      applyOrientation();
    }
    function loadFromStorage() {
      settings = loadSettings(readStorage());
      writeControls();
      readControls();
      applySettings();
    }
    function changed(event) {
      const wasSound = settings.sound;
      readControls();
      if (event.target && event.target.id === "sound" && settings.sound && !wasSound) enableAudio();
      try {
        window.localStorage.setItem(STORAGE_KEY, storedSettings(settings));
      } catch { /* storage full or disabled: the setting still applies now */ }
      applySettings();
      connection.sendSettings();
    }
    for (const setting of SETTINGS) {
      const element = control(setting.key);
      if (!element) continue;
      element.addEventListener(setting.kind === "slider" ? "input" : "change", changed);
    }

    function openSettings(button) {
      const dialog = elements.dialog;
      if (!dialog || dialog.open) return;
      keyboardAway(true);
      dialog.showModal();
      const ui = window.SettingsUI;
      if (ui && button && button.closest("#screen")) {
        dialog.classList.add("placed");
        ui.place(dialog, button);
      } else {
        dialog.classList.remove("placed");
      }
    }
    for (const button of elements.settingsButtons) button.addEventListener("click", () => openSettings(button));
    if (elements.closeSettings) elements.closeSettings.addEventListener("click", closeSettings);
    if (elements.dialog) {
      elements.dialog.addEventListener("close", () => {
        if (desktopShown) keyboardUp();
      });
      elements.dialog.addEventListener("click", (event) => {
        if (event.target === elements.dialog) closeSettings();
      });
    }
    if (elements.resetSettings) {
      elements.resetSettings.addEventListener("click", async () => {
        const ui = window.SettingsUI;
        const confirmed = ui ? await ui.confirmReset() : true;
        if (!confirmed) return;
        try { window.localStorage.removeItem(STORAGE_KEY); } catch { /* nothing stored */ }
        loadFromStorage();
        connection.sendSettings();
        resetZoom();
      });
    }

    // Connect form -----------------------------------------------------------------------------
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      const code = elements.code.value;
      elements.code.value = "";
      connection.connect(elements.id.value, code);
    });
    elements.id.addEventListener("input", () => {
      const upper = elements.id.value.toUpperCase();
      if (upper !== elements.id.value) elements.id.value = upper;
    });
    elements.enableAudio.addEventListener("click", () => enableAudio());
    elements.disconnect.addEventListener("click", () => connection.stop());
    if (elements.resetZoom) elements.resetZoom.addEventListener("click", resetZoom);
    for (const button of document.querySelectorAll("[data-remote-key]")) {
      button.addEventListener("click", () => {
        desktopInput.remoteKey(button.getAttribute("data-remote-key"));
        canvas.focus({ preventScroll: true });
      });
    }

    // Touch, pen and wheel on the picture -------------------------------------------------------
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
    window.addEventListener("resize", applyView);

    // Hidden text input for on-screen keyboards ------------------------------------------------
    const keyboard = elements.keyboard;
    function sendTyped() {
      const text = keyboard.value;
      keyboard.value = "";
      for (const chunk of textChunks(text)) send({ action: "text", text: chunk });
    }
    keyboard.addEventListener("beforeinput", (event) => {
      if (event.inputType !== "deleteContentBackward") return;
      event.preventDefault();
      desktopInput.remoteKey("backspace");
    });
    keyboard.addEventListener("compositionstart", () => { composing = true; });
    keyboard.addEventListener("compositionend", () => {
      composing = false;
      sendTyped();
    });
    keyboard.addEventListener("input", (event) => {
      if (event.isComposing || composing) return;
      sendTyped();
    });
    const INPUT_KEYS = { Enter: "enter", Tab: "tab", Escape: "escape", Delete: "delete", ArrowLeft: "left",
      ArrowRight: "right", ArrowUp: "up", ArrowDown: "down" };
    keyboard.addEventListener("keydown", (event) => {
      if (event.defaultPrevented || event.isComposing) return;
      const name = INPUT_KEYS[event.key];
      if (!name) return;
      event.preventDefault();
      desktopInput.remoteKey(name);
    });
    if (elements.keyboardToggle) {
      elements.keyboardToggle.addEventListener("pointerdown", (event) => event.preventDefault());
      elements.keyboardToggle.addEventListener("click", () => {
        if (document.activeElement === keyboard || manualKeyboard) {
          keyboardAway(true);
          return;
        }
        manualKeyboard = true;
        setTogglePressed(true);
        keyboardUp();
      });
    }

    // Page lifecycle ---------------------------------------------------------------------------
    window.addEventListener("online", () => connection.online());
    window.addEventListener("pagehide", () => { if (!connection.closed) connection.stop(); });

    // Offered to the Android app.
    window.stopCorvaneInternet = () => connection.stop();
    window.CorvaneApplyOrientation = () => applyOrientation();
    window.CorvaneKeyboardVisibility = (visible) => {
      const shown = Boolean(visible);
      if (nativeKeyboardVisible && !shown) {
        manualKeyboard = false;
        keyboard.blur();
      }
      nativeKeyboardVisible = shown;
      setTogglePressed(shown);
    };

    loadFromStorage();
    showDesktop(false);
    elements.status.hidden = true;

    const page = {
      connection,
      frames,
      audio,
      status: setStatus,
      // One plain object with everything a test may want to check.
      state() {
        return Object.assign(connection.snapshot(), {
          connected: connection.connected,
          desktop: desktopShown,
          status: lastStatus.text,
          important: lastStatus.important,
          zoom: view.zoom,
          panX: view.panX,
          panY: view.panY,
          editable,
          manualKeyboard,
          framesDrawn: frames.drawn,
          frameWidth: canvas.width,
          frameHeight: canvas.height,
          settings: Object.assign({}, settings),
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
    page: null,
  };
  return api;
});
