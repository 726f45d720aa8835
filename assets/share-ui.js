// The sharing view: shared by the bridge's local control page and the public site's PC tab.
// Both pages mark the parts of their share card with data-share attributes; each brings its own
// api(path) that returns a promise of the bridge's parsed answer.
(function (global) {
  "use strict";

  var STATE_TEXTS = {
    connecting: "Menghubungkan ke Corvane…",
    waiting: "Gunakan QR atau masukkan ID dan kode di HP. Akses tetap memerlukan persetujuan di PC. Kode berlaku lima menit.",
    approval: "Setujui permintaan pada jendela Windows.",
    negotiating: "Menyiapkan koneksi…",
    connected: "Desktop terhubung.",
    reconnecting: "Menunggu HP terhubung kembali…"
  };
  var ACTIVE_BADGE = "Berbagi aktif";
  var NONE = "—";
  var PNG_PREFIX = "data:image/png;base64,";

  function create(options) {
    var api = options.api;
    var doc = options.document;
    var now = options.now || function () { return Date.now(); };
    var qrKey = "";

    function part(name) {
      return doc.querySelector('[data-share="' + name + '"]');
    }
    function nowSeconds() {
      return now() / 1000;
    }
    function future(seconds) {
      var value = Number(seconds);
      return isFinite(value) && value > nowSeconds();
    }

    function message(text, isError) {
      var line = part("message");
      if (!line) return;
      var shown = text ? String(text) : "";
      line.textContent = shown;
      line.hidden = shown === "";
      line.classList.toggle("error", Boolean(isError) && shown !== "");
    }

    function hideQR() {
      var figure = part("qr");
      var image = part("qr-image");
      if (figure) figure.hidden = true;
      if (image) image.removeAttribute("src");
    }

    function refreshQR(sharing) {
      var id = typeof sharing.id === "string" ? sharing.id : "";
      var code = typeof sharing.code === "string" ? sharing.code : "";
      var available = sharing.active === true && /^[A-F0-9]{12}$/.test(id) && /^[0-9]{8}$/.test(code) &&
        future(sharing.expiresAt);
      if (!available) {
        qrKey = "";
        hideQR();
        return;
      }
      var key = id + ":" + code + ":" + sharing.expiresAt;
      if (key === qrKey) return;
      qrKey = key;
      hideQR();
      var asked;
      try {
        asked = Promise.resolve(api("pairing-qr"));
      } catch (error) {
        asked = Promise.reject(error);
      }
      asked.then(function (answer) {
        if (qrKey !== key) return;
        var image = answer && typeof answer.image === "string" ? answer.image : "";
        if (image.indexOf(PNG_PREFIX) !== 0 || !future(answer.expiresAt)) {
          qrKey = "";
          return;
        }
        var element = part("qr-image");
        var figure = part("qr");
        if (element) element.setAttribute("src", image);
        if (figure) figure.hidden = false;
      }, function () {
        if (qrKey === key) qrKey = "";
      });
    }

    function render(sharing) {
      sharing = sharing && typeof sharing === "object" ? sharing : {};
      var active = sharing.active === true;
      var start = part("start");
      var stop = part("stop");
      if (stop) stop.hidden = !active;
      if (start) start.hidden = active;
      var badge = part("header-state");
      if (badge) {
        badge.textContent = ACTIVE_BADGE;
        badge.hidden = !active;
      }
      var id = typeof sharing.id === "string" ? sharing.id : "";
      var card = part("pairing-card");
      if (card) card.hidden = !(active && id !== "");
      var idLine = part("computer-id");
      if (idLine) idLine.textContent = id || NONE;
      var codeLine = part("pair-code");
      var code = typeof sharing.code === "string" ? sharing.code : "";
      if (codeLine) codeLine.textContent = code && future(sharing.expiresAt) ? code : NONE;
      refreshQR(sharing);
      if (typeof sharing.error === "string" && sharing.error !== "") {
        message(sharing.error, true);
        return;
      }
      message(Object.prototype.hasOwnProperty.call(STATE_TEXTS, sharing.state) ? STATE_TEXTS[sharing.state] : "", false);
    }

    return { message: message, render: render };
  }

  var api = { create: create, STATE_TEXTS: STATE_TEXTS };
  if (typeof module === "object" && module && module.exports) module.exports = api;
  global.CorvaneShareUI = api;
})(typeof window !== "undefined" ? window : globalThis);
