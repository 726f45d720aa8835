// The Ombrix page: the engine's API with the page's session token, the header (language,
// settings), the connected phone with its state and battery, and the app grid with its
// icons. The pairing and connection dialogs live in wifi.js and use the API from here.
(function (root) {
  "use strict";

  const I18n = root.OmbrixI18n;

  const TEXT = {
    noAnswer: "Ombrix tidak menjawab. Pastikan jendela Ombrix masih terbuka.",
    unreadable: "Jawaban Ombrix tidak terbaca.",
    httpFailed: "Permintaan gagal (HTTP {status}).",
    noPhone: "Belum ada HP terhubung.",
    online: "Online",
    offline: "Offline — periksa Wi-Fi HP dan Debugging nirkabel.",
    checking: "Memeriksa…",
    batteryLevel: "{level}%",
    batteryCharging: "{level}%, mengisi daya",
    unknown: "Tidak diketahui",
    connectedTo: "Terhubung ke {serial}.",
    appsNeedPhone: "Hubungkan HP untuk melihat aplikasinya.",
    appsLoading: "Memuat daftar aplikasi…",
    appsCount: "{count} aplikasi",
    appsShown: "{shown} dari {count} aplikasi",
    appsNoMatch: "Tidak ada aplikasi yang cocok.",
    iconsFailed: "Ikon belum dapat dimuat: {error}",
    sessionLimit: "Ombrix membuka paling banyak {count} jendela aplikasi atau cermin sekaligus.",
    version: "Ombrix {version}",
    adbReady: "Siap",
    adbMissing: "Belum ditemukan",
  };

  const ICON_BATCH = 24;
  const STATE_EVERY_MS = 10000;
  const BATTERY_EVERY_MS = 30000;

  // A failure to show: an Indonesian text (translated when shown) with its values.
  class PageError extends Error {
    constructor(text, values, stale = false) {
      super(I18n.translate(text, "id", values));
      this.text = text;
      this.values = values || null;
      this.stale = stale;
    }
  }

  // What one answer of the engine means. 2xx: its JSON. 403 with a JSON error: the page's
  // token is stale (the engine was restarted). Other refusals: the engine's own text, from
  // its JSON error (400, 409) or its plain text (403 for a refused host or website).
  function interpretAnswer(status, body) {
    let parsed = null;
    try {
      parsed = JSON.parse(body);
    } catch {
      parsed = null;
    }
    const jsonError = parsed && typeof parsed === "object" && typeof parsed.error === "string" ? parsed.error : null;
    if (status >= 200 && status < 300) {
      if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) return { ok: true, data: parsed };
      return { ok: false, stale: false, text: TEXT.unreadable, values: null };
    }
    if (status === 403 && jsonError !== null) return { ok: false, stale: true, text: jsonError, values: null };
    if (jsonError) return { ok: false, stale: false, text: jsonError, values: null };
    const plain = typeof body === "string" ? body.trim() : "";
    if (status === 403 && plain && plain.length <= 300 && !plain.startsWith("<")) {
      return { ok: false, stale: false, text: plain, values: null };
    }
    return { ok: false, stale: false, text: TEXT.httpFailed, values: { status } };
  }

  // Lists cut into pieces of at most `size`, in order.
  function batches(list, size = ICON_BATCH) {
    const out = [];
    for (let at = 0; at < list.length; at += size) out.push(list.slice(at, at + size));
    return out;
  }

  // Whether an app matches what was typed into the search field: every word of the query
  // appears in its label or its package, without regard to case.
  function appMatches(app, query) {
    const words = String(query || "").toLocaleLowerCase().split(/\s+/).filter(Boolean);
    const haystack = `${app.label} ${app.package}`.toLocaleLowerCase();
    return words.every((word) => haystack.includes(word));
  }

  // The battery line: [text, values].
  function batteryView(answer) {
    if (!answer || typeof answer.level !== "number") return [TEXT.unknown, null];
    return [answer.charging ? TEXT.batteryCharging : TEXT.batteryLevel, { level: answer.level }];
  }

  // Only images the engine made from the phone's PNG icons are shown.
  function iconURL(value) {
    return typeof value === "string" && value.startsWith("data:image/png;base64,") ? value : null;
  }

  // The engine's API with the session token. A stale token calls onStale once and stops
  // every later call before it leaves the page.
  function createApi({ token, fetch, onStale }) {
    let stale = null;
    async function call(method, path, body) {
      if (stale) throw stale;
      const headers = { "X-Session": token };
      if (body !== undefined) headers["Content-Type"] = "application/json";
      let response;
      try {
        response = await fetch(path, {
          method, headers, cache: "no-store", body: body === undefined ? undefined : JSON.stringify(body),
        });
      } catch {
        throw new PageError(TEXT.noAnswer);
      }
      let text = "";
      try {
        text = await response.text();
      } catch {
        throw new PageError(TEXT.noAnswer);
      }
      const answer = interpretAnswer(response.status, text);
      if (answer.ok) return answer.data;
      const error = new PageError(answer.text, answer.values, answer.stale);
      if (answer.stale && !stale) {
        stale = error;
        onStale?.(error);
      }
      throw error;
    }
    return {
      get: (path) => call("GET", path),
      post: (path, body = {}) => call("POST", path, body),
      get stale() {
        return Boolean(stale);
      },
    };
  }

  root.Ombrix = { TEXT, PageError, interpretAnswer, batches, appMatches, batteryView, iconURL, createApi };

  if (!root.document) return;

  // ---- The page ----

  const document = root.document;
  const $ = (id) => document.getElementById(id);
  const page = {
    serial: "",
    online: null,
    maxSessions: 5,
    version: "",
    adbFound: true,
    apps: [],
    appsGeneration: 0,
    stateGeneration: 0,
    timers: [],
  };

  const token = document.querySelector('meta[name="ombrix-session"]')?.content || "";
  const api = createApi({ token, fetch: root.fetch.bind(root), onStale: showStale });

  // The page-wide notice: a stale session (with the reload button, and everything stops)
  // or an engine that does not answer (cleared by the next answer).
  let noticeKind = null;
  function showNotice(error, kind) {
    noticeKind = kind;
    I18n.setText($("noticeText"), error.text, error.values);
    $("reloadPage").hidden = kind !== "stale";
    $("dismissNotice").hidden = kind === "stale";
    $("notice").hidden = false;
  }
  function clearNotice(kind) {
    if (noticeKind !== kind) return;
    noticeKind = null;
    $("notice").hidden = true;
  }
  // Nothing the page asks can work any more: the controls that would ask are switched off
  // until the reload.
  function showStale(error) {
    for (const timer of page.timers) root.clearInterval(timer);
    page.timers = [];
    for (const control of document.querySelectorAll("main button, main input")) {
      if (control.id !== "reloadPage") control.disabled = true;
    }
    showNotice(error, "stale");
    $("reloadPage").focus();
  }

  // A failure of a background refresh: a silent engine gets the page notice; anything else
  // (a stale session too, which also has its notice) is shown where it belongs.
  function background(error, where) {
    if (!error.stale && error.text === TEXT.noAnswer) {
      showNotice(error, "silent");
      return;
    }
    if (where) I18n.setText(where, error.text, error.values);
  }

  // ---- Language and settings ----

  function showLanguage(language) {
    for (const button of document.querySelectorAll("[data-language]")) {
      button.setAttribute("aria-pressed", String(button.dataset.language === language));
    }
    for (const radio of document.querySelectorAll('input[name="language"]')) radio.checked = radio.value === language;
  }

  function showSettings() {
    $("settingsMaxSessions").textContent = String(page.maxSessions);
    I18n.setText($("settingsLimitNote"), TEXT.sessionLimit, { count: page.maxSessions });
    $("settingsVersion").textContent = page.version || "—";
    I18n.setText($("settingsAdb"), page.adbFound ? TEXT.adbReady : TEXT.adbMissing);
  }

  // ---- Phone state and battery ----

  function showPhone() {
    const connected = Boolean(page.serial);
    $("phoneEmpty").hidden = connected;
    $("phoneDetails").hidden = !connected;
    $("phoneSerial").textContent = page.serial;
    const online = $("phoneOnline");
    if (page.online === null) I18n.setText(online, TEXT.checking);
    else I18n.setText(online, page.online ? TEXT.online : TEXT.offline);
    online.dataset.online = String(page.online);
    if (!connected) $("phoneMessage").hidden = true;
    $("adbMissing").hidden = page.adbFound;
    $("refreshApps").disabled = !connected || api.stale;
    if (page.version) I18n.setText($("footerVersion"), TEXT.version, { version: page.version });
  }

  async function refreshState() {
    // A connection made while this answer was under way is newer than the answer.
    const asked = ++page.stateGeneration;
    try {
      const state = await api.get("/api/state");
      clearNotice("silent");
      if (asked !== page.stateGeneration) return;
      page.online = Boolean(state.online);
      page.maxSessions = Number.isInteger(state.maxSessions) ? state.maxSessions : page.maxSessions;
      page.version = typeof state.version === "string" ? state.version : page.version;
      page.adbFound = state.adb_found !== false;
      const serial = typeof state.serial === "string" ? state.serial : "";
      const changed = serial !== page.serial;
      page.serial = serial;
      showPhone();
      showSettings();
      if (changed) phoneChanged();
    } catch (error) {
      background(error, null);
    }
  }

  async function refreshBattery() {
    if (!page.serial) return;
    const serial = page.serial;
    try {
      const answer = await api.get("/api/battery");
      if (serial !== page.serial || answer.serial !== serial) return;
      const [text, values] = batteryView(answer);
      I18n.setText($("phoneBattery"), text, values);
    } catch (error) {
      background(error, null);
    }
  }

  function phoneChanged() {
    I18n.setText($("phoneBattery"), TEXT.checking);
    if (page.serial) {
      refreshBattery();
      loadApps();
    } else {
      page.appsGeneration += 1;
      page.apps = [];
      renderApps();
    }
  }

  // ---- Apps ----

  function appsStatus(text, values) {
    I18n.setText($("appsStatus"), text, values);
  }

  function renderApps() {
    const grid = $("appGrid");
    grid.replaceChildren();
    if (!page.serial) {
      appsStatus(TEXT.appsNeedPhone);
      return;
    }
    for (const app of page.apps) {
      const tile = document.createElement("li");
      tile.className = "app-tile";
      tile.dataset.package = app.package;
      const icon = document.createElement("span");
      icon.className = "app-icon";
      const initial = document.createElement("span");
      initial.className = "app-initial";
      initial.setAttribute("aria-hidden", "true");
      initial.textContent = (app.label.trim()[0] || "?").toLocaleUpperCase();
      const image = document.createElement("img");
      image.alt = "";
      image.width = 48;
      image.height = 48;
      image.hidden = true;
      icon.append(initial, image);
      const label = document.createElement("span");
      label.className = "app-label";
      label.textContent = app.label;
      const name = document.createElement("span");
      name.className = "app-package";
      name.textContent = app.package;
      tile.append(icon, label, name);
      grid.append(tile);
    }
    filterApps();
  }

  function filterApps() {
    if (!page.serial || !page.apps.length) return;
    const query = $("appFilter").value;
    let shown = 0;
    for (const tile of $("appGrid").children) {
      const app = page.apps.find((entry) => entry.package === tile.dataset.package);
      tile.hidden = !appMatches(app, query);
      if (!tile.hidden) shown += 1;
    }
    if (!shown) appsStatus(TEXT.appsNoMatch);
    else if (shown < page.apps.length) appsStatus(TEXT.appsShown, { shown, count: page.apps.length });
    else appsStatus(TEXT.appsCount, { count: page.apps.length });
  }

  async function loadApps() {
    const generation = ++page.appsGeneration;
    page.apps = [];
    $("appGrid").replaceChildren();
    $("iconNote").hidden = true;
    appsStatus(TEXT.appsLoading);
    $("appGrid").setAttribute("aria-busy", "true");
    try {
      const answer = await api.get("/api/apps");
      if (generation !== page.appsGeneration) return;
      page.apps = Array.isArray(answer.apps)
        ? answer.apps.filter((app) => app && typeof app.label === "string" && typeof app.package === "string")
        : [];
      renderApps();
      await loadIcons(generation);
    } catch (error) {
      if (generation === page.appsGeneration) background(error, $("appsStatus"));
    } finally {
      if (generation === page.appsGeneration) $("appGrid").removeAttribute("aria-busy");
    }
  }

  async function loadIcons(generation) {
    for (const batch of batches(page.apps.map((app) => app.package))) {
      let answer;
      try {
        answer = await api.post("/api/icons", { packages: batch });
      } catch (error) {
        if (generation !== page.appsGeneration || error.stale) return;
        I18n.setText($("iconNote"), TEXT.iconsFailed, { error: error.text });
        $("iconNote").hidden = false;
        return;
      }
      if (generation !== page.appsGeneration) return;
      const icons = answer.icons && typeof answer.icons === "object" ? answer.icons : {};
      for (const tile of $("appGrid").children) {
        const url = iconURL(icons[tile.dataset.package]);
        if (!url) continue;
        const image = tile.querySelector("img");
        image.addEventListener("load", () => {
          image.hidden = false;
          tile.querySelector(".app-initial").hidden = true;
        }, { once: true });
        image.src = url;
      }
    }
  }

  // ---- Start ----

  // For wifi.js: the phone the engine connected.
  function connected(serial) {
    page.stateGeneration += 1;
    page.serial = serial;
    page.online = true;
    showPhone();
    I18n.setText($("phoneMessage"), TEXT.connectedTo, { serial });
    $("phoneMessage").hidden = false;
    phoneChanged();
    refreshState();
  }

  function start() {
    I18n.apply();
    showLanguage(I18n.language);
    I18n.onChange(showLanguage);
    root.OmbrixDialog.init(document);
    for (const button of document.querySelectorAll("[data-language]")) {
      button.addEventListener("click", () => I18n.setLanguage(button.dataset.language));
    }
    for (const radio of document.querySelectorAll('input[name="language"]')) {
      radio.addEventListener("change", () => radio.checked && I18n.setLanguage(radio.value));
    }
    $("settingsDialog").addEventListener("dialog-open", () => {
      showSettings();
      refreshState();
    });
    $("reloadPage").addEventListener("click", () => root.location.reload());
    $("dismissNotice").addEventListener("click", () => {
      noticeKind = null;
      $("notice").hidden = true;
    });
    $("appFilter").addEventListener("input", filterApps);
    $("refreshApps").addEventListener("click", () => page.serial && loadApps());
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "visible" && !api.stale) refreshState();
    });

    showPhone();
    renderApps();
    refreshState();
    page.timers.push(root.setInterval(refreshState, STATE_EVERY_MS));
    page.timers.push(root.setInterval(refreshBattery, BATTERY_EVERY_MS));
  }

  Object.assign(root.Ombrix, { api, page, connected, showNotice });
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})(globalThis);
