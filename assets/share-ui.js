// The sharing view: shared by the local control page and the public site's PC tab.
(function (global) {
  "use strict";

  var stateTexts = {
    connecting: "Menghubungkan ke Corvane…",
    waiting: "Gunakan QR atau masukkan ID dan kode di HP. Akses tetap memerlukan persetujuan di PC. Kode berlaku lima menit.",
    approval: "Setujui permintaan pada jendela Windows.",
    negotiating: "Menyiapkan koneksi…",
    connected: "Desktop terhubung.",
    reconnecting: "Menunggu HP terhubung kembali…"
  };

  function nowSeconds() {
    return Date.now() / 1000;
  }

  function create(api, doc) {
    function el(id) {
      return doc.getElementById(id);
    }
    var qrKey = "";

    function message(text, isError) {
      var line = el("message");
      if (!line) return;
      line.textContent = text || "";
      line.hidden = !text;
      line.classList.toggle("error", !!isError && !!text);
    }

    function hideQR() {
      var block = el("pairingQR");
      var image = el("qrImage");
      if (block) block.hidden = true;
      if (image) image.removeAttribute("src");
    }

    function refreshQR(sharing) {
      var id = String(sharing.id || "");
      var code = String(sharing.code || "");
      var expiresAt = Number(sharing.expiresAt || 0);
      var available = sharing.active === true && /^[A-F0-9]{12}$/.test(id) && /^[0-9]{8}$/.test(code) && expiresAt > nowSeconds();
      if (!available) {
        qrKey = "";
        hideQR();
        return;
      }
      var key = id + ":" + code + ":" + expiresAt;
      if (key === qrKey) return;
      qrKey = key;
      hideQR();
      api("pairing-qr").then(function (answer) {
        if (qrKey !== key) return;
        var image = answer && typeof answer.image === "string" ? answer.image : "";
        if (image.indexOf("data:image/png;base64,") !== 0 || !(Number(answer.expiresAt) > nowSeconds())) {
          qrKey = "";
          return;
        }
        el("qrImage").src = image;
        el("pairingQR").hidden = false;
      }, function () {
        if (qrKey === key) qrKey = "";
      });
    }

    function render(sharing) {
      sharing = sharing || {};
      var active = sharing.active === true;
      el("stop").hidden = !active;
      el("start").hidden = active;
      var pill = el("headerState");
      if (pill) {
        pill.textContent = "Berbagi aktif";
        pill.hidden = !active;
      }
      var id = String(sharing.id || "");
      el("pairingCard").hidden = !(active && id !== "");
      el("computerId").textContent = id || "—";
      var live = Number(sharing.expiresAt || 0) > nowSeconds();
      el("pairCode").textContent = live && sharing.code ? String(sharing.code) : "—";
      refreshQR(sharing);
      if (sharing.error) {
        message(String(sharing.error), true);
        return;
      }
      message(stateTexts[sharing.state] || "", false);
    }

    return { message: message, render: render };
  }

  global.CorvaneShareUI = { create: create };
})(typeof window !== "undefined" ? window : globalThis);
