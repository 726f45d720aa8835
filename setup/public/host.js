// The PC tab of the site: starts and stops sharing on the bridge running on this same PC
// through its local web API. The bridge admits the site only after a link exchange: the page
// opens corvane://open?state=…, the person at the PC approves, and the poll of /web-api/link
// then hands over a site token that every later call carries.
//
// createHost() holds the logic against injected fetch, timers, clock, storage and view, so it
// runs under Node for the tests; boot() wires it to the page.
(function (root, factory) {
  const api = factory(root);
  if (typeof module === "object" && module && module.exports) module.exports = api;
  root.CorvaneHostParts = api;
  if (root.document && typeof root.addEventListener === "function") {
    if (root.document.readyState === "loading") root.document.addEventListener("DOMContentLoaded", () => api.boot(root));
    else api.boot(root);
  }
})(typeof globalThis !== "undefined" ? globalThis : this, function () {
  "use strict";

  const BRIDGE_BASE = "http://127.0.0.1:8876";
  const TOKEN_KEY = "corvane.hostToken";
  const TOKEN_PATTERN = /^[a-f0-9]{64}$/;

  const TIMING = {
    pollEvery: 1000,
    linkFor: 120000,
    linkRequest: 4000,
    state: 4000,
    action: 15000,
    refreshEvery: 2000,
  };

  const TEXT = {
    idle: "Jalankan Corvane di PC ini, lalu klik Buka Corvane untuk menghubungkan situs ini dengan penghubung lokal.",
    linking: "Izinkan browser membuka Corvane dan mengakses penghubung lokal. Setujui permintaan situs di jendela Windows.",
    refused: "Akses situs belum disetujui. Klik Buka Corvane untuk mencoba lagi.",
    timedOut: "Penghubung belum tersambung. Jalankan EXE terbaru dan izinkan akses penghubung lokal pada browser.",
    disconnected: "Penghubung terputus. Klik Buka Corvane untuk menjalankan kembali.",
    failed: "Permintaan gagal",
  };

  const STOPPED = { active: false, state: "stopped" };

  // 32 random bytes as 64 lower-case hexadecimal characters.
  function randomState(fill) {
    const bytes = new Uint8Array(32);
    fill(bytes);
    return Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
  }

  // env: fetch, setTimeout, clearTimeout, setInterval, clearInterval, now(), storage (session
  // storage or null), randomBytes(array), navigate(url), base, AbortController (optional),
  // view {render(sharing), message(text, isError)}, ui {showTab(), tabShown(), linked(on),
  // hint(text), linkEnabled(on), actionsEnabled(on)}.
  function createHost(env) {
    const base = env.base || BRIDGE_BASE;
    let token = readToken();
    let generation = 0;
    let linking = false;
    let checking = false;
    let busy = false;
    let refreshing = false;
    let hintText = "";
    let refreshTimer = null;

    function readToken() {
      try {
        const stored = env.storage && env.storage.getItem(TOKEN_KEY);
        return typeof stored === "string" && TOKEN_PATTERN.test(stored) ? stored : "";
      } catch {
        return "";
      }
    }
    function keepToken(value) {
      token = value;
      try { env.storage && env.storage.setItem(TOKEN_KEY, value); } catch { /* the tab keeps it in memory */ }
    }
    function dropToken() {
      token = "";
      try { env.storage && env.storage.removeItem(TOKEN_KEY); } catch { /* nothing stored */ }
    }

    function hint(text) {
      hintText = text;
      env.ui.hint(text);
    }
    function showControls() {
      env.ui.linked(token !== "");
      env.ui.linkEnabled(!linking);
      env.ui.actionsEnabled(token !== "" && !busy);
    }

    // The bridge stopped answering, or refused this token: the tab goes back to unlinked,
    // unless a newer token has been linked meanwhile.
    function forget(used, text) {
      if (used === "" || token !== used) return;
      dropToken();
      env.view.render(STOPPED);
      if (text) hint(text);
      else if (!linking) hint(TEXT.idle);
      showControls();
    }

    // A request that fails after `limit` ms; the abort also ends the connection where fetch
    // supports it.
    function timedFetch(url, options, limit) {
      const controller = env.AbortController ? new env.AbortController() : null;
      if (controller) options.signal = controller.signal;
      let timer = null;
      const expired = new Promise((_, reject) => {
        timer = env.setTimeout(() => {
          if (controller) controller.abort();
          reject(new Error("timeout"));
        }, limit);
      });
      let fetched;
      try {
        fetched = Promise.resolve(env.fetch(url, options));
      } catch (error) {
        fetched = Promise.reject(error);
      }
      return Promise.race([fetched, expired])
        .finally(() => env.clearTimeout(timer));
    }

    // A call with the site token. Fails with the text to show.
    async function call(method, path, body, limit) {
      const used = token;
      const options = {
        method,
        headers: { "X-Corvane-Host": used, "Content-Type": "application/json" },
        credentials: "omit",
        cache: "no-store",
        mode: "cors",
      };
      if (body !== undefined) options.body = JSON.stringify(body);
      let response;
      let data;
      try {
        response = await timedFetch(base + "/web-api/" + path, options, limit);
        data = await response.json();
      } catch {
        forget(used, TEXT.disconnected);
        throw new Error(TEXT.disconnected);
      }
      const error = data && typeof data.error === "string" && data.error !== "" ? data.error : TEXT.failed;
      if (response.status === 401 || response.status === 403) {
        forget(used, "");
        throw new Error(error);
      }
      if (response.status < 200 || response.status > 299) throw new Error(error);
      if (!data || typeof data !== "object") {
        forget(used, TEXT.disconnected);
        throw new Error(TEXT.disconnected);
      }
      return data;
    }

    function show(data) {
      if (data && data.sharing && typeof data.sharing === "object") env.view.render(data.sharing);
    }

    async function refresh() {
      if (!token || !env.ui.tabShown() || busy || refreshing || checking) return;
      refreshing = true;
      try {
        show(await call("GET", "state", undefined, TIMING.state));
      } catch (error) {
        env.view.message(error.message, true);
      } finally {
        refreshing = false;
      }
    }

    async function act(path, body) {
      if (!token || busy) return;
      busy = true;
      showControls();
      try {
        show(await call("POST", path, body, TIMING.action));
      } catch (error) {
        env.view.message(error.message, true);
      } finally {
        busy = false;
        showControls();
      }
    }

    function endAttempt(text) {
      linking = false;
      generation += 1;
      if (text) hint(text);
      showControls();
    }

    function attempt() {
      generation += 1;
      const mine = generation;
      linking = true;
      const state = randomState(env.randomBytes);
      showControls();
      hint(TEXT.linking);
      env.ui.linked(false);
      const current = () => mine === generation && linking;
      const deadline = env.setTimeout(() => {
        if (current()) endAttempt(TEXT.timedOut);
      }, TIMING.linkFor);

      async function poll() {
        if (!current()) return;
        let response = null;
        let data = null;
        try {
          response = await timedFetch(base + "/web-api/link?state=" + state,
            { method: "GET", credentials: "omit", cache: "no-store", mode: "cors" }, TIMING.linkRequest);
          data = await response.json();
        } catch {
          // Not running yet, or not approved yet: keep asking.
        }
        if (!current()) return;
        if (response && response.status === 200 && data && typeof data.token === "string" && TOKEN_PATTERN.test(data.token)) {
          env.clearTimeout(deadline);
          keepToken(data.token);
          linking = false;
          generation += 1;
          hint("");
          showControls();
          refresh();
          return;
        }
        if (response && response.status === 403) {
          env.clearTimeout(deadline);
          endAttempt(TEXT.refused);
          return;
        }
        env.setTimeout(poll, TIMING.pollEvery);
      }

      env.navigate("corvane://open?state=" + state);
      env.setTimeout(poll, TIMING.pollEvery);
    }

    async function link() {
      if (linking) return;
      checking = true;
      try {
        env.ui.showTab();
        if (token) {
          const used = token;
          try {
            show(await call("GET", "state", undefined, TIMING.state));
            hint("");
            showControls();
            return;
          } catch {
            forget(used, "");
          }
        }
      } finally {
        checking = false;
      }
      if (linking) return;
      attempt();
    }

    // The PC tab was shown or left.
    function entered() {
      refresh();
    }
    function left() {
      if (!linking) return;
      endAttempt(TEXT.idle);
    }

    function start() {
      hint(token ? "" : TEXT.idle);
      showControls();
      if (env.setInterval) refreshTimer = env.setInterval(refresh, TIMING.refreshEvery);
    }
    function close() {
      if (refreshTimer !== null) env.clearInterval(refreshTimer);
      refreshTimer = null;
      generation += 1;
      linking = false;
    }

    return {
      link,
      start: () => act("start", { mode: "auto" }),
      stop: () => act("stop", {}),
      refresh,
      entered,
      left,
      begin: start,
      // GET calls of the share card (the pairing QR).
      api: (path) => call("GET", path, undefined, TIMING.action),
      close,
      state() {
        return { linked: token !== "", linking, busy, refreshing, generation, hint: hintText };
      },
    };
  }

  // Wires the PC tab's elements; the tabs themselves belong to portal.js, which reports
  // showing and leaving the tab through CorvaneHost.entered()/left().
  function boot(window) {
    const document = window.document;
    const panel = document.getElementById("panelShare");
    const linkButton = document.getElementById("hostLink");
    const hintLine = document.getElementById("hostHint");
    if (!panel || !linkButton || !hintLine || boot.started) return null;
    boot.started = true;
    const startButton = panel.querySelector('[data-share="start"]');
    const stopButton = panel.querySelector('[data-share="stop"]');
    const shareUI = window.CorvaneShareUI;
    let core = null;
    // share-ui asks for the pairing QR through the same calls, with the same token rules.
    const view = shareUI
      ? shareUI.create({ api: (path) => core.api(path), document })
      : { render() {}, message() {} };
    let session = null;
    try { session = window.sessionStorage; } catch { session = null; }

    core = createHost({
      fetch: (url, options) => window.fetch(url, options),
      setTimeout: (action, ms) => window.setTimeout(action, ms),
      clearTimeout: (handle) => window.clearTimeout(handle),
      setInterval: (action, ms) => window.setInterval(action, ms),
      clearInterval: (handle) => window.clearInterval(handle),
      now: () => Date.now(),
      storage: session,
      randomBytes: (bytes) => window.crypto.getRandomValues(bytes),
      navigate: (url) => window.location.assign(url),
      base: typeof window.CORVANE_BRIDGE_BASE === "string" && window.CORVANE_BRIDGE_BASE ? window.CORVANE_BRIDGE_BASE : BRIDGE_BASE,
      AbortController: window.AbortController,
      view,
      ui: {
        showTab() {
          const portal = window.CorvanePortal;
          if (portal && typeof portal.selectTab === "function") portal.selectTab("share");
        },
        tabShown: () => !panel.hidden,
        linked(on) {
          panel.setAttribute("data-linked", String(on));
          linkButton.hidden = on;
        },
        hint(text) {
          hintLine.textContent = text;
          hintLine.hidden = text === "";
        },
        linkEnabled(on) { linkButton.disabled = !on; },
        actionsEnabled(on) {
          if (startButton) startButton.disabled = !on;
          if (stopButton) stopButton.disabled = !on;
        },
      },
    });

    linkButton.addEventListener("click", () => core.link());
    if (startButton) startButton.addEventListener("click", () => core.start());
    if (stopButton) stopButton.addEventListener("click", () => core.stop());
    window.addEventListener("focus", () => core.refresh());
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "visible") core.refresh();
    });
    view.render(STOPPED);
    core.begin();

    window.CorvaneHost = {
      link: () => core.link(),
      start: () => core.start(),
      stop: () => core.stop(),
      refresh: () => core.refresh(),
      state: () => core.state(),
      entered() {
        if (typeof window.stopCorvaneQR === "function") window.stopCorvaneQR();
        core.entered();
      },
      left: () => core.left(),
    };
    return window.CorvaneHost;
  }

  return { createHost, boot, randomState, TEXT, TIMING, TOKEN_KEY, BRIDGE_BASE };
});
