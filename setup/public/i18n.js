// Indonesian / English texts of the site. The page is written in Indonesian; apply() rewrites
// its text nodes and a few attributes into the chosen language and keeps doing so as the page
// changes, so scripts only ever write the Indonesian text (or a text the PC sent).
(function (root, factory) {
  const api = factory(root);
  if (typeof module === "object" && module && module.exports) module.exports = api;
  root.CorvaneI18n = api;
})(typeof globalThis !== "undefined" ? globalThis : this, function (root) {
  "use strict";

  const STORAGE_KEY = "corvane.language";
  const LANGUAGES = ["id", "en"];

  // [Indonesian, English]
  const DICTIONARY = [
    // Viewer status texts.
    ["Meminta persetujuan komputer…", "Requesting PC Approval…"],
    ["Menunggu persetujuan di komputer…", "Waiting for PC Approval…"],
    ["Terhubung", "Connected"],
    ["Menghubungkan kembali…", "Reconnecting…"],
    ["Pengaturan diterapkan", "Settings Applied"],
    ["Mencoba Cloudflare Relay…", "Trying Cloudflare Relay…"],
    ["Koneksi gagal", "Connection Failed"],
    ["Sesi dihentikan", "Session Ended"],
    ["Komputer menolak permintaan akses.", "The PC Denied Access."],
    ["Sesi dihentikan. Buat kode baru di komputer.", "The session ended. Generate a new code on the PC."],
    ["Koneksi ditutup. Periksa ID/kode dan coba lagi.", "The connection closed. Check the ID and code, then try again."],
    ["Server tidak dapat dijangkau. Periksa internet dan alamat server.",
      "The server cannot be reached. Check your internet connection and server address."],
    ["Batas pemulihan habis. Buat kode pairing baru.", "Recovery timed out. Create a new pairing code."],
    ["Cloudflare Relay belum tersedia. Periksa konfigurasi TURN pada PC.",
      "Cloudflare Relay is not available. Check TURN settings on the PC."],
    ["Koneksi langsung belum berhasil. Gunakan mode Otomatis di PC untuk mengizinkan relay.",
      "The direct connection failed. Use Automatic mode on the PC to allow relay."],
    ["Windows menolak input. Periksa jendela aktif atau hak akses aplikasi.",
      "Windows rejected the input. Check the active window or application privileges."],
    ["Tombol atau shortcut ini belum didukung bridge. Gunakan tombol pintasan yang tersedia.",
      "This key or shortcut is not supported by the bridge. Use the available on-screen shortcuts."],
    // Pairing links.
    ["QR sudah kedaluwarsa atau tidak valid. Buat kode baru di PC.",
      "The QR code has expired or is invalid. Create a new code on the PC."],
    ["QR terbaca. Tekan Hubungkan, lalu setujui akses di PC.", "QR read. Press Connect, then approve access on the PC."],
    // Page copy.
    ["Corvane — Desktop Jarak Jauh", "Corvane — Remote Desktop"],
    ["Desktop jarak jauh", "Remote desktop"],
    ["Hubungkan Perangkat", "Connect a Device"],
    ["Masukkan ID dan kode yang tampil di PC. Akses tetap memerlukan persetujuan di PC.",
      "Enter the ID and code shown on the PC. Access still needs approval at the PC."],
    ["ID Komputer", "Computer ID"],
    ["Kode Pairing", "Pairing Code"],
    ["12 karakter", "12 characters"],
    ["8 angka", "8 digits"],
    ["Hubungkan", "Connect"],
    ["Aktifkan Suara", "Enable Sound"],
    ["Layar, suara, dan input berjalan langsung antara perangkat ini dan PC; server hanya mempertemukan keduanya.",
      "Screen, sound and input travel directly between this device and the PC; the server only introduces them."],
    ["Putuskan", "Disconnect"],
    ["Pengaturan", "Settings"],
    ["Papan ketik", "Keyboard"],
    ["Reset Zoom", "Reset Zoom"],
    ["Pintasan", "Shortcuts"],
    ["Desktop PC", "PC Desktop"],
    ["Gambar", "Picture"],
    ["Suara", "Sound"],
    ["Tampilan", "Display"],
    ["Resolusi", "Resolution"],
    ["Frame per detik", "Frames per Second"],
    ["Kualitas", "Quality"],
    ["Putar suara PC", "Play PC Sound"],
    ["Profil audio", "Audio Profile"],
    ["Buffer audio", "Audio Buffer"],
    ["Volume", "Volume"],
    ["Orientasi", "Orientation"],
    ["Otomatis", "Automatic"],
    ["Potret", "Portrait"],
    ["Lanskap", "Landscape"],
    ["Tata letak", "Layout"],
    ["Pas layar", "Fit"],
    ["Penuhi layar (dapat terpotong)", "Fill (may crop)"],
    ["Sensitivitas gulir", "Scroll Sensitivity"],
    ["Bahasa", "Language"],
    ["Reset Pengaturan", "Reset Settings"],
    ["Tutup", "Close"],
    ["Reset Pengaturan?", "Reset Settings?"],
    ["Kembalikan pengaturan ke nilai bawaan? Tindakan ini tidak menghapus aplikasi atau berkas Anda.",
      "Restore default settings? Your apps and files will stay intact."],
    ["Batal", "Cancel"],
    ["Reset", "Reset"],
    ["Indonesia", "Indonesian"],
    ["Inggris", "English"],
    // Header, introduction and footer.
    ["Navigasi utama", "Main navigation"],
    ["Unduh", "Download"],
    ["Panduan", "Guide"],
    ["Privasi", "Privacy"],
    ["Kendalikan PC Windows dari HP, di mana saja", "Control your Windows PC from your phone, anywhere"],
    ["Corvane menampilkan layar PC di browser atau aplikasi Android dan meneruskan sentuhan, mouse, dan keyboard Anda. Setiap akses harus disetujui di PC.",
      "Corvane shows your PC's screen in a browser or the Android app and passes on your touch, mouse and keyboard. Every access must be approved on the PC."],
    ["Akses hanya setelah disetujui di PC", "Access only after approval on the PC"],
    ["Layar dan input terenkripsi dari ujung ke ujung", "Screen and input encrypted end to end"],
    ["Tanpa akun dan tanpa kata sandi", "No account and no password"],
    ["Dikembangkan oleh Oxae", "Developed by Oxae"],
    ["Kebijakan privasi", "Privacy policy"],
    ["Status koneksi", "Connection status"],
    // Connection card and its tabs.
    ["Koneksi", "Connection"],
    ["Pilih cara memakai Corvane", "Choose how to use Corvane"],
    ["Bagikan PC", "Share this PC"],
    ["Pindai QR", "Scan QR"],
    ["atau isi manual", "or enter manually"],
    ["Layanan belum diaktifkan oleh pengelola. Unduhan dan panduan tetap tersedia.",
      "The service has not been activated by its operator yet. Downloads and the guide remain available."],
    // PC tab.
    ["Mulai dan hentikan berbagi layar PC ini langsung dari browser. Corvane harus sudah berjalan di PC ini.",
      "Start and stop sharing this PC's screen right from the browser. Corvane must already be running on this PC."],
    ["Buka Corvane", "Open Corvane"],
    ["Jalankan Corvane di PC ini, lalu klik Buka Corvane untuk menghubungkan situs ini dengan penghubung lokal.",
      "Run Corvane on this PC, then click Open Corvane to link this site with the local bridge."],
    ["Izinkan browser membuka Corvane dan mengakses penghubung lokal. Setujui permintaan situs di jendela Windows.",
      "Allow the browser to open Corvane and access the local bridge. Approve the site's request in the Windows window."],
    ["Akses situs belum disetujui. Klik Buka Corvane untuk mencoba lagi.",
      "Site access was not approved. Click Open Corvane to try again."],
    ["Penghubung belum tersambung. Jalankan EXE terbaru dan izinkan akses penghubung lokal pada browser.",
      "The bridge is not connected yet. Run the latest EXE and allow access to the local bridge in the browser."],
    ["Penghubung terputus. Klik Buka Corvane untuk menjalankan kembali.",
      "The bridge is disconnected. Click Open Corvane to start it again."],
    ["Permintaan gagal", "Request failed"],
    ["Hubungkan situs ke Corvane di PC terlebih dahulu.", "Link this site to Corvane on the PC first."],
    ["Permintaan tidak valid", "Invalid request"],
    ["Berbagi layar", "Screen sharing"],
    ["Berbagi aktif", "Sharing active"],
    ["Mulai berbagi", "Start sharing"],
    ["Hentikan berbagi", "Stop sharing"],
    ["Kode sekali pakai", "One-time code"],
    ["Pindai dengan kamera HP, buka tautannya, lalu tekan Hubungkan.",
      "Scan with the phone's camera, open the link, then press Connect."],
    ["Berbagi baru dimulai setelah Anda menyetujui perangkat di PC ini. Hentikan berbagi mencabut akses.",
      "Sharing starts only after you approve the device on this PC. Stopping sharing revokes access."],
    // Sharing states of the share card.
    ["Menghubungkan ke Corvane…", "Connecting to Corvane…"],
    ["Gunakan QR atau masukkan ID dan kode di HP. Akses tetap memerlukan persetujuan di PC. Kode berlaku lima menit.",
      "Use the QR or enter the ID and code on the phone. Access still needs approval on the PC. The code is valid for five minutes."],
    ["Setujui permintaan pada jendela Windows.", "Approve the request in the Windows window."],
    ["Menyiapkan koneksi…", "Preparing the connection…"],
    ["Desktop terhubung.", "Desktop connected."],
    ["Menunggu HP terhubung kembali…", "Waiting for the phone to reconnect…"],
    // Downloads.
    ["Anda sedang memakai aplikasi Corvane. Pindai QR dari PC atau isi ID dan kode untuk mulai.",
      "You are using the Corvane app. Scan the QR from the PC or enter the ID and code to begin."],
    ["Unduh Corvane", "Download Corvane"],
    ["Corvane untuk Windows", "Corvane for Windows"],
    ["Penghubung PC dalam ZIP", "PC bridge as a ZIP"],
    ["Corvane untuk Android", "Corvane for Android"],
    ["Aplikasi HP dalam APK", "Phone app as an APK"],
    ["Ekstrak ZIP, lalu jalankan Oxae-bridge.exe. Jika Windows menampilkan peringatan, pilih Info selengkapnya lalu Tetap jalankan. Untuk APK, izinkan pemasangan dari browser Anda.",
      "Extract the ZIP, then run Oxae-bridge.exe. If Windows shows a warning, choose More info, then Run anyway. For the APK, allow installs from your browser."],
    // Guide.
    ["Cara memakai", "How to use"],
    ["Siapkan PC.", "Set up the PC."],
    ["Unduh Corvane untuk Windows, ekstrak ZIP, lalu jalankan Oxae-bridge.exe. Corvane berjalan di latar dan tampil di tray.",
      "Download Corvane for Windows, extract the ZIP, then run Oxae-bridge.exe. Corvane runs in the background and shows in the tray."],
    ["Mulai berbagi.", "Start sharing."],
    ["Klik Mulai berbagi di halaman Corvane pada PC, atau buka tab Bagikan PC di situs ini. PC menampilkan ID, kode sekali pakai, dan QR.",
      "Click Start Sharing on Corvane's page on the PC, or open the Share This PC tab on this site. The PC shows an ID, a one-time code and a QR."],
    ["Hubungkan HP.", "Connect the phone."],
    ["Pindai QR dengan kamera HP, atau isi ID dan kode, lalu tekan Hubungkan.",
      "Scan the QR with the phone's camera, or enter the ID and code, then press Connect."],
    ["Isi ID dan kode", "Enter the ID and code"],
    ["Setujui di PC.", "Approve on the PC."],
    ["Terima permintaan akses di jendela Windows. Layar PC tampil di HP dan Anda dapat mengendalikannya.",
      "Accept the access request in the Windows window. The PC's screen appears on the phone and you can control it."],
    ["Kode berlaku lima menit dan hanya dapat dipakai sekali. Hentikan berbagi di PC kapan saja untuk mencabut akses.",
      "A code is valid for five minutes and works only once. Stop sharing on the PC at any time to revoke access."],
    // Privacy notice.
    ["Pemberitahuan privasi", "Privacy notice"],
    ["Corvane tidak memakai akun dan tidak menyimpan isi layar, suara, maupun ketikan Anda.",
      "Corvane uses no accounts and does not store your screen, sound or typing."],
    ["Layar, suara, dan input berjalan langsung antara HP dan PC melalui koneksi WebRTC yang terenkripsi. Jika koneksi langsung tidak berhasil, data yang tetap terenkripsi dapat diteruskan lewat Cloudflare Relay.",
      "Screen, sound and input travel directly between the phone and the PC over an encrypted WebRTC connection. If a direct connection fails, the data, still encrypted, may be passed on through Cloudflare Relay."],
    ["Server hanya menerima ID komputer, kode pairing sementara, dan alamat IP yang diperlukan untuk mempertemukan kedua perangkat. Data ini tidak dijual dan tidak dipakai untuk iklan.",
      "The server only receives the computer ID, the temporary pairing code and the IP addresses needed to introduce the two devices. This data is not sold and not used for advertising."],
    ["Pilihan bahasa dan pengaturan tampilan disimpan di browser Anda. Tanda akses ke penghubung PC disimpan hanya di tab ini dan hilang saat tab ditutup.",
      "Your language choice and display settings are stored in your browser. The access token for the PC bridge is kept only in this tab and is gone when the tab closes."],
    ["Kamera hanya dipakai untuk memindai QR selama jendela pemindai terbuka; gambarnya tidak dikirim ke mana pun.",
      "The camera is used only to scan a QR while the scanner is open; its picture is not sent anywhere."],
    ["Mengerti", "Got it"],
    // QR scanner.
    ["Menyiapkan kamera…", "Preparing the camera…"],
    ["Kamera tidak tersedia. Gunakan browser terbaru atau isi ID dan kode secara manual.",
      "Camera not available. Use a current browser or enter the ID and code manually."],
    ["Kamera dijeda. Ketuk Coba kamera lagi untuk melanjutkan.", "Camera paused. Tap Try Camera Again to continue."],
    ["Coba kamera lagi", "Try camera again"],
    ["Arahkan QR dari PC ke dalam bingkai.", "Fit the QR from the PC inside the frame."],
    // A prefix: the scanner writes the lens name into an element of its own after it.
    ["Lensa aktif:", "Active lens:"],
    ["Kamera depan", "Front camera"],
    ["Kamera belakang", "Rear camera"],
    ["QR belum terbaca. Arahkan kamera lebih dekat dan pastikan QR terlihat utuh.",
      "The QR has not been read yet. Move the camera closer and make sure the whole QR is visible."],
    ["Lensa tersebut belum tersedia. Kamera sebelumnya dipakai kembali. Pilihan lensa mengikuti kamera yang disediakan browser atau aplikasi.",
      "That lens is not available. The previous camera is used again. Lens choices follow the cameras the browser or app provides."],
    ["Izin kamera belum diberikan. Izinkan kamera pada pengaturan aplikasi atau browser, lalu coba lagi.",
      "Camera permission has not been granted. Allow the camera in the app or browser settings, then try again."],
    ["Kamera tidak ditemukan. Gunakan ID dan kode secara manual.", "No camera found. Enter the ID and code manually."],
    ["Kamera belum dapat dibuka. Tutup aplikasi lain yang memakai kamera, lalu coba lagi.",
      "The camera cannot be opened. Close other apps that use the camera, then try again."],
    ["Matikan lampu", "Turn off light"],
    ["Nyalakan lampu", "Turn on light"],
    ["Lampu kamera belum dapat digunakan.", "The camera light cannot be used."],
    ["QR bukan pairing Corvane yang valid, atau sudah kedaluwarsa.", "This QR is not a valid Corvane pairing, or it has expired."],
    ["Masukkan ID dan Kode", "Enter ID and Code"],
    ["Ganti lensa", "Switch lens"],
  ];

  const FIXED_SPELLINGS = ["HP", "PC", "ID", "IP", "IP:Port", "DPI", "PCM", "Opus", "QR", "ADB", "APK", "EXE", "USB",
    "RAM", "CPU", "GPU", "API", "HTML", "CSS", "URL", "TLS", "Wi-Fi", "WebRTC", "Cloudflare", "Ombrix", "Corvane",
    "Oxae", "OXAE", "Windows", "Android", "Ctrl", "Alt", "Shift", "Enter", "Tab", "Escape", "Backspace", "Delete",
    "Home", "End", "PowerShell", "JavaScript", "Bluetooth", "Oxa", "JPEG", "TURN", "WebView", "ZIP", "fps", "Mbps",
    "kbps", "kHz", "ms"];
  const MINOR_WORDS = {
    en: ["and", "or", "with", "for", "from", "to", "in", "on", "of", "at", "by", "via", "without", "the", "a", "an", "as"],
    id: ["dan", "atau", "serta", "dengan", "untuk", "dari", "ke", "di", "pada", "dalam", "yang", "tanpa", "lewat",
      "melalui", "oleh", "agar", "sebagai", "saat", "jika", "ketika", "hingga", "sampai", "sebelum", "sesudah",
      "setelah", "supaya", "maupun", "karena", "tentang", "terhadap"],
  };

  function fold(text) {
    return String(text).replace(/\s+/g, " ").trim();
  }

  const lookup = new Map();
  DICTIONARY.forEach((entry, index) => {
    for (const side of entry) {
      const key = fold(side).toLowerCase();
      if (!lookup.has(key)) lookup.set(key, index);
    }
  });
  // Case-insensitive; the first spelling of a repeated word wins (e.g. "OXAE" and "Oxae").
  const fixed = new Map();
  for (const word of FIXED_SPELLINGS) if (!fixed.has(word.toLowerCase())) fixed.set(word.toLowerCase(), word);
  const minor = { en: new Set(MINOR_WORDS.en), id: new Set(MINOR_WORDS.id) };

  function translateIn(text, language) {
    const folded = fold(text);
    if (folded === "") return String(text);
    const index = lookup.get(folded.toLowerCase());
    if (index !== undefined) return DICTIONARY[index][language === "en" ? 1 : 0];
    const camera = /^(Kamera|Camera) (\d+)$/i.exec(folded);
    if (camera) return (language === "en" ? "Camera " : "Kamera ") + camera[2];
    return String(text);
  }

  function titleCase(text, language) {
    const minorWords = minor[language === "en" ? "en" : "id"];
    let first = true;
    return String(text).replace(/\p{L}[\p{L}\p{M}\p{N}_-]*/gu, (word, at, whole) => {
      const isFirst = first;
      first = false;
      const lower = word.toLowerCase();
      const spelled = fixed.get(lower);
      if (spelled) return spelled;
      const before = whole[at - 1];
      const after = whole[at + word.length];
      if (before === "\\" || before === "/" || before === "." || before === "_") return word;
      if (after === "\\" || after === "/" || after === "_") return word;
      if (/\p{N}/u.test(word)) return word;
      if (!isFirst && minorWords.has(lower)) return lower;
      const base = word.length > 1 && word === word.toUpperCase() && word !== lower ? lower : word;
      return base.charAt(0).toUpperCase() + base.slice(1);
    });
  }

  // ---- Page side -------------------------------------------------------------------------

  const SKIPPED = new Set(["SCRIPT", "STYLE", "SVG", "PRE", "CODE", "INPUT", "TEXTAREA", "OUTPUT", "TIME", "NOSCRIPT"]);
  const TITLED_TAGS = new Set(["BUTTON", "LABEL", "SUMMARY", "OPTION", "H1", "H2", "H3", "H4", "H5", "H6", "LEGEND"]);
  const TITLED_CLASSES = ["eyebrow", "download-caption", "brand-caption", "badge", "title"];
  // The computer ID and pairing code displays and the lens list.
  const UNTRANSLATED = new Set(["computerId", "pairCode", "qrLens"]);
  const UNTRANSLATED_SHARE = new Set(["computer-id", "pair-code"]);

  let language = "id";
  let observer = null;
  const sources = new WeakMap();

  function storage() {
    try { return root.localStorage || null; } catch { return null; }
  }
  function host() {
    const object = root.CorvaneKeyboard;
    return object && typeof object === "object" ? object : null;
  }
  function storedLanguage() {
    try {
      const value = storage() && storage().getItem(STORAGE_KEY);
      return LANGUAGES.includes(value) ? value : null;
    } catch {
      return null;
    }
  }

  function skipped(element) {
    for (let node = element; node && node.nodeType === 1; node = node.parentElement) {
      if (SKIPPED.has(node.tagName.toUpperCase())) return true;
      if (node.hasAttribute("data-no-i18n")) return true;
      if (UNTRANSLATED.has(node.id) || UNTRANSLATED_SHARE.has(node.getAttribute("data-share"))) return true;
      if (node.namespaceURI === "http://www.w3.org/2000/svg") return true;
    }
    return false;
  }

  function titled(element) {
    for (let node = element; node && node.nodeType === 1; node = node.parentElement) {
      if (node.hasAttribute("data-no-title")) return false;
      const tag = node.tagName.toUpperCase();
      if (tag === "PRE" || tag === "CODE") return false;
      if (tag === "P" && node.closest("button")) return false;
      if (TITLED_TAGS.has(tag)) return true;
      if (tag === "A" && node.closest("nav")) return true;
      if (TITLED_CLASSES.some((name) => node.classList.contains(name))) return true;
    }
    return false;
  }

  function rendered(source, element) {
    const match = /^(\s*)([\s\S]*?)(\s*)$/.exec(source);
    let text = translateIn(match[2], language);
    if (titled(element)) text = titleCase(text, language);
    return match[1] + text + match[3];
  }

  function translateNode(node) {
    const element = node.parentElement;
    if (!element || skipped(element)) return;
    const known = sources.get(node);
    let source = node.data;
    if (known && node.data === known.written) source = known.source;
    if (source.trim() === "") return;
    const written = rendered(source, element);
    sources.set(node, { source, written });
    if (node.data !== written) node.data = written;
  }

  function translateAttributes(element) {
    if (skipped(element) && !["INPUT", "TEXTAREA"].includes(element.tagName)) return;
    if (element.closest("[data-no-i18n]")) return;
    for (const name of ["title", "aria-label", "placeholder"]) {
      if (!element.hasAttribute(name)) continue;
      const key = "i18n" + name;
      const value = element.getAttribute(name);
      let record = sources.get(element) || {};
      if (!record[key] || record[key].written !== value) record[key] = { source: value };
      let text = translateIn(record[key].source, language);
      if (name !== "placeholder") text = titleCase(text, language);
      record[key].written = text;
      sources.set(element, record);
      if (value !== text) element.setAttribute(name, text);
    }
  }

  function translateTree(rootNode) {
    const document = root.document;
    if (rootNode.nodeType === 3) return translateNode(rootNode);
    if (rootNode.nodeType !== 1) return;
    if (rootNode.matches("[title],[aria-label],[placeholder]")) translateAttributes(rootNode);
    for (const element of rootNode.querySelectorAll("[title],[aria-label],[placeholder]")) translateAttributes(element);
    const walker = document.createTreeWalker(rootNode, 4 /* NodeFilter.SHOW_TEXT */);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) translateNode(node);
  }

  function translateTitle() {
    const document = root.document;
    if (!document.documentElement.dataset.sourceTitle) document.documentElement.dataset.sourceTitle = document.title;
    document.title = translateIn(document.documentElement.dataset.sourceTitle, language);
  }

  function updateChoosers() {
    const document = root.document;
    for (const select of document.querySelectorAll("select[data-language]")) {
      select.value = language;
      let button = select.nextElementSibling;
      if (!button || !button.classList.contains("language-switch")) {
        select.hidden = true;
        button = document.createElement("button");
        button.type = "button";
        button.className = "language-switch";
        button.setAttribute("role", "switch");
        button.setAttribute("data-no-i18n", "");
        const english = document.createElement("span");
        english.textContent = "EN";
        english.className = "language-en";
        const indonesian = document.createElement("span");
        indonesian.textContent = "ID";
        indonesian.className = "language-id";
        button.append(english, indonesian);
        button.addEventListener("click", () => api.setLanguage(language === "id" ? "en" : "id"));
        select.after(button);
      }
      button.setAttribute("aria-checked", String(language === "id"));
      button.setAttribute("aria-label", language === "en"
        ? "Language: " + (language === "id" ? "Indonesian" : "English")
        : "Bahasa: " + (language === "id" ? "Indonesia" : "Inggris"));
    }
  }

  function withoutObserver(work) {
    if (observer) observer.disconnect();
    try {
      work();
    } finally {
      if (observer) observer.observe(root.document.body, { subtree: true, childList: true, characterData: true,
        attributes: true, attributeFilter: ["title", "aria-label", "placeholder"] });
    }
  }

  function apply() {
    const document = root.document;
    if (!document || !document.body) return;
    withoutObserver(() => {
      document.documentElement.lang = language;
      translateTitle();
      updateChoosers();
      translateTree(document.body);
    });
    if (!observer && typeof root.MutationObserver === "function") {
      observer = new root.MutationObserver((records) => {
        withoutObserver(() => {
          for (const record of records) {
            if (record.type === "characterData") translateNode(record.target);
            else if (record.type === "attributes") translateAttributes(record.target);
            else for (const node of record.addedNodes) translateTree(node);
          }
        });
      });
      withoutObserver(() => {});
    }
  }

  function adopt(value, announce) {
    if (!LANGUAGES.includes(value) || value === language) return;
    language = value;
    apply();
    if (announce && typeof root.dispatchEvent === "function" && typeof root.CustomEvent === "function") {
      root.dispatchEvent(new root.CustomEvent("oxae:language", { detail: { language } }));
    }
  }

  const api = {
    get language() { return language; },
    translate(text) { return translateIn(text, language); },
    setLanguage(value) {
      if (!LANGUAGES.includes(value)) return false;
      try { storage() && storage().setItem(STORAGE_KEY, value); } catch { /* private mode */ }
      const changed = value !== language;
      if (changed) adopt(value, true);
      else apply();
      return true;
    },
    apply,
    // Plain functions for other scripts and the tests.
    translateIn,
    titleCase,
    dictionary: DICTIONARY,
  };

  function start() {
    let initial = storedLanguage() || "id";
    const android = host();
    if (android && typeof android.getLanguage === "function") {
      try {
        const fromApp = android.getLanguage();
        if (LANGUAGES.includes(fromApp)) {
          initial = fromApp;
          try { storage() && storage().setItem(STORAGE_KEY, fromApp); } catch { /* private mode */ }
        }
      } catch { /* the app's object failed; keep the stored choice */ }
    }
    language = initial;
    apply();
    const follow = () => {
      const stored = storedLanguage();
      if (stored) adopt(stored, false);
    };
    root.addEventListener("storage", (event) => { if (event.key === STORAGE_KEY) follow(); });
    root.addEventListener("focus", follow);
    root.addEventListener("pageshow", follow);
    root.addEventListener("oxae:language", (event) => {
      const android = host();
      if (android && typeof android.setLanguage === "function") {
        try { android.setLanguage(event.detail.language); } catch { /* ignored by the app */ }
      }
    });
  }

  if (root.document && typeof root.addEventListener === "function") {
    if (root.document.readyState === "loading") root.document.addEventListener("DOMContentLoaded", start);
    else start();
  }

  return api;
});
