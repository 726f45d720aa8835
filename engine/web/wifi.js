// Wi-Fi pairing and connection of the Ombrix page: pairing by code, pairing by QR (the
// engine shows the QR and watches the phone's scanner; the page polls its status every
// second and cancels it when the dialog closes), and connecting by IP:port with the phones
// in reach listed to choose from.
(function (root) {
  "use strict";

  const I18n = root.OmbrixI18n;

  const TEXT = {
    connecting: "Menghubungkan…",
    pairing: "Menyandingkan…",
    pairedEnterPort: "HP tersandingkan. Masukkan IP:Port koneksi dari Debugging nirkabel, atau pilih HP di bawah.",
    searching: "Mencari HP…",
    noneNearby: "Belum ada HP yang terlihat. Buka Debugging nirkabel di HP yang ada di Wi-Fi yang sama.",
    onAdb: "Terhubung ke ADB",
    onWifi: "Terlihat di Wi-Fi",
    qrCreating: "Membuat kode QR…",
    qrWaiting: "Menunggu HP memindai kode QR…",
    qrValidFor: "Berlaku {seconds} detik lagi.",
    qrPairedConnecting: "HP tersandingkan. Menghubungkan…",
    qrPairedConnected: "HP tersandingkan dan terhubung ke {serial}.",
    qrPairedNoEndpoint: "HP tersandingkan. Hubungkan HP dengan IP:Port dari Debugging nirkabel.",
    qrPairedNotConnected: "HP tersandingkan, tetapi belum terhubung: {error}",
    qrExpired: "Kode QR kedaluwarsa. Buat kode QR baru.",
  };

  const POLL_EVERY_MS = 1000;
  // The engine's answer to a code that is not 6 digits: the code field is the one to fix.
  const CODE_REFUSAL = "Kode penyandingan harus 6 digit.";

  // What one answer of "/api/pairing/status" means for the QR dialog: whether polling goes
  // on, the text to show, and for a paired phone its connection address (or null).
  function qrStep(answer) {
    switch (answer?.state) {
      case "waiting":
        return { done: false, paired: false, text: TEXT.qrWaiting };
      case "paired":
        return {
          done: true, paired: true, text: TEXT.qrPairedConnecting,
          host: typeof answer.host === "string" ? answer.host : null,
          endpoint: typeof answer.endpoint === "string" && answer.endpoint ? answer.endpoint : null,
        };
      case "expired":
        return { done: true, paired: false, text: TEXT.qrExpired };
      default:
        return {
          done: true, paired: false,
          text: typeof answer?.message === "string" && answer.message ? answer.message : root.Ombrix.TEXT.unreadable,
        };
    }
  }

  // The host of an "IPv4:port" text ("" when there is none), so the connection field can
  // start with the phone's address after pairing: the connection port differs.
  function hostOf(endpoint) {
    const match = /^\s*(\d{1,3}(?:\.\d{1,3}){3}):\d+\s*$/.exec(String(endpoint || ""));
    return match ? match[1] : "";
  }

  // The phones of "/api/devices" in one list: the ones ADB is connected to first.
  function phonesInReach(answer) {
    const seen = new Set();
    const out = [];
    const add = (entry, connected) => {
      if (!entry || typeof entry.endpoint !== "string" || seen.has(entry.endpoint)) return;
      seen.add(entry.endpoint);
      out.push({ endpoint: entry.endpoint, label: typeof entry.label === "string" ? entry.label : "", connected });
    };
    for (const entry of Array.isArray(answer?.devices) ? answer.devices : []) add(entry, true);
    for (const entry of Array.isArray(answer?.nearby) ? answer.nearby : []) add(entry, false);
    return out;
  }

  root.OmbrixWifi = { TEXT, qrStep, hostOf, phonesInReach };

  if (!root.document) return;

  const document = root.document;
  const $ = (id) => document.getElementById(id);
  const Dialog = root.OmbrixDialog;
  const api = () => root.Ombrix.api;

  function say(element, text, values) {
    if (text) I18n.setText(element, text, values);
    else {
      element.removeAttribute("data-i18n");
      element.textContent = "";
    }
  }

  function busy(button, on) {
    button.disabled = on;
    button.setAttribute("aria-busy", String(on));
  }

  function invalid(input, on) {
    if (on) input.setAttribute("aria-invalid", "true");
    else input.removeAttribute("aria-invalid");
  }

  // ---- Connect ----

  let nearbyGeneration = 0;

  async function loadNearby() {
    const generation = ++nearbyGeneration;
    const list = $("nearbyList");
    list.replaceChildren();
    list.setAttribute("aria-busy", "true");
    say($("nearbyStatus"), TEXT.searching);
    busy($("refreshNearby"), true);
    try {
      const phones = phonesInReach(await api().get("/api/devices"));
      if (generation !== nearbyGeneration) return;
      say($("nearbyStatus"), phones.length ? "" : TEXT.noneNearby);
      for (const phone of phones) {
        const item = document.createElement("li");
        const button = document.createElement("button");
        button.type = "button";
        button.className = "nearby-phone";
        button.dataset.endpoint = phone.endpoint;
        const label = document.createElement("span");
        label.className = "nearby-label";
        label.textContent = phone.label || phone.endpoint;
        const address = document.createElement("span");
        address.className = "nearby-endpoint mono";
        address.textContent = phone.endpoint;
        const state = document.createElement("span");
        state.className = "nearby-state";
        I18n.setText(state, phone.connected ? TEXT.onAdb : TEXT.onWifi);
        button.append(label, address, state);
        button.addEventListener("click", () => {
          const field = $("connectEndpoint");
          field.value = phone.endpoint;
          invalid(field, false);
          say($("connectError"), "");
          field.focus();
        });
        item.append(button);
        list.append(item);
      }
    } catch (error) {
      if (generation === nearbyGeneration) say($("nearbyStatus"), error.text, error.values);
    } finally {
      if (generation === nearbyGeneration) {
        list.removeAttribute("aria-busy");
        busy($("refreshNearby"), false);
      }
    }
  }

  // Opens the connection dialog, optionally with a field value and a note.
  function openConnect({ value = null, info = null, opener = null } = {}) {
    pendingConnect = { value, info };
    Dialog.open($("connectDialog"), opener || $("openConnect"));
  }
  let pendingConnect = null;

  async function connectTo(endpoint) {
    const answer = await api().post("/api/connect", { endpoint });
    const serial = typeof answer.serial === "string" && answer.serial ? answer.serial : endpoint;
    root.Ombrix.connected(serial);
    return serial;
  }

  function wireConnect() {
    const dialog = $("connectDialog");
    const field = $("connectEndpoint");
    dialog.addEventListener("dialog-open", () => {
      const pending = pendingConnect || {};
      pendingConnect = null;
      if (pending.value !== null && pending.value !== undefined) field.value = pending.value;
      say($("connectInfo"), pending.info || "");
      say($("connectError"), "");
      invalid(field, false);
      busy($("connectSubmit"), false);
      loadNearby();
    });
    dialog.addEventListener("close", () => {
      nearbyGeneration += 1;
    });
    $("refreshNearby").addEventListener("click", loadNearby);
    $("connectForm").addEventListener("submit", async (event) => {
      event.preventDefault();
      const submit = $("connectSubmit");
      if (submit.disabled) return;
      busy(submit, true);
      say($("connectError"), "");
      say($("connectInfo"), TEXT.connecting);
      invalid(field, false);
      try {
        await connectTo(field.value.trim());
        say($("connectInfo"), "");
        Dialog.close(dialog);
      } catch (error) {
        say($("connectInfo"), "");
        say($("connectError"), error.text, error.values);
        invalid(field, true);
        if (dialog.open) field.focus();
      } finally {
        busy(submit, false);
      }
    });
  }

  // ---- Pair by code ----

  function wirePairCode() {
    const dialog = $("pairCodeDialog");
    const endpoint = $("pairEndpoint");
    const code = $("pairCode");
    dialog.addEventListener("dialog-open", () => {
      code.value = "";
      say($("pairError"), "");
      say($("pairStatus"), "");
      invalid(endpoint, false);
      invalid(code, false);
      busy($("pairSubmit"), false);
    });
    $("pairCodeForm").addEventListener("submit", async (event) => {
      event.preventDefault();
      const submit = $("pairSubmit");
      if (submit.disabled) return;
      busy(submit, true);
      say($("pairError"), "");
      say($("pairStatus"), TEXT.pairing);
      invalid(endpoint, false);
      invalid(code, false);
      const address = endpoint.value.trim();
      try {
        await api().post("/api/pair", { endpoint: address, code: code.value.trim() });
        code.value = "";
        say($("pairStatus"), "");
        Dialog.close(dialog);
        // The phone now trusts this PC; its connection port is another one.
        const host = hostOf(address);
        openConnect({ value: host ? host + ":" : "", info: TEXT.pairedEnterPort, opener: $("openPairCode") });
      } catch (error) {
        say($("pairStatus"), "");
        say($("pairError"), error.text, error.values);
        const codeProblem = error.text === CODE_REFUSAL;
        invalid(codeProblem ? code : endpoint, true);
        if (dialog.open) (codeProblem ? code : endpoint).focus();
      } finally {
        busy(submit, false);
      }
    });
  }

  // ---- Pair by QR ----

  const qr = { generation: 0, id: null, poll: null, tick: null, expiresAt: 0, host: "" };

  function stopQrTimers() {
    root.clearTimeout(qr.poll);
    root.clearInterval(qr.tick);
    qr.poll = null;
    qr.tick = null;
    say($("qrCountdown"), "");
  }

  // Forgets the pending pairing here and at the engine.
  function dropQr() {
    qr.generation += 1;
    stopQrTimers();
    if (qr.id) {
      const id = qr.id;
      qr.id = null;
      api().post("/api/pairing/cancel", { id }).catch(() => {});
    }
  }

  function showCountdown() {
    const seconds = Math.max(0, Math.ceil((qr.expiresAt - Date.now()) / 1000));
    say($("qrCountdown"), TEXT.qrValidFor, { seconds });
  }

  async function startQr() {
    dropQr();
    const generation = qr.generation;
    const image = $("qrImage");
    image.hidden = true;
    image.removeAttribute("src");
    $("qrRetry").hidden = true;
    $("qrConnect").hidden = true;
    $("qrFrame").setAttribute("aria-busy", "true");
    say($("qrStatus"), TEXT.qrCreating);
    try {
      const answer = await api().post("/api/pairing/start");
      if (generation !== qr.generation) {
        if (answer.id) api().post("/api/pairing/cancel", { id: answer.id }).catch(() => {});
        return;
      }
      if (typeof answer.id !== "string" || typeof answer.qr !== "string" ||
          !answer.qr.startsWith("data:image/svg+xml;base64,")) {
        throw new root.Ombrix.PageError(root.Ombrix.TEXT.unreadable);
      }
      qr.id = answer.id;
      image.src = answer.qr;
      image.hidden = false;
      qr.expiresAt = Date.now() + (Number(answer.expiresIn) || 120) * 1000;
      showCountdown();
      qr.tick = root.setInterval(showCountdown, 1000);
      say($("qrStatus"), TEXT.qrWaiting);
      qr.poll = root.setTimeout(() => pollQr(generation), POLL_EVERY_MS);
    } catch (error) {
      if (generation !== qr.generation) return;
      say($("qrStatus"), error.text, error.values);
      $("qrRetry").hidden = error.stale;
    } finally {
      if (generation === qr.generation) $("qrFrame").removeAttribute("aria-busy");
    }
  }

  async function pollQr(generation) {
    if (generation !== qr.generation || !qr.id) return;
    let answer;
    try {
      answer = await api().post("/api/pairing/status", { id: qr.id });
    } catch (error) {
      if (generation !== qr.generation) return;
      // A silent engine may come back: keep asking while the code is valid.
      if (!error.stale && error.text === root.Ombrix.TEXT.noAnswer && Date.now() < qr.expiresAt) {
        say($("qrStatus"), error.text, error.values);
        qr.poll = root.setTimeout(() => pollQr(generation), POLL_EVERY_MS);
        return;
      }
      finishQr(generation);
      say($("qrStatus"), error.text, error.values);
      $("qrRetry").hidden = error.stale;
      return;
    }
    if (generation !== qr.generation) return;
    const step = qrStep(answer);
    if (!step.done) {
      say($("qrStatus"), step.text);
      qr.poll = root.setTimeout(() => pollQr(generation), POLL_EVERY_MS);
      return;
    }
    finishQr(generation);
    say($("qrStatus"), step.text);
    if (!step.paired) {
      $("qrImage").hidden = true;
      $("qrRetry").hidden = false;
      $("qrRetry").focus();
      return;
    }
    qr.host = step.host || "";
    $("qrImage").hidden = true;
    if (!step.endpoint) {
      say($("qrStatus"), TEXT.qrPairedNoEndpoint);
      $("qrConnect").hidden = false;
      $("qrConnect").focus();
      return;
    }
    try {
      const serial = await connectTo(step.endpoint);
      if (generation !== qr.generation) return;
      say($("qrStatus"), TEXT.qrPairedConnected, { serial });
      $("qrDone").focus();
    } catch (error) {
      if (generation !== qr.generation) return;
      say($("qrStatus"), TEXT.qrPairedNotConnected, { error: error.text });
      qr.host = hostOf(step.endpoint) || qr.host;
      $("qrConnect").hidden = false;
      $("qrConnect").focus();
    }
  }

  // The engine has forgotten the pairing (paired, expired or failed): nothing to cancel.
  function finishQr(generation) {
    if (generation !== qr.generation) return;
    qr.id = null;
    stopQrTimers();
  }

  function wireQr() {
    const dialog = $("pairQrDialog");
    dialog.addEventListener("dialog-open", startQr);
    dialog.addEventListener("close", dropQr);
    $("qrRetry").addEventListener("click", () => {
      $("qrRetry").hidden = true;
      $("qrDone").focus();
      startQr();
    });
    $("qrConnect").addEventListener("click", () => {
      const host = qr.host;
      Dialog.close(dialog);
      openConnect({ value: host ? host + ":" : "", info: TEXT.pairedEnterPort, opener: $("openPairQr") });
    });
    // Leaving the page ends the pairing too.
    root.addEventListener("pagehide", dropQr);
  }

  function start() {
    wireConnect();
    wirePairCode();
    wireQr();
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})(globalThis);
