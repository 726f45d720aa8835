// Landing-page glue: pairing links ("#pair=ID&code=CODE&expires=SECONDS", made by the PC and
// carried by its QR code) fill the connect form; the connection card's two tabs and the
// fragments that pick them; the download sizes and the service notice; the privacy dialog; and
// what changes inside the Android app. The page never connects by itself: the user presses
// Connect and then approves at the PC.
(function (root, factory) {
  const api = factory(root);
  if (typeof module === "object" && module && module.exports) module.exports = api;
  root.CorvanePortal = api;
  if (root.document && typeof root.addEventListener === "function") {
    if (root.document.readyState === "loading") root.document.addEventListener("DOMContentLoaded", () => api.start(root));
    else api.start(root);
  }
})(typeof globalThis !== "undefined" ? globalThis : this, function (root) {
  "use strict";

  const INVALID = "QR sudah kedaluwarsa atau tidak valid. Buat kode baru di PC.";
  const READ = "QR terbaca. Tekan Hubungkan, lalu setujui akses di PC.";
  const SERVICE_OFF = "Layanan belum diaktifkan oleh pengelola. Unduhan dan panduan tetap tersedia.";
  const CONNECT_FRAGMENT = "#hubungkan";
  const SHARE_FRAGMENT = "#berbagi";
  const TAB_FRAGMENTS = {
    "#hubungkan": "connect",
    "#mobile-setup": "connect",
    "#berbagi": "share",
    "#desktop-setup": "share",
  };
  const DOWNLOAD_PREFIX = { windows: "Windows 10/11 · 64-bit · ", android: "Android 8+ · " };
  const FOCUS_DELAY = 250;
  const MB = 1048576;

  // {id, code, expires} from a "#pair=…" fragment, or null when it is not a valid, unexpired link.
  function parsePairing(fragment, nowSeconds) {
    if (typeof fragment !== "string" || !fragment.startsWith("#pair=")) return null;
    const params = new URLSearchParams(fragment.slice(1));
    const names = [...params.keys()];
    if (names.length !== 3) return null;
    for (const name of ["pair", "code", "expires"]) {
      if (params.getAll(name).length !== 1) return null;
    }
    const id = params.get("pair");
    const code = params.get("code");
    const expires = params.get("expires");
    if (!/^[A-F0-9]{12}$/.test(id) || !/^[0-9]{8}$/.test(code) || !/^[0-9]{10}$/.test(expires)) return null;
    if (Number(expires) <= nowSeconds) return null;
    return { id, code, expires: Number(expires) };
  }

  // A download's size as the page shows it: MB with at most one decimal (comma) from 1 MB on,
  // else whole KB rounded up. Null for anything that is not a usable byte count.
  function formatSize(bytes) {
    if (!Number.isSafeInteger(bytes) || bytes < 0) return null;
    if (bytes >= MB) {
      const tenths = Math.round((bytes / MB) * 10);
      const whole = Math.floor(tenths / 10);
      const decimal = tenths % 10;
      return (decimal === 0 ? String(whole) : `${whole},${decimal}`) + " MB";
    }
    return Math.ceil(bytes / 1024) + " KB";
  }

  function sizeCaption(kind, bytes) {
    const size = formatSize(bytes);
    return size === null || !(kind in DOWNLOAD_PREFIX) ? null : DOWNLOAD_PREFIX[kind] + size;
  }

  // The tab a key on a tab moves to, or null for keys the tabs do not take.
  function tabForKey(key, current) {
    switch (key) {
      case "Home": return "connect";
      case "End": return "share";
      case "ArrowLeft":
      case "ArrowRight":
      case "Left":
      case "Right":
        return current === "connect" ? "share" : "connect";
      default: return null;
    }
  }

  let page = null;

  function start(window) {
    if (!page && window.document) page = createPage(window);
    return page;
  }

  // Wires one page; start() keeps the page's own, tests make their own.
  function createPage(window) {
    const document = window.document;
    const byId = (id) => document.getElementById(id);
    const nowSeconds = () => Math.floor(Date.now() / 1000);
    const tabs = { connect: byId("tabConnect"), share: byId("tabShare") };
    const panels = { connect: byId("panelConnect"), share: byId("panelShare") };
    let current = null;
    let serviceReady = true;

    function status(text) {
      const viewer = window.CorvaneViewer && window.CorvaneViewer.page;
      if (viewer && viewer.status) {
        viewer.status(text, false);
        return;
      }
      const line = byId("status");
      if (!line) return;
      line.textContent = text;
      line.hidden = false;
      line.classList.remove("important");
    }

    function replaceFragment(fragment) {
      try {
        window.history.replaceState(window.history.state, "", fragment);
      } catch {
        // A page without history (a sandboxed frame) keeps its address.
      }
    }

    function scrollToCard() {
      const card = byId("hubungkan");
      if (card && card.scrollIntoView) card.scrollIntoView({ block: "center", behavior: "smooth" });
    }

    // ---- Tabs ---------------------------------------------------------------------------
    function selectTab(name, options = {}) {
      if (!tabs[name] || !panels[name]) return;
      const previous = current;
      current = name;
      for (const key of Object.keys(tabs)) {
        const selected = key === name;
        tabs[key].setAttribute("aria-selected", String(selected));
        tabs[key].tabIndex = selected ? 0 : -1;
        panels[key].hidden = !selected;
      }
      const gear = byId("settingsButton");
      if (gear) gear.hidden = name === "share";
      if (options.write) replaceFragment(name === "share" ? SHARE_FRAGMENT : CONNECT_FRAGMENT);
      if (options.focus) tabs[name].focus();
      if (previous === name) return;
      const host = window.CorvaneHost;
      if (!host) return;
      if (previous === "share" && typeof host.left === "function") host.left();
      if (name === "share" && typeof host.entered === "function") host.entered();
    }

    function listenTabs() {
      for (const [name, tab] of Object.entries(tabs)) {
        if (!tab) continue;
        tab.addEventListener("click", () => selectTab(name, { write: true }));
        tab.addEventListener("keydown", (event) => {
          const target = tabForKey(event.key, name);
          if (!target) return;
          event.preventDefault();
          selectTab(target, { write: true, focus: true });
        });
      }
    }

    // ---- Pairing links --------------------------------------------------------------------
    // Takes a parsed link (or a "#pair=…" fragment) and does what opening it does: the address
    // loses the code, the form gets ID and code, and the user is told to press Connect.
    function fillPairing(link) {
      const parsed = typeof link === "string" ? parsePairing(link, nowSeconds()) : link;
      replaceFragment(CONNECT_FRAGMENT);
      selectTab("connect");
      const valid = parsed && typeof parsed === "object" && /^[A-F0-9]{12}$/.test(parsed.id) &&
        /^[0-9]{8}$/.test(parsed.code) && !(Number(parsed.expires) <= nowSeconds());
      if (!valid) {
        status(INVALID);
        return false;
      }
      const id = byId("computerId");
      const code = byId("pairCode");
      if (id) id.value = parsed.id;
      if (code) code.value = parsed.code;
      status(READ);
      scrollToCard();
      return true;
    }

    function followFragment() {
      const fragment = window.location.hash;
      if (fragment.startsWith("#pair=")) {
        fillPairing(fragment);
        return;
      }
      const tab = TAB_FRAGMENTS[fragment];
      if (tab) selectTab(tab);
    }

    // Links to the connect form put the cursor into the ID field once the jump has happened.
    function listenLinks() {
      document.addEventListener("click", (event) => {
        const target = event.target && event.target.closest ? event.target.closest("a[href]") : null;
        if (!target) return;
        if (target.hasAttribute("data-privacy")) {
          event.preventDefault();
          openPrivacy();
          return;
        }
        if (target.getAttribute("href") === CONNECT_FRAGMENT) {
          selectTab("connect");
          window.setTimeout(() => {
            const id = byId("computerId");
            if (id) id.focus();
          }, FOCUS_DELAY);
        }
      });
    }

    function openPrivacy() {
      const dialog = byId("privacyDialog");
      if (!dialog || dialog.open) return;
      if (typeof dialog.showModal === "function") dialog.showModal();
      else dialog.setAttribute("open", "");
    }

    function listenPrivacy() {
      const dialog = byId("privacyDialog");
      if (!dialog) return;
      for (const button of dialog.querySelectorAll("[data-close]")) {
        button.addEventListener("click", () => dialog.close());
      }
      dialog.addEventListener("click", (event) => {
        if (event.target === dialog) dialog.close();
      });
    }

    // ---- Downloads and service state --------------------------------------------------------
    async function readJSON(path) {
      const response = await window.fetch(path, { cache: "no-store", credentials: "same-origin" });
      if (!response.ok) throw new Error(`${path}: ${response.status}`);
      return response.json();
    }

    function showSize(kind, info) {
      const line = byId(kind + "Size");
      const caption = info && typeof info === "object" ? sizeCaption(kind, info.sizeBytes) : null;
      if (!line || caption === null) return;
      line.textContent = caption;
      line.hidden = false;
    }

    async function loadDownloads() {
      try {
        const list = await readJSON("/downloads.json");
        if (!list || typeof list !== "object") return;
        showSize("windows", list.windows);
        showSize("android", list.android);
      } catch {
        // Sizes are a courtesy; the links work without them.
      }
    }

    function serviceOff() {
      serviceReady = false;
      const notice = byId("serviceNotice");
      if (notice) {
        notice.textContent = SERVICE_OFF;
        notice.hidden = false;
      }
      const connect = byId("connectButton");
      if (connect) connect.disabled = true;
    }

    async function loadHealth() {
      try {
        const health = await readJSON("/health");
        if (health && health.ready === false) serviceOff();
      } catch {
        // Unknown state: leave Connect as it is; the relay answers for itself.
      }
    }

    // The relay cannot take sessions: Connect stays off even if something enables it again.
    function guardConnect() {
      document.addEventListener("submit", (event) => {
        if (serviceReady || event.target !== byId("connectForm")) return;
        event.preventDefault();
        event.stopImmediatePropagation();
        const connect = byId("connectButton");
        if (connect) connect.disabled = true;
      }, true);
    }

    // ---- Platform and app -------------------------------------------------------------------
    function inApp() {
      const host = window.CorvaneKeyboard;
      return Boolean(host && typeof host.show === "function");
    }

    function adaptToPlatform() {
      const open = byId("openCorvane");
      const platform = window.navigator && typeof window.navigator.platform === "string" ? window.navigator.platform : "";
      if (inApp()) {
        for (const id of ["downloads", "downloadNote", "openCorvane"]) {
          const element = byId(id);
          if (element) element.hidden = true;
        }
        for (const element of document.querySelectorAll("[data-app-hidden]")) element.hidden = true;
        const notice = byId("appNotice");
        if (notice) notice.hidden = false;
        return;
      }
      if (open) {
        open.hidden = !platform.startsWith("Win");
        open.addEventListener("click", (event) => {
          event.preventDefault();
          const host = window.CorvaneHost;
          if (host && typeof host.link === "function") host.link();
          scrollToCard();
        });
      }
    }

    const self = {
      selectTab: (name, options) => selectTab(name, options),
      fillPairing,
      get tab() { return current; },
      get serviceReady() { return serviceReady; },
      loaded: null,
    };

    listenTabs();
    listenLinks();
    listenPrivacy();
    guardConnect();
    adaptToPlatform();
    selectTab("connect");
    window.addEventListener("hashchange", followFragment);
    followFragment();
    self.loaded = Promise.all([loadDownloads(), loadHealth()]);
    return self;
  }

  return {
    parsePairing, formatSize, sizeCaption, tabForKey, start, createPage, INVALID, READ, SERVICE_OFF,
    fillPairing(link) { return page ? page.fillPairing(link) : false; },
    selectTab(name, options) { if (page) page.selectTab(name, options); },
    get page() { return page; },
  };
});
