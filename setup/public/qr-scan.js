// Camera QR scanner of the landing page and the reader of scanned pairing links.
//
// The scanner logic (createScanner) is written against injected media devices, timers, a frame
// grabber, the decoder and a view, so it runs under Node for the tests; boot() wires it to the
// page: it builds the full-screen dialog when the page has none, binds "Pindai QR" and exposes
// window.CorvaneReadQR(text) and window.stopCorvaneQR().
(function (root, factory) {
  const api = factory(root);
  if (typeof module === "object" && module && module.exports) module.exports = api;
  root.CorvaneQR = api;
  if (root.document && typeof root.addEventListener === "function") {
    if (root.document.readyState === "loading") root.document.addEventListener("DOMContentLoaded", () => api.boot(root));
    else api.boot(root);
  }
})(typeof globalThis !== "undefined" ? globalThis : this, function () {
  "use strict";

  const TEXT = Object.freeze({
    preparing: "Menyiapkan kamera…",
    unavailable: "Kamera tidak tersedia. Gunakan browser terbaru atau isi ID dan kode secara manual.",
    paused: "Kamera dijeda. Ketuk Coba kamera lagi untuk melanjutkan.",
    aim: "Arahkan QR dari PC ke dalam bingkai.",
    readFailed: "QR belum terbaca. Arahkan kamera lebih dekat dan pastikan QR terlihat utuh.",
    lensFallback: "Lensa tersebut belum tersedia. Kamera sebelumnya dipakai kembali. Pilihan lensa mengikuti kamera yang disediakan browser atau aplikasi.",
    permission: "Izin kamera belum diberikan. Izinkan kamera pada pengaturan aplikasi atau browser, lalu coba lagi.",
    noCamera: "Kamera tidak ditemukan. Gunakan ID dan kode secara manual.",
    cameraFailed: "Kamera belum dapat dibuka. Tutup aplikasi lain yang memakai kamera, lalu coba lagi.",
    torchOn: "Nyalakan lampu",
    torchOff: "Matikan lampu",
    torchFailed: "Lampu kamera belum dapat digunakan.",
    activeLens: "Lensa aktif: ",
    front: "Kamera depan",
    rear: "Kamera belakang",
    camera: "Kamera ",
    invalidQR: "QR bukan pairing Corvane yang valid, atau sudah kedaluwarsa.",
    // The dialog's own copy.
    title: "Pindai QR",
    close: "Tutup",
    retry: "Coba kamera lagi",
    manual: "Masukkan ID dan Kode",
    switchLens: "Ganti lensa",
    chooseLens: "Pilih lensa",
    video: "Pratinjau kamera pemindai QR",
  });

  const SCAN_INTERVAL_MS = 160;
  const SCAN_MAX_SIDE = 640;
  const QR_TEXT_LIMIT = 2048;
  const REAR = "environment";
  const FRONT = "user";

  // ---- Pairing links ------------------------------------------------------------------------

  // The pairing link a scanned text carries, or null. The text must be a whole URL on the
  // mirror-site origin with the path "/", no query and no credentials; the landing page's
  // parsePairing reads its fragment.
  function pairingFromText(text, mirrorOrigin, nowSeconds, parse = portalParse) {
    if (typeof text !== "string" || text.length === 0 || text.length > QR_TEXT_LIMIT) return null;
    // The URL parser would quietly drop surrounding blanks and inner tabs or line breaks.
    if (/[\u0000-\u0020\u007f]/.test(text)) return null;
    const hashAt = text.indexOf("#");
    if (hashAt < 0) return null;
    const beforeFragment = text.slice(0, hashAt);
    // An empty "?" is still a query, an "@" a (possibly empty) user name, and a backslash a "/" to
    // the URL parser: none has a place before the fragment of a link the PC makes.
    if (/[?@\\]/.test(beforeFragment)) return null;
    let url;
    try {
      url = new URL(text);
    } catch {
      return null;
    }
    if (url.origin === "null" || url.origin !== normalOrigin(mirrorOrigin)) return null;
    if (url.pathname !== "/" || url.search !== "" || url.username !== "" || url.password !== "") return null;
    const fragment = text.slice(hashAt);
    const link = parse(fragment, nowSeconds);
    if (!link || !/^[A-F0-9]{12}$/.test(link.id) || !/^[0-9]{8}$/.test(link.code)) return null;
    return { id: link.id, code: link.code, expires: link.expires, fragment };
  }

  function normalOrigin(origin) {
    if (typeof origin !== "string" || origin === "") return "";
    try {
      return new URL(origin).origin;
    } catch {
      return "";
    }
  }

  function portalParse(fragment, nowSeconds) {
    const portal = globalThis.CorvanePortal;
    return portal && typeof portal.parsePairing === "function" ? portal.parsePairing(fragment, nowSeconds) : null;
  }

  // The mirror-site origin the site was staged with. Pairing QR codes carry it whatever server
  // the PC shares through, so a site published elsewhere still takes them; a page without it
  // takes none.
  function mirrorOriginOf(document) {
    const tag = document && typeof document.querySelector === "function"
      ? document.querySelector('meta[name="corvane-mirror-origin"]') : null;
    return (tag && tag.getAttribute("content")) || "";
  }

  // CorvaneReadQR against a window: the landing page's glue (portal.js) fills the connect form.
  function readQR(window, text) {
    const portal = window.CorvanePortal;
    if (!portal || typeof portal.fillPairing !== "function") return { ok: false, error: TEXT.invalidQR };
    const origin = mirrorOriginOf(window.document);
    const link = pairingFromText(text, origin, Math.floor(Date.now() / 1000), portal.parsePairing);
    if (!link) return { ok: false, error: TEXT.invalidQR };
    portal.fillPairing(link);
    return { ok: true };
  }

  // ---- Scanner --------------------------------------------------------------------------------

  // The picture size the scan loop decodes: the longer side at most `limit`, never enlarged.
  function scanSize(width, height, limit = SCAN_MAX_SIDE) {
    if (!(width > 0) || !(height > 0)) return null;
    const scale = Math.min(1, limit / Math.max(width, height));
    return {
      width: Math.min(limit, Math.max(1, Math.round(width * scale))),
      height: Math.min(limit, Math.max(1, Math.round(height * scale))),
    };
  }

  // The camera list: distinct video inputs with device IDs, named by label or "Kamera n".
  function lensList(devices) {
    const seen = new Set();
    const lenses = [];
    for (const device of devices || []) {
      if (!device || device.kind !== "videoinput" || !device.deviceId || seen.has(device.deviceId)) continue;
      seen.add(device.deviceId);
      lenses.push({ deviceId: device.deviceId, label: device.label || "", name: device.label || TEXT.camera + (lenses.length + 1) });
    }
    return lenses;
  }

  function failureText(error, { noDevice = false } = {}) {
    const name = error && error.name;
    if (name === "NotAllowedError" || name === "SecurityError" || name === "PermissionDeniedError") return TEXT.permission;
    if (name === "NotFoundError" || name === "DevicesNotFoundError") return TEXT.noCamera;
    if (name === "OverconstrainedError" && noDevice) return TEXT.noCamera;
    return TEXT.cameraFailed;
  }

  function refusedPermission(error) {
    return failureText(error) === TEXT.permission;
  }

  function constraintsFor(choice, lensChange) {
    const video = { width: { ideal: 1280 }, height: { ideal: 720 } };
    if (choice.deviceId) video.deviceId = { exact: choice.deviceId };
    else video.facingMode = lensChange ? { exact: choice.facingMode } : { ideal: choice.facingMode };
    return { audio: false, video };
  }

  function stopStream(stream) {
    if (!stream || typeof stream.getTracks !== "function") return;
    for (const track of stream.getTracks()) {
      try {
        track.stop();
      } catch {}
    }
  }

  // deps:
  //   mediaDevices   the browser's media devices (getUserMedia, enumerateDevices), or null
  //   timers         {setInterval, clearInterval}
  //   view           the dialog (see createView)
  //   frames         {ready() -> boolean, grab(width, height) -> {data, width, height}}, or null
  //   decode         (data, width, height) -> {data} | null, or null without a decoder
  //   readQR         (text) -> {ok} | {ok: false, error}
  //   pageHidden     () -> boolean
  function createScanner(deps) {
    const { view, timers } = deps;
    let attempt = 0;
    let open = false;
    let stream = null;
    let track = null;
    let loop = null;
    let decoding = false;
    let lenses = [];
    let torchOn = false;
    let choice = { facingMode: REAR };
    let working = null; // the camera of the running stream, for a lens change's way back

    function releaseCamera() {
      if (loop !== null) timers.clearInterval(loop);
      loop = null;
      decoding = false;
      stopStream(stream);
      stream = null;
      track = null;
      working = null;
      view.showStream(null);
    }

    function resetControls() {
      lenses = [];
      torchOn = false;
      view.setLenses([], "", false);
      view.setActiveLens("");
      view.setTorch({ hidden: true, label: TEXT.torchOn, pressed: false });
      view.setControlsEnabled(false);
    }

    function current(serial) {
      return serial === attempt && open;
    }

    // Opens the dialog (when closed) and asks for the camera `wanted`. `lensChange` makes the
    // facing mode exact and, on failure, brings back `previous`; `fallback` marks that way back.
    async function start(wanted = { facingMode: REAR }, { lensChange = false, previous = null, fallback = false } = {}) {
      const serial = ++attempt;
      releaseCamera();
      if (!open) {
        open = true;
        resetControls();
        view.open();
      }
      choice = wanted;
      view.setControlsEnabled(false);
      view.setRetry(false);
      view.setHint(TEXT.preparing);
      if (!deps.mediaDevices || typeof deps.mediaDevices.getUserMedia !== "function" || !deps.frames || !deps.frames.ready() || !deps.decode) {
        view.setHint(TEXT.unavailable);
        view.setRetry(true);
        return;
      }
      let got;
      try {
        got = await deps.mediaDevices.getUserMedia(constraintsFor(wanted, lensChange));
      } catch (error) {
        if (!current(serial)) return;
        await failed(serial, error, { wanted, lensChange, previous });
        return;
      }
      if (!current(serial)) {
        stopStream(got);
        return;
      }
      if (deps.pageHidden()) {
        stopStream(got);
        view.setHint(TEXT.paused);
        view.setRetry(true);
        return;
      }
      stream = got;
      track = (typeof got.getVideoTracks === "function" ? got.getVideoTracks() : [])[0] || null;
      const settings = track && typeof track.getSettings === "function" ? track.getSettings() || {} : {};
      working = settings.deviceId ? { deviceId: settings.deviceId } : wanted;
      await view.showStream(got);
      if (!current(serial)) return;
      view.setHint(fallback ? TEXT.lensFallback : TEXT.aim);
      loop = timers.setInterval(() => scan(serial), SCAN_INTERVAL_MS);
      const capabilities = track && typeof track.getCapabilities === "function" ? track.getCapabilities() || {} : {};
      torchOn = false;
      view.setTorch({ hidden: !capabilities.torch, label: TEXT.torchOn, pressed: false });
      await listLenses(serial, settings, wanted);
      if (current(serial)) view.setControlsEnabled(true);
    }

    async function listLenses(serial, settings, wanted) {
      let devices = [];
      try {
        devices = await deps.mediaDevices.enumerateDevices();
      } catch {}
      if (!current(serial)) return;
      lenses = lensList(devices);
      const active = lenses.find((lens) => lens.deviceId === settings.deviceId);
      view.setLenses(lenses, active ? active.deviceId : "", lenses.length >= 2);
      const label = (active && active.label) || (track && track.label) || "";
      const facing = settings.facingMode || wanted.facingMode;
      const name = label || (facing === FRONT ? TEXT.front : facing === REAR || !active ? TEXT.rear : active.name);
      view.setActiveLens(TEXT.activeLens + name);
    }

    async function failed(serial, error, { wanted, lensChange, previous }) {
      releaseCamera();
      if (lensChange && previous && !refusedPermission(error)) {
        await start(previous, { fallback: true });
        return;
      }
      let noDevice = false;
      if (error && error.name === "OverconstrainedError") {
        let devices = [];
        try {
          devices = lensList(await deps.mediaDevices.enumerateDevices());
        } catch {}
        if (!current(serial)) return;
        noDevice = devices.length === 0 || (wanted.deviceId && !devices.some((lens) => lens.deviceId === wanted.deviceId));
      }
      view.setHint(failureText(error, { noDevice }));
      view.setRetry(true);
    }

    async function scan(serial) {
      if (!current(serial)) {
        if (serial === attempt && loop !== null) {
          timers.clearInterval(loop);
          loop = null;
        }
        return;
      }
      if (decoding) return;
      const source = view.videoSize();
      const size = source && scanSize(source.width, source.height);
      if (!size) return;
      decoding = true;
      let found = null;
      try {
        const image = await deps.frames.grab(size.width, size.height);
        const code = await deps.decode(image.data, image.width, image.height);
        found = code && typeof code.data === "string" && code.data !== "" ? code.data : null;
      } catch {
        if (current(serial)) view.setHint(TEXT.readFailed);
        return;
      } finally {
        if (serial === attempt) decoding = false;
      }
      if (!found || !current(serial)) return;
      let result;
      try {
        result = deps.readQR(found);
      } catch {
        result = null;
      }
      if (result && result.ok) close();
      else view.setHint((result && result.error) || TEXT.invalidQR);
    }

    // The next camera: the next in the list (wrapping) with two or more, else the other side.
    function switchLens() {
      if (!open || !stream) return null;
      const previous = working || choice;
      let next;
      if (lenses.length >= 2) {
        const activeId = previous.deviceId || "";
        const index = lenses.findIndex((lens) => lens.deviceId === activeId);
        next = { deviceId: lenses[(index + 1) % lenses.length].deviceId };
      } else {
        const settings = track && typeof track.getSettings === "function" ? track.getSettings() || {} : {};
        const facing = settings.facingMode || choice.facingMode || REAR;
        next = { facingMode: facing === FRONT ? REAR : FRONT };
      }
      start(next, { lensChange: true, previous });
      return next;
    }

    function chooseLens(deviceId) {
      if (!open || !deviceId) return;
      const previous = working || choice;
      if (previous.deviceId === deviceId && stream) return;
      start({ deviceId }, { lensChange: true, previous: stream ? previous : null });
    }

    async function toggleTorch() {
      if (!track || typeof track.applyConstraints !== "function") {
        view.setHint(TEXT.torchFailed);
        return;
      }
      const serial = attempt;
      const wanted = !torchOn;
      try {
        await track.applyConstraints({ advanced: [{ torch: wanted }] });
      } catch {
        if (current(serial)) view.setHint(TEXT.torchFailed);
        return;
      }
      if (!current(serial)) return;
      torchOn = wanted;
      view.setTorch({ hidden: false, label: wanted ? TEXT.torchOff : TEXT.torchOn, pressed: wanted });
    }

    function retry() {
      return start(choice);
    }

    // Stops every camera track and resets the controls; the dialog closes.
    function close() {
      attempt++;
      const wasOpen = open;
      open = false;
      releaseCamera();
      resetControls();
      view.setRetry(false);
      if (wasOpen) view.close();
    }

    // The page went out of sight: a running camera closes the scanner; an attempt still waiting
    // for its camera stops that camera itself when it arrives (see start).
    function pageHidden() {
      if (open && stream) close();
    }

    return {
      start, retry, close, switchLens, chooseLens, toggleTorch, pageHidden,
      get open() { return open; },
      get running() { return Boolean(stream); },
      get lenses() { return lenses.slice(); },
    };
  }

  // ---- The page -------------------------------------------------------------------------------

  function element(document, tag, fields = {}, attributes = {}) {
    const node = document.createElement(tag);
    Object.assign(node, fields);
    for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
    return node;
  }

  // The dialog with the ids the page's contract names; found or built.
  function ensureDialog(document) {
    const existing = document.getElementById("qrDialog");
    if (existing) return existing;
    const dialog = element(document, "dialog", { id: "qrDialog", className: "qr-dialog" }, { "aria-labelledby": "qrTitle" });
    const head = element(document, "div", { className: "qr-head" });
    head.append(
      element(document, "h2", { id: "qrTitle", textContent: TEXT.title }),
      element(document, "button", { id: "qrClose", type: "button", className: "button secondary qr-close", textContent: TEXT.close }),
    );
    const frame = element(document, "div", { className: "qr-frame" });
    frame.append(element(document, "span", { className: "qr-aim" }, { "aria-hidden": "true" }));
    const video = element(document, "video", { id: "qrVideo", muted: true, autoplay: true, playsInline: true },
      { "aria-label": TEXT.video, playsinline: "", muted: "" });
    frame.append(video);
    const hint = element(document, "p", { id: "qrHint", className: "qr-hint" }, { role: "status", "aria-live": "polite" });
    const lens = element(document, "p", { id: "qrActiveLens", className: "qr-active-lens" });
    const actions = element(document, "div", { className: "qr-actions" });
    const lensList = element(document, "select", { id: "qrLens", hidden: true }, { "data-no-i18n": "", "aria-label": TEXT.chooseLens });
    actions.append(
      element(document, "button", { id: "qrRetry", type: "button", className: "button primary", hidden: true, textContent: TEXT.retry }),
      element(document, "button", { id: "qrSwitch", type: "button", className: "button secondary", textContent: TEXT.switchLens }),
      lensList,
      element(document, "button", { id: "qrTorch", type: "button", className: "button secondary", hidden: true, textContent: TEXT.torchOn }, { "aria-pressed": "false" }),
      element(document, "button", { id: "qrManual", type: "button", className: "button secondary", textContent: TEXT.manual }),
    );
    dialog.append(head, frame, hint, lens, actions);
    // Full screen whatever the page's style sheet says about dialogs (CSSOM, which the page's
    // content policy allows, unlike style attributes).
    Object.assign(dialog.style, {
      width: "100vw", height: "100dvh", maxWidth: "100vw", maxHeight: "100dvh", margin: "0", inset: "0",
      borderRadius: "0", boxSizing: "border-box", flexDirection: "column", gap: "8px", padding: "12px",
    });
    Object.assign(head.style, { display: "flex", justifyContent: "space-between", alignItems: "center", gap: "8px" });
    Object.assign(frame.style, { position: "relative", flex: "1 1 auto", minHeight: "0", display: "flex", justifyContent: "center", background: "#000" });
    Object.assign(video.style, { width: "100%", height: "100%", objectFit: "contain" });
    Object.assign(actions.style, { display: "flex", flexWrap: "wrap", gap: "8px", justifyContent: "center" });
    document.body.append(dialog);
    return dialog;
  }

  // The dialog as the scanner drives it.
  function createView(window, dialog, { fullScreen = false } = {}) {
    const document = window.document;
    const get = (id) => dialog.querySelector("#" + id) || document.getElementById(id);
    const video = get("qrVideo");
    const hint = get("qrHint");
    const retry = get("qrRetry");
    const switchButton = get("qrSwitch");
    const lensSelect = get("qrLens");
    const torch = get("qrTorch");
    const activeLens = get("qrActiveLens");
    let controlsEnabled = false;
    let lensesShown = false;
    return {
      open() {
        if (dialog.open) return;
        // Flex only while open (an inline display would show a closed dialog).
        if (fullScreen) dialog.style.display = "flex";
        if (typeof dialog.showModal === "function") dialog.showModal();
        else dialog.setAttribute("open", "");
      },
      close() {
        if (fullScreen) dialog.style.display = "";
        if (dialog.open && typeof dialog.close === "function") dialog.close();
        else dialog.removeAttribute("open");
      },
      setHint(text) {
        if (hint) hint.textContent = text;
      },
      setRetry(shown) {
        if (retry) retry.hidden = !shown;
      },
      setControlsEnabled(enabled) {
        controlsEnabled = enabled;
        if (switchButton) switchButton.disabled = !enabled;
        if (lensSelect) lensSelect.disabled = !enabled || !lensesShown;
        if (torch) torch.disabled = !enabled;
      },
      setLenses(lenses, activeId, shown) {
        if (!lensSelect) return;
        lensesShown = shown;
        lensSelect.replaceChildren(...lenses.map((lens) => element(document, "option", { value: lens.deviceId, textContent: lens.name })));
        if (activeId) lensSelect.value = activeId;
        lensSelect.hidden = !shown;
        lensSelect.disabled = !controlsEnabled || !shown;
      },
      setActiveLens(text) {
        if (!activeLens) return;
        if (!text.startsWith(TEXT.activeLens)) {
          activeLens.textContent = text;
          return;
        }
        // The caption and the camera's name as separate texts, so the page's translation finds
        // the caption whatever the camera is called.
        activeLens.replaceChildren(
          element(document, "span", { className: "qr-lens-caption", textContent: TEXT.activeLens.trim() }), " ",
          element(document, "span", { className: "qr-lens-name", textContent: text.slice(TEXT.activeLens.length) }));
      },
      setTorch({ hidden, label, pressed }) {
        if (!torch) return;
        torch.hidden = hidden;
        torch.textContent = label;
        torch.setAttribute("aria-pressed", pressed ? "true" : "false");
      },
      async showStream(stream) {
        if (!video) return;
        video.srcObject = stream;
        if (!stream) return;
        video.muted = true;
        try {
          await video.play();
        } catch {
          // A superseded stream or a refused autoplay; the loop reads frames once they come.
        }
      },
      videoSize() {
        // HAVE_CURRENT_DATA: a picture to draw.
        if (!video || video.readyState < 2 || !video.videoWidth || !video.videoHeight) return null;
        return { width: video.videoWidth, height: video.videoHeight };
      },
      video,
    };
  }

  function createFrames(document, video) {
    const canvas = document.createElement("canvas");
    let context = null;
    return {
      ready() {
        if (!context) context = canvas.getContext ? canvas.getContext("2d", { willReadFrequently: true }) : null;
        return Boolean(context);
      },
      grab(width, height) {
        if (canvas.width !== width) canvas.width = width;
        if (canvas.height !== height) canvas.height = height;
        context.drawImage(video, 0, 0, width, height);
        return context.getImageData(0, 0, width, height);
      },
    };
  }

  function boot(window) {
    const document = window.document;
    window.CorvaneReadQR = (text) => readQR(window, text);
    const built = !document.getElementById("qrDialog");
    const dialog = ensureDialog(document);
    const view = createView(window, dialog, { fullScreen: built });
    const navigatorMedia = window.navigator && window.navigator.mediaDevices;
    const scanner = createScanner({
      mediaDevices: navigatorMedia || null,
      timers: { setInterval: window.setInterval.bind(window), clearInterval: window.clearInterval.bind(window) },
      view,
      frames: view.video ? createFrames(document, view.video) : null,
      decode: typeof window.jsQR === "function"
        ? (data, width, height) => window.jsQR(data, width, height, { inversionAttempts: "dontInvert" })
        : null,
      readQR: (text) => window.CorvaneReadQR(text),
      pageHidden: () => document.visibilityState === "hidden" || document.hidden === true,
    });
    window.stopCorvaneQR = () => scanner.close();

    const on = (id, type, action) => {
      const node = dialog.querySelector("#" + id) || document.getElementById(id);
      if (node) node.addEventListener(type, action);
    };
    on("scanQR", "click", (event) => {
      event.preventDefault();
      scanner.start({ facingMode: REAR });
    });
    on("qrClose", "click", () => scanner.close());
    on("qrRetry", "click", () => scanner.retry());
    on("qrSwitch", "click", () => scanner.switchLens());
    on("qrTorch", "click", () => scanner.toggleTorch());
    on("qrLens", "change", (event) => scanner.chooseLens(event.target.value));
    on("qrManual", "click", () => {
      scanner.close();
      const id = document.getElementById("computerId");
      if (id) id.focus();
    });
    // Escape (cancel) and any other way the dialog closes release the camera too.
    dialog.addEventListener("cancel", (event) => {
      event.preventDefault();
      scanner.close();
    });
    dialog.addEventListener("close", () => {
      if (scanner.open) scanner.close();
    });
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "hidden") scanner.pageHidden();
    });
    window.addEventListener("pagehide", () => scanner.close());
    return scanner;
  }

  return {
    TEXT, SCAN_INTERVAL_MS, SCAN_MAX_SIDE, QR_TEXT_LIMIT,
    pairingFromText, mirrorOriginOf, readQR, scanSize, lensList, failureText, constraintsFor,
    createScanner, ensureDialog, createView, boot,
  };
});
