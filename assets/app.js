// The local control page's controller.
(function () {
  "use strict";

  var tokenMeta = document.querySelector('meta[name="session"]');
  var token = tokenMeta ? tokenMeta.getAttribute("content") : "";
  var reconnectText = "Buka ulang Oxae-bridge.exe untuk menyambungkan kontrol.";
  var busy = false;

  // The answer's JSON; a status outside 2xx becomes an error with the answer's own text.
  function readJSON(response) {
    return response.json().then(function (data) {
      if (response.status < 200 || response.status > 299) {
        throw new Error(data && data.error ? data.error : "Permintaan gagal");
      }
      return data;
    }, function () {
      throw new Error("Permintaan gagal");
    });
  }

  // One call of the bridge's API: GET without text, POST with it; read turns the response
  // into the result. Abandoned after 30 seconds.
  function send(route, text, read) {
    var controller = new AbortController();
    var timer = setTimeout(function () { controller.abort(); }, 30000);
    var options = {
      method: text === undefined ? "GET" : "POST",
      headers: { "X-Session": token, "Content-Type": "application/json" },
      signal: controller.signal,
      cache: "no-store"
    };
    if (text !== undefined) options.body = text;
    return fetch("/api/" + route, options).then(read).finally(function () { clearTimeout(timer); });
  }

  function api(route, body) {
    return send(route, body === undefined ? undefined : JSON.stringify(body), readJSON);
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

  // Settings: the PC profile and the user's own website.

  // English texts of the panel and of the bridge's answers it shows, used when the page is in
  // English; the markup and the bridge speak Indonesian.
  var ENGLISH = {
    "Pengaturan": "Settings",
    "Tutup": "Close",
    "Profil PC": "PC Profile",
    "Memuat…": "Loading…",
    "Alamat website": "Website address",
    "Nama Worker": "Worker name",
    "Impor Profil…": "Import Profile…",
    "Ekspor Profil": "Export Profile",
    "Berkas ekspor berisi kunci server dalam teks biasa. Simpan hanya di tempat yang aman.":
      "The exported file holds the server key in plain text. Keep it somewhere safe.",
    "Belum ada profil PC": "No PC profile yet",
    "Profil PC aktif. Berbagi memakai website Anda.": "PC profile active. Sharing uses your website.",
    "Profil PC menunggu penyiapan website selesai.": "The PC profile is waiting for the website setup to finish.",
    "Profil PC tidak dapat dibaca.": "The PC profile could not be read.",
    "Profil PC diimpor.": "PC profile imported.",
    "Profil PC diekspor.": "PC profile exported.",
    "Berkas profil terlalu besar.": "The profile file is too large.",
    "Berkas profil tidak dapat dibaca.": "The profile file could not be read.",
    "Website": "Website",
    "Penyiapan native memerlukan EXE Windows": "Native setup requires the Windows EXE",
    "Terbitkan website Corvane Anda sendiri pada akun Cloudflare. Kolom yang sama memperbarui website yang sudah ada.":
      "Publish your own Corvane website on your Cloudflare account. The same fields update an existing website.",
    "Data akun Cloudflare": "Cloudflare account details",
    "32 karakter heksadesimal dari dasbor Cloudflare.": "32 hexadecimal characters from the Cloudflare dashboard.",
    "Token dengan izin mengedit Workers. Tidak disimpan oleh halaman ini.":
      "A token allowed to edit Workers. This page does not store it.",
    "3–63 huruf kecil, angka atau tanda hubung, diawali huruf.":
      "3–63 lowercase letters, digits or hyphens, starting with a letter.",
    "Wajib untuk penyiapan pertama. Saat memperbarui, kosongkan keduanya untuk memakai pengaturan TURN yang ada.":
      "Required for the first setup. When updating, leave both empty to keep the existing TURN settings.",
    "Saya setuju menerbitkan website pada akun Cloudflare ini": "I agree to publish the website on this Cloudflare account",
    "Siapkan Website": "Set Up Website",
    "Batalkan Penyiapan": "Cancel Setup",
    "Membatalkan…": "Cancelling…",
    "Buka ulang Oxae-bridge.exe untuk menyambungkan kontrol.": "Reopen Oxae-bridge.exe to reconnect the controls.",
    "Permintaan gagal": "Request failed",
    "Muat ulang halaman Corvane": "Reload the Corvane page",
    // The bridge's setup progress, results and refusals.
    "Memulai penyiapan native…": "Starting native setup…",
    "Memeriksa akun dan alamat website…": "Checking the account and website address…",
    "Memvalidasi kredensial TURN…": "Validating TURN credentials…",
    "Menyiapkan website, APK, dan EXE…": "Preparing the website, APK, and EXE…",
    "Mengunggah halaman dan unduhan aplikasi…": "Uploading pages and app downloads…",
    "Menerbitkan Worker dan layanan pairing…": "Publishing the Worker and pairing service…",
    "Memeriksa website yang diterbitkan…": "Checking the published website…",
    "Website siap. Profil PC tersimpan terenkripsi; Anda dapat mulai berbagi.":
      "Website ready. The PC profile is stored encrypted; you can start sharing.",
    "Penyiapan dihentikan atau waktu habis. Coba lagi dengan nama Worker yang sama. Profil sementara dipertahankan.":
      "Setup stopped or timed out. Try again with the same Worker name. The temporary profile is kept.",
    "Centang persetujuan menerbitkan website pada akun ini": "Tick the consent to publish the website on this account",
    "Account ID atau nama Worker tidak valid": "Invalid Account ID or Worker name",
    "Isi API token Cloudflare yang valid": "Enter a valid Cloudflare API token",
    "Isi TURN Key ID dan token TURN bersama-sama": "Enter the TURN Key ID and TURN token together",
    "Kredensial TURN tidak valid": "Invalid TURN credentials",
    "Hentikan berbagi sebelum menyiapkan atau memperbarui website": "Stop sharing before setting up or updating the website",
    "Penyiapan sedang berlangsung": "Setup is already running",
    "Nama Worker sudah dipakai layanan lain atau versi yang tidak dikenal. Pilih nama baru":
      "The Worker name is used by another service or an unknown version. Choose a new name",
    "Impor profil PC website lama sebelum memperbarui, atau gunakan nama Worker baru":
      "Import the old website's PC profile before updating, or use a new Worker name",
    "Isi TURN Key ID dan API token TURN untuk penyiapan pertama": "Enter the TURN Key ID and TURN API token for the first setup",
    "Worker tidak lengkap dalam EXE": "The Worker is missing from the EXE",
    "Aktifkan subdomain workers.dev pada dashboard Workers Cloudflare terlebih dahulu":
      "Turn on the workers.dev subdomain in the Cloudflare Workers dashboard first",
    "Halaman website tidak lengkap dalam EXE": "The website pages are missing from the EXE",
    "EXE tidak dapat disiapkan untuk unduhan website": "The EXE could not be prepared for the website download",
    "APK tidak lengkap di dalam EXE": "The APK is missing from the EXE",
    "APK melebihi batas 25 MiB per berkas di Cloudflare": "The APK exceeds Cloudflare's limit of 25 MiB per file",
    "ZIP EXE melebihi batas Pages 25 MiB": "The EXE zip exceeds the 25 MiB Pages limit",
    "Tunggu penyiapan selesai sebelum mengganti profil": "Wait for the setup to finish before replacing the profile",
    "Profil PC tidak valid": "Invalid PC profile",
    "Permintaan tidak valid": "Invalid request"
  };
  var english = /^en\b/i.test(document.documentElement.lang || "");

  function say(text) {
    return english && Object.prototype.hasOwnProperty.call(ENGLISH, text) ? ENGLISH[text] : text;
  }

  // Puts the markup's own texts of these elements into the page's language.
  function localise(elements) {
    if (!english) return;
    elements.forEach(function (element) {
      var walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
      for (var node = walker.nextNode(); node; node = walker.nextNode()) {
        var source = node.nodeValue.trim();
        if (source && say(source) !== source) node.nodeValue = node.nodeValue.replace(source, say(source));
      }
      [element].concat(Array.prototype.slice.call(element.querySelectorAll("[aria-label]"))).forEach(function (labelled) {
        var label = labelled.getAttribute("aria-label");
        if (label) labelled.setAttribute("aria-label", say(label));
      });
    });
  }

  // The progress messages of a website setup in the order the bridge reaches them; the bar
  // shows how far along the list the current one is.
  var SETUP_STEPS = [
    "Memulai penyiapan native…",
    "Memeriksa akun dan alamat website…",
    "Memvalidasi kredensial TURN…",
    "Menyiapkan website, APK, dan EXE…",
    "Mengunggah halaman dan unduhan aplikasi…",
    "Menerbitkan Worker dan layanan pairing…",
    "Memeriksa website yang diterbitkan…"
  ];
  var PROFILE_FILE = "Corvane_PC.private.json";
  var MAX_PROFILE_BYTES = 16384;

  function byId(id) { return document.getElementById(id); }
  var settings = byId("settingsDialog");
  var settingsButton = byId("settingsOpen");
  localise([settingsButton, settings]);

  function show(element, text, isError) {
    element.textContent = text ? say(String(text)) : "";
    element.hidden = !text;
    if (isError !== undefined) element.classList.toggle("error", Boolean(isError));
  }

  // Profile section.
  var profile = { configured: false, pending: false };
  var setupRunning = false;
  var profileBusy = false;
  var importButton = byId("profileImport");
  var exportButton = byId("profileExport");
  var fileInput = byId("profileFile");
  var profileMessage = byId("profileMessage");

  function profileButtons() {
    importButton.disabled = profileBusy || setupRunning;
    exportButton.disabled = profileBusy || !profile.configured;
  }

  function renderProfile(state) {
    profile = state && typeof state === "object" ? state : {};
    var summary = "Belum ada profil PC";
    if (profile.configured === true) summary = "Profil PC aktif. Berbagi memakai website Anda.";
    else if (profile.pending === true) summary = "Profil PC menunggu penyiapan website selesai.";
    byId("profileState").textContent = say(summary);
    var server = typeof profile.server === "string" ? profile.server : "";
    var worker = typeof profile.workerName === "string" ? profile.workerName : "";
    byId("profileDetails").hidden = !server;
    byId("profileServer").textContent = server || "—";
    byId("profileWorker").textContent = worker || "—";
    // An update of the same website needs the same account and Worker; offer what is known.
    if (worker && !byId("setupWorker").value) byId("setupWorker").value = worker;
    if (typeof profile.accountID === "string" && profile.accountID && !byId("setupAccount").value) {
      byId("setupAccount").value = profile.accountID;
    }
    profileButtons();
  }

  function loadProfile() {
    return api("profile").then(renderProfile, function (error) {
      byId("profileState").textContent = say("Profil PC tidak dapat dibaca.");
      show(profileMessage, error.message, true);
    });
  }

  function profileAction(work) {
    if (profileBusy) return;
    profileBusy = true;
    profileButtons();
    show(profileMessage, "");
    Promise.resolve().then(work).then(function (text) {
      show(profileMessage, text, false);
    }, function (error) {
      show(profileMessage, error.message, true);
    }).finally(function () {
      profileBusy = false;
      profileButtons();
    });
  }

  importButton.addEventListener("click", function () { fileInput.click(); });
  fileInput.addEventListener("change", function () {
    var file = fileInput.files && fileInput.files[0];
    if (!file) return;
    profileAction(function () {
      if (file.size > MAX_PROFILE_BYTES) throw new Error("Berkas profil terlalu besar.");
      return file.text().catch(function () {
        throw new Error("Berkas profil tidak dapat dibaca.");
      }).then(function (text) {
        // The bridge checks the profile; it gets the file exactly as it is.
        return send("profile", text, readJSON);
      }).then(function (state) {
        renderProfile(state);
        return "Profil PC diimpor.";
      });
    });
    // The same file chosen again is a new choice.
    fileInput.value = "";
  });

  // The name the bridge gives the download, when it is a plain file name.
  function downloadName(response) {
    var found = /filename="([^"]+)"/.exec(response.headers.get("Content-Disposition") || "");
    return found && /^[A-Za-z0-9][A-Za-z0-9._-]{0,100}\.json$/.test(found[1]) ? found[1] : PROFILE_FILE;
  }

  exportButton.addEventListener("click", function () {
    profileAction(function () {
      return send("profile/export", undefined, function (response) {
        if (response.status < 200 || response.status > 299) return readJSON(response);
        return response.text().then(function (text) {
          return { text: text, name: downloadName(response) };
        });
      }).then(function (file) {
        var url = URL.createObjectURL(new Blob([file.text], { type: "application/json" }));
        var link = document.createElement("a");
        link.href = url;
        link.download = file.name;
        link.hidden = true;
        // Inside the dialog: the rest of the page is inert while it is open.
        settings.appendChild(link);
        link.click();
        link.remove();
        // The key stays in memory only as long as the browser needs to save it.
        setTimeout(function () { URL.revokeObjectURL(url); }, 10000);
        return "Profil PC diekspor.";
      });
    });
  });

  // Website section.
  var form = byId("websiteForm");
  var fields = byId("websiteFields");
  var startSetupButton = byId("setupStart");
  var cancelButton = byId("setupCancel");
  var progressBlock = byId("setupProgress");
  var bar = byId("setupBar");
  var setupError = byId("setupError");
  var setupReady = byId("setupReady");
  var available = false;
  var starting = false;
  var cancelling = false;
  var statusAsked = false;
  var statusTimer = null;

  // Brings a line that has just appeared into view: the form's button may be far below it.
  function reveal(element) {
    setTimeout(function () { element.scrollIntoView({ block: "nearest" }); }, 0);
  }

  function progressOf(message) {
    var step = SETUP_STEPS.indexOf(message);
    return step < 0 ? null : step / SETUP_STEPS.length;
  }

  function httpsAddress(text) {
    try {
      return new URL(text).protocol === "https:";
    } catch (error) {
      return false;
    }
  }

  function renderSetup(status) {
    status = status && typeof status === "object" ? status : {};
    var wasRunning = setupRunning;
    setupRunning = status.running === true;
    if (!setupRunning) cancelling = false;
    fields.disabled = setupRunning || starting;
    startSetupButton.disabled = setupRunning || starting;
    cancelButton.disabled = cancelling;
    cancelButton.textContent = say(cancelling ? "Membatalkan…" : "Batalkan Penyiapan");
    var message = typeof status.message === "string" ? status.message : "";

    var wasShown = !progressBlock.hidden;
    progressBlock.hidden = !setupRunning;
    if (setupRunning && !wasShown) reveal(progressBlock);
    if (setupRunning) {
      byId("setupMessage").textContent = say(message || "Memulai penyiapan native…");
      var fraction = progressOf(message);
      if (fraction === null) bar.removeAttribute("value");
      else bar.value = fraction;
    }
    var failed = !setupRunning && status.state === "failed";
    if (failed && setupError.hidden) reveal(setupError);
    show(setupError, failed ? message || "Permintaan gagal" : "", true);

    var ready = !setupRunning && status.state === "ready";
    if (ready && setupReady.hidden) reveal(setupReady);
    setupReady.hidden = !ready;
    if (ready) {
      byId("setupReadyText").textContent = say(message);
      var server = byId("setupServer");
      var address = typeof status.server === "string" ? status.server : "";
      server.textContent = address;
      if (httpsAddress(address)) server.href = address;
      else server.removeAttribute("href");
      if (wasRunning) loadProfile();
    }
    profileButtons();
    if (setupRunning) scheduleStatus();
  }

  // While a setup runs its status is asked every second, one call at a time.
  function scheduleStatus() {
    if (statusTimer !== null || statusAsked) return;
    statusTimer = setTimeout(askStatus, 1000);
  }

  function askStatus() {
    statusTimer = null;
    if (statusAsked) return;
    statusAsked = true;
    api("cloudflare/status").then(function (status) {
      statusAsked = false;
      renderSetup(status);
    }, function () {
      statusAsked = false;
      show(setupError, reconnectText, true);
      if (setupRunning) scheduleStatus();
    });
  }

  function setupInput() {
    var text = function (id) { return byId(id).value.trim(); };
    return {
      accountID: text("setupAccount"),
      apiToken: text("setupToken"),
      workerName: text("setupWorker"),
      turnID: text("setupTurnID"),
      turnToken: text("setupTurnToken"),
      publish: byId("setupPublish").checked
    };
  }

  form.addEventListener("submit", function (event) {
    event.preventDefault();
    if (starting || setupRunning) return;
    starting = true;
    show(setupError, "");
    setupReady.hidden = true;
    fields.disabled = true;
    startSetupButton.disabled = true;
    api("cloudflare/start", setupInput()).then(function (status) {
      // The bridge has the tokens now; the page keeps no copy.
      byId("setupToken").value = "";
      byId("setupTurnToken").value = "";
      starting = false;
      renderSetup(status);
    }, function (error) {
      starting = false;
      fields.disabled = false;
      startSetupButton.disabled = false;
      show(setupError, error.message, true);
      reveal(setupError);
    });
  });

  cancelButton.addEventListener("click", function () {
    if (cancelling || !setupRunning) return;
    cancelling = true;
    cancelButton.disabled = true;
    cancelButton.textContent = say("Membatalkan…");
    api("cloudflare/cancel", {}).then(renderSetup, function (error) {
      cancelling = false;
      cancelButton.disabled = false;
      cancelButton.textContent = say("Batalkan Penyiapan");
      show(setupError, error.message, true);
    });
  });

  function loadWebsite() {
    api("about").then(function (about) {
      available = Boolean(about) && about.websiteSetup === true;
      byId("websiteLoading").hidden = true;
      byId("websiteUnavailable").hidden = available;
      form.hidden = !available;
      if (available && statusTimer === null) askStatus();
    }, function () {
      byId("websiteLoading").hidden = true;
      show(setupError, reconnectText, true);
    });
  }

  function openSettings() {
    if (!settings.open) settings.showModal();
    show(profileMessage, "");
    loadProfile();
    loadWebsite();
  }

  settingsButton.addEventListener("click", openSettings);
  byId("settingsClose").addEventListener("click", function () {
    if (settings.open) settings.close();
  });
})();
