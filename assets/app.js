// The local control page's controller.
(function () {
  "use strict";

  var tokenMeta = document.querySelector('meta[name="session"]');
  var token = tokenMeta ? tokenMeta.getAttribute("content") : "";
  var reconnectText = "Buka ulang Oxae-bridge.exe untuk menyambungkan kontrol.";
  var busy = false;

  function api(route, body) {
    var controller = new AbortController();
    var timer = setTimeout(function () { controller.abort(); }, 30000);
    var options = {
      method: body === undefined ? "GET" : "POST",
      headers: { "X-Session": token, "Content-Type": "application/json" },
      signal: controller.signal,
      cache: "no-store"
    };
    if (body !== undefined) options.body = JSON.stringify(body);
    return fetch("/api/" + route, options).then(function (response) {
      return response.json().then(function (data) {
        if (response.status < 200 || response.status > 299) {
          throw new Error(data && data.error ? data.error : "Permintaan gagal");
        }
        return data;
      }, function () {
        throw new Error("Permintaan gagal");
      });
    }).finally(function () { clearTimeout(timer); });
  }

  var view = CorvaneShareUI.create({ api: api, document: document });
  var startButton = document.getElementById("start");
  var stopButton = document.getElementById("stop");

  function act(route, body) {
    if (busy) return;
    busy = true;
    startButton.disabled = true;
    stopButton.disabled = true;
    api(route, body).then(function (snapshot) {
      view.render(snapshot.sharing);
    }, function (error) {
      view.message(error.message, true);
    }).finally(function () {
      busy = false;
      startButton.disabled = false;
      stopButton.disabled = false;
    });
  }

  startButton.addEventListener("click", function () { act("start", { mode: "auto" }); });
  stopButton.addEventListener("click", function () { act("stop", {}); });

  function poll() {
    if (busy) return;
    api("state").then(function (snapshot) {
      if (!busy) view.render(snapshot.sharing);
    }, function () {
      view.message(reconnectText, true);
    });
  }
  poll();
  setInterval(poll, 2000);

  var dialog = document.getElementById("aboutDialog");
  var logField = document.getElementById("aboutLog");

  function openAbout() {
    if (!dialog.open) dialog.showModal();
    logField.value = "";
    api("about").then(function (about) {
      logField.value = about.logPath || "";
    }, function () {
      logField.value = "Buka kembali Corvane untuk melihat lokasi log.";
    });
  }

  function closeAbout() {
    if (dialog.open) dialog.close();
  }

  document.getElementById("aboutOpen").addEventListener("click", openAbout);
  document.getElementById("aboutOk").addEventListener("click", closeAbout);
  document.getElementById("aboutClose").addEventListener("click", closeAbout);
  function checkFragment() {
    if (location.hash === "#about") openAbout();
  }
  window.addEventListener("hashchange", checkFragment);
  checkFragment();
})();
