// Landing-page glue: pairing links ("#pair=ID&code=CODE&expires=SECONDS", made by the PC and
// carried by its QR code) fill the connect form. The page never connects by itself: the user
// presses Connect and then approves at the PC.
(function (root, factory) {
  const api = factory(root);
  if (typeof module === "object" && module && module.exports) module.exports = api;
  root.CorvanePortal = api;
  if (root.document && typeof root.addEventListener === "function") {
    if (root.document.readyState === "loading") root.document.addEventListener("DOMContentLoaded", () => api.start(root));
    else api.start(root);
  }
})(typeof globalThis !== "undefined" ? globalThis : this, function () {
  "use strict";

  const INVALID = "QR sudah kedaluwarsa atau tidak valid. Buat kode baru di PC.";
  const READ = "QR terbaca. Tekan Hubungkan, lalu setujui akses di PC.";
  const CONNECT_FRAGMENT = "#hubungkan";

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

  function start(window) {
    const document = window.document;
    function status(text) {
      const page = window.CorvaneViewer && window.CorvaneViewer.page;
      if (page && page.status) {
        page.status(text, false);
        return;
      }
      const line = document.getElementById("status");
      if (!line) return;
      line.textContent = text;
      line.hidden = false;
      line.classList.remove("important");
    }
    function takeFragment() {
      const fragment = window.location.hash;
      if (!fragment.startsWith("#pair=")) return;
      // The code leaves the address bar and the history before anything else happens.
      window.history.replaceState(window.history.state, "", CONNECT_FRAGMENT);
      const link = parsePairing(fragment, Math.floor(Date.now() / 1000));
      if (!link) {
        status(INVALID);
        return;
      }
      document.getElementById("computerId").value = link.id;
      document.getElementById("pairCode").value = link.code;
      status(READ);
      const card = document.getElementById("hubungkan");
      if (card && card.scrollIntoView) card.scrollIntoView({ block: "center" });
    }
    window.addEventListener("hashchange", takeFragment);
    takeFragment();
  }

  return { parsePairing, start, INVALID, READ };
});
