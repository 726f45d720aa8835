// Indonesian / English texts of the Ombrix page. The page and its scripts are written in
// Indonesian; this dictionary gives every text its English form. Elements marked with
// data-i18n (their text) or data-i18n-attrs (the named attributes) are rewritten whenever
// the language changes, so scripts set texts through setText() and never build English
// themselves. Texts the engine sends (its refusals) are translated too when known; an
// unknown text is shown as it came.
(function (root) {
  "use strict";

  const STORAGE_KEY = "ombrix.language";
  const LANGUAGES = ["id", "en"];

  // [Indonesian, English]. "{name}" marks a value filled in by the caller.
  const DICTIONARY = [
    // Page frame.
    ["Ombrix — aplikasi HP di PC", "Ombrix — phone apps on your PC"],
    ["Langsung ke isi", "Skip to content"],
    ["Bahasa", "Language"],
    ["Pengaturan", "Settings"],
    ["Dikembangkan oleh Oxae", "Developed by Oxae"],
    ["Ombrix {version}", "Ombrix {version}"],
    ["Muat ulang halaman", "Reload page"],
    ["Tutup pesan", "Close message"],
    ["Tutup", "Close"],
    ["Batal", "Cancel"],
    // Phone panel.
    ["HP", "Phone"],
    ["Belum ada HP terhubung.", "No phone connected."],
    ["Hubungkan HP di Wi-Fi yang sama dengan PC ini lewat Debugging nirkabel.",
      "Connect a phone on the same Wi-Fi as this PC through Wireless debugging."],
    ["Alamat", "Address"],
    ["Status", "Status"],
    ["Baterai", "Battery"],
    ["Online", "Online"],
    ["Offline — periksa Wi-Fi HP dan Debugging nirkabel.", "Offline — check the phone's Wi-Fi and Wireless debugging."],
    ["Memeriksa…", "Checking…"],
    ["{level}%", "{level}%"],
    ["{level}%, mengisi daya", "{level}%, charging"],
    ["Tidak diketahui", "Unknown"],
    ["Hubungkan HP", "Connect phone"],
    ["Sandingkan dengan kode", "Pair with code"],
    ["Sandingkan dengan QR", "Pair with QR code"],
    ["Terhubung ke {serial}.", "Connected to {serial}."],
    ["ADB belum ditemukan. Tutup dan buka Oxae-bridge untuk menyiapkan ADB resmi.",
      "ADB was not found. Close and reopen Oxae-bridge to set up the official ADB."],
    // Apps.
    ["Aplikasi", "Apps"],
    ["Cari aplikasi", "Search apps"],
    ["Muat ulang daftar", "Reload list"],
    ["Hubungkan HP untuk melihat aplikasinya.", "Connect a phone to see its apps."],
    ["Memuat daftar aplikasi…", "Loading the app list…"],
    ["{count} aplikasi", "{count} apps"],
    ["{shown} dari {count} aplikasi", "{shown} of {count} apps"],
    ["Tidak ada aplikasi yang cocok.", "No app matches."],
    ["Ikon belum dapat dimuat: {error}", "Icons could not be loaded: {error}"],
    // Connect dialog.
    ["IP:Port koneksi", "Connection IP:port"],
    ["Lihat IP:Port di Setelan → Opsi developer → Debugging nirkabel pada HP.",
      "Find the IP:port under Settings → Developer options → Wireless debugging on the phone."],
    ["Hubungkan", "Connect"],
    ["Menghubungkan…", "Connecting…"],
    ["HP di sekitar", "Phones nearby"],
    ["Cari lagi", "Search again"],
    ["Mencari HP…", "Looking for phones…"],
    ["Belum ada HP yang terlihat. Buka Debugging nirkabel di HP yang ada di Wi-Fi yang sama.",
      "No phone seen yet. Open Wireless debugging on a phone on the same Wi-Fi."],
    ["Terhubung ke ADB", "Connected to ADB"],
    ["Terlihat di Wi-Fi", "Seen on Wi-Fi"],
    ["HP tersandingkan. Masukkan IP:Port koneksi dari Debugging nirkabel, atau pilih HP di bawah.",
      "Phone paired. Enter the connection IP:port from Wireless debugging, or choose the phone below."],
    // Pair by code dialog.
    ["Di HP: Debugging nirkabel → Sandingkan perangkat dengan kode penyandingan. Masukkan IP:Port dan kode yang tampil di sana.",
      "On the phone: Wireless debugging → Pair device with pairing code. Enter the IP:port and the code it shows."],
    ["IP:Port penyandingan", "Pairing IP:port"],
    ["Kode penyandingan (6 digit)", "Pairing code (6 digits)"],
    ["Sandingkan", "Pair"],
    ["Menyandingkan…", "Pairing…"],
    // Pair by QR dialog.
    ["Di HP: Debugging nirkabel → Sandingkan perangkat dengan kode QR, lalu pindai kode ini.",
      "On the phone: Wireless debugging → Pair device with QR code, then scan this code."],
    ["Kode QR penyandingan", "Pairing QR code"],
    ["Membuat kode QR…", "Creating the QR code…"],
    ["Menunggu HP memindai kode QR…", "Waiting for the phone to scan the QR code…"],
    ["Berlaku {seconds} detik lagi.", "Valid for {seconds} more seconds."],
    ["HP tersandingkan. Menghubungkan…", "Phone paired. Connecting…"],
    ["HP tersandingkan dan terhubung ke {serial}.", "Phone paired and connected to {serial}."],
    ["HP tersandingkan. Hubungkan HP dengan IP:Port dari Debugging nirkabel.",
      "Phone paired. Connect it with the IP:port from Wireless debugging."],
    ["HP tersandingkan, tetapi belum terhubung: {error}", "Phone paired but not connected yet: {error}"],
    ["Kode QR kedaluwarsa. Buat kode QR baru.", "The QR code has expired. Create a new QR code."],
    ["Buat kode QR baru", "Create a new QR code"],
    // Settings dialog.
    ["Batas jendela sesi", "Session window limit"],
    ["Ombrix membuka paling banyak {count} jendela aplikasi atau cermin sekaligus.",
      "Ombrix opens at most {count} app or mirror windows at once."],
    ["Versi", "Version"],
    ["ADB", "ADB"],
    ["Siap", "Ready"],
    ["Belum ditemukan", "Not found"],
    // The page's own failures.
    ["Ombrix tidak menjawab. Pastikan jendela Ombrix masih terbuka.",
      "Ombrix is not answering. Make sure the Ombrix window is still open."],
    ["Jawaban Ombrix tidak terbaca.", "Ombrix's answer could not be read."],
    ["Permintaan gagal (HTTP {status}).", "The request failed (HTTP {status})."],
    // The engine's refusals.
    ["Sesi berubah. Sambungkan ulang penghubung atau muat ulang halaman lokal.",
      "The session changed. Reconnect the link or reload the local page."],
    ["Host ditolak.", "Host refused."],
    ["Penghubung bukan milik peluncur desktop.", "This connector was not started by the desktop launcher."],
    ["Website belum diizinkan. Klik Buka Ombrix lalu izinkan website ini pada aplikasi Windows.",
      "This website is not allowed yet. Click Open Ombrix, then allow this website in the Windows app."],
    ["Operasi melewati batas waktu.", "The operation timed out."],
    ["Data permintaan tidak valid.", "The request data is not valid."],
    ["Nilai kontrol di luar batas.", "The value is out of range."],
    ["Tutup sebagian sesi sebelum menurunkan batas jendela.", "Close some sessions before lowering the window limit."],
    ["ADB gagal.", "ADB failed."],
    ["Masukkan IPv4:port dari halaman Debugging nirkabel, misalnya 192.168.1.65:45173.",
      "Enter the IPv4:port from the Wireless debugging page, for example 192.168.1.65:45173."],
    ["Gunakan alamat IP lokal HP dan port yang valid.", "Use the phone's local IP address and a valid port."],
    ["Tutup sesi lama sebelum mengganti alamat HP. Alamat yang sama dapat dihubungkan ulang.",
      "Close the open sessions before changing the phone's address. The same address can be reconnected."],
    ["Kode penyandingan harus 6 digit.", "The pairing code must have 6 digits."],
    ["Penyandingan gagal. Periksa kode dan IP:Port penyandingan.", "Pairing failed. Check the code and the pairing IP:port."],
    ["Tutup sesi aplikasi sebelum menyandingkan HP baru.", "Close the app sessions before pairing a new phone."],
    ["Perbarui penghubung Ombrix untuk memakai pairing QR.", "Update the Ombrix connector to use QR pairing."],
    ["Sesi pairing QR tidak valid.", "The QR pairing session is not valid."],
    ["Layanan QR ambigu. Buat QR baru dan coba lagi.", "The QR service is ambiguous. Create a new QR code and try again."],
    ["Pairing QR gagal. Pastikan menu pemindai QR di HP masih terbuka, lalu buat QR baru.",
      "QR pairing failed. Make sure the QR scanner on the phone is still open, then create a new QR code."],
    ["Hubungkan HP dahulu.", "Connect a phone first."],
    ["Maksimal 24 ikon per permintaan.", "At most 24 icons per request."],
    ["Paket ikon harus berasal dari daftar aplikasi HP terhubung.",
      "Icon packages must come from the connected phone's app list."],
    ["Nama paket aplikasi tidak valid.", "The app package name is not valid."],
    ["Komponen vendor/scrcpy-server-v5.0.1 tidak ditemukan. Ekstrak seluruh paket ZIP.",
      "The component vendor/scrcpy-server-v5.0.1 was not found. Extract the whole ZIP package."],
  ];

  // Engine texts that carry ADB's own output after them: the start is translated, the
  // output stays as ADB wrote it.
  const PREFIXES = [
    ["HP belum siap. ", "The phone is not ready. "],
    ["Daftar aplikasi belum dapat dibaca. ", "The app list cannot be read yet. "],
    ["ADB belum ditemukan: ", "ADB was not found: "],
  ];

  const english = new Map(DICTIONARY);

  function fill(template, values) {
    if (!values) return template;
    return template.replace(/\{(\w+)\}/g, (whole, name) => (name in values ? String(values[name]) : whole));
  }

  function translateOne(text, language) {
    if (language !== "en") return text;
    if (english.has(text)) return english.get(text);
    const prefix = PREFIXES.find(([indonesian]) => text.startsWith(indonesian));
    return prefix ? prefix[1] + text.slice(prefix[0].length) : text;
  }

  // The text in `language`: the dictionary's entry, or a known prefix translated, or the
  // text itself, with the values filled in. A value that is itself a known text (an
  // engine refusal quoted in a sentence) is translated as well; addresses and numbers
  // are not in the dictionary and stay as they are.
  function translate(text, language, values) {
    const translated = values
      ? Object.fromEntries(Object.entries(values).map(([name, value]) => [name, translateOne(String(value), language)]))
      : null;
    return fill(translateOne(text, language), translated);
  }

  function storedLanguage(storage) {
    try {
      const stored = storage && storage.getItem(STORAGE_KEY);
      return LANGUAGES.includes(stored) ? stored : "id";
    } catch {
      return "id";
    }
  }

  let storage = null;
  try {
    storage = root.localStorage || null;
  } catch {
    storage = null;
  }
  let language = storedLanguage(storage);
  const listeners = [];
  // What each marked element says in Indonesian, and the values filled into it.
  const sources = new WeakMap();

  function t(text, values) {
    return translate(text, language, values);
  }

  function sourceOf(element) {
    let source = sources.get(element);
    if (!source) {
      source = { text: null, values: null, attrs: {} };
      if (element.hasAttribute("data-i18n")) source.text = element.textContent.trim();
      for (const name of (element.getAttribute("data-i18n-attrs") || "").split(/\s+/).filter(Boolean)) {
        source.attrs[name] = element.getAttribute(name) || "";
      }
      sources.set(element, source);
    }
    return source;
  }

  function render(element) {
    const source = sourceOf(element);
    if (source.text !== null) element.textContent = t(source.text, source.values);
    for (const [name, text] of Object.entries(source.attrs)) element.setAttribute(name, t(text));
  }

  // Rewrites every marked element under `scope` into the current language.
  function apply(scope) {
    const within = scope || root.document;
    if (!within) return;
    if (within === root.document) within.documentElement.lang = language;
    for (const element of within.querySelectorAll("[data-i18n], [data-i18n-attrs]")) render(element);
  }

  // Gives an element an Indonesian text (with values) that follows the language.
  function setText(element, text, values) {
    element.setAttribute("data-i18n", "");
    const source = sourceOf(element);
    source.text = text;
    source.values = values || null;
    render(element);
  }

  // Gives an element an attribute whose Indonesian text follows the language.
  function setAttr(element, name, text) {
    const source = sourceOf(element);
    source.attrs[name] = text;
    const names = new Set((element.getAttribute("data-i18n-attrs") || "").split(/\s+/).filter(Boolean));
    names.add(name);
    element.setAttribute("data-i18n-attrs", [...names].join(" "));
    element.setAttribute(name, t(text));
  }

  function setLanguage(next) {
    if (!LANGUAGES.includes(next)) return;
    language = next;
    try {
      storage?.setItem(STORAGE_KEY, next);
    } catch {
      // A browser that refuses storage still switches, for this page only.
    }
    apply();
    for (const listener of listeners) listener(next);
  }

  root.OmbrixI18n = {
    STORAGE_KEY,
    LANGUAGES,
    DICTIONARY,
    PREFIXES,
    translate,
    storedLanguage,
    t,
    apply,
    setText,
    setAttr,
    setLanguage,
    onChange(listener) {
      listeners.push(listener);
    },
    get language() {
      return language;
    },
  };
})(globalThis);
