// Texts in both languages, title case, and the pairing-link fragment.
import assert from "node:assert/strict";
import fs from "node:fs";
import { describe, test } from "node:test";
import "../../setup/public/host.js";
import "../../assets/share-ui.js";
import { CorvaneI18n, CorvanePortal, CorvaneViewer } from "./support/fakes.mjs";

const { translateIn, titleCase } = CorvaneI18n;

describe("viewer status texts", () => {
  const english = {
    "Meminta persetujuan komputer…": "Requesting PC Approval…",
    "Menunggu persetujuan di komputer…": "Waiting for PC Approval…",
    "Terhubung": "Connected",
    "Menghubungkan kembali…": "Reconnecting…",
    "Pengaturan diterapkan": "Settings Applied",
    "Mencoba Cloudflare Relay…": "Trying Cloudflare Relay…",
    "Koneksi gagal": "Connection Failed",
    "Sesi dihentikan": "Session Ended",
    "Komputer menolak permintaan akses.": "The PC Denied Access.",
    "Sesi dihentikan. Buat kode baru di komputer.": "The session ended. Generate a new code on the PC.",
    "Koneksi ditutup. Periksa ID/kode dan coba lagi.": "The connection closed. Check the ID and code, then try again.",
    "Server tidak dapat dijangkau. Periksa internet dan alamat server.":
      "The server cannot be reached. Check your internet connection and server address.",
    "Batas pemulihan habis. Buat kode pairing baru.": "Recovery timed out. Create a new pairing code.",
    "Cloudflare Relay belum tersedia. Periksa konfigurasi TURN pada PC.":
      "Cloudflare Relay is not available. Check TURN settings on the PC.",
    "Koneksi langsung belum berhasil. Gunakan mode Otomatis di PC untuk mengizinkan relay.":
      "The direct connection failed. Use Automatic mode on the PC to allow relay.",
    "Windows menolak input. Periksa jendela aktif atau hak akses aplikasi.":
      "Windows rejected the input. Check the active window or application privileges.",
    "Tombol atau shortcut ini belum didukung bridge. Gunakan tombol pintasan yang tersedia.":
      "This key or shortcut is not supported by the bridge. Use the available on-screen shortcuts.",
  };

  test("every text the viewer writes has its English version, both ways", () => {
    const written = Object.values(CorvaneViewer.TEXT);
    written.push("Tombol atau shortcut ini belum didukung bridge. Gunakan tombol pintasan yang tersedia.");
    for (const text of written) {
      assert.ok(text in english, `no expectation for ${text}`);
      assert.equal(translateIn(text, "en"), english[text]);
      assert.equal(translateIn(english[text], "id"), text);
      assert.equal(translateIn(text, "id"), text);
    }
  });

  test("lookup ignores letter case and folds white space; unknown texts pass unchanged", () => {
    assert.equal(translateIn("  meminta   PERSETUJUAN\nkomputer…  ", "en"), "Requesting PC Approval…");
    assert.equal(translateIn("connection failed", "id"), "Koneksi gagal");
    const fromPC = "Layar Windows tidak dapat ditangkap";
    assert.equal(translateIn(fromPC, "en"), fromPC);
    assert.equal(translateIn("Kamera 2", "en"), "Camera 2");
    assert.equal(translateIn("Camera 3", "id"), "Kamera 3");
    assert.equal(translateIn("   ", "en"), "   ");
  });

  test("the reset confirmation has both languages", () => {
    assert.equal(translateIn("Reset Pengaturan?", "en"), "Reset Settings?");
    assert.equal(translateIn("Kembalikan pengaturan ke nilai bawaan? Tindakan ini tidak menghapus aplikasi atau berkas Anda.", "en"),
      "Restore default settings? Your apps and files will stay intact.");
    assert.equal(translateIn("Batal", "en"), "Cancel");
  });
});

describe("dictionary coverage", () => {
  const SCANNER = ["Pindai QR", "Menyiapkan kamera…",
    "Kamera tidak tersedia. Gunakan browser terbaru atau isi ID dan kode secara manual.",
    "Kamera dijeda. Ketuk Coba kamera lagi untuk melanjutkan.", "Coba kamera lagi", "Arahkan QR dari PC ke dalam bingkai.",
    "Lensa aktif: ", "Kamera depan", "Kamera belakang",
    "QR belum terbaca. Arahkan kamera lebih dekat dan pastikan QR terlihat utuh.",
    "Lensa tersebut belum tersedia. Kamera sebelumnya dipakai kembali. Pilihan lensa mengikuti kamera yang disediakan browser atau aplikasi.",
    "Izin kamera belum diberikan. Izinkan kamera pada pengaturan aplikasi atau browser, lalu coba lagi.",
    "Kamera tidak ditemukan. Gunakan ID dan kode secara manual.",
    "Kamera belum dapat dibuka. Tutup aplikasi lain yang memakai kamera, lalu coba lagi.",
    "Matikan lampu", "Nyalakan lampu", "Lampu kamera belum dapat digunakan.",
    "QR bukan pairing Corvane yang valid, atau sudah kedaluwarsa.", "Masukkan ID dan Kode", "Ganti lensa", "Tutup"];

  test("every text the page's scripts write has an English side", () => {
    const written = [...Object.values(globalThis.CorvaneHostParts.TEXT), ...Object.values(globalThis.CorvaneShareUI.STATE_TEXTS),
      CorvanePortal.INVALID, CorvanePortal.READ, CorvanePortal.SERVICE_OFF, "Berbagi aktif", ...SCANNER];
    for (const text of written) {
      const english = translateIn(text, "en");
      assert.notEqual(english.trim(), text.trim(), `no English for ${text}`);
      assert.equal(translateIn(english, "id").trim(), text.trim(), `${text}: back again`);
    }
    assert.equal(translateIn("Lensa aktif: ", "en"), "Active lens:", "the lens prefix is found with its space");
  });

  test("every text of the page's markup has an entry", () => {
    const html = fs.readFileSync(new URL("../../setup/public/index.html", import.meta.url), "utf8")
      .replace(/<script[\s\S]*?<\/script>/g, "").replace(/<svg[\s\S]*?<\/svg>/g, "")
      .replace(/<([a-z]+)[^>]*data-no-i18n[^>]*>[^<]*<\/\1>/g, "").replace(/<option[^>]*>[^<]*<\/option>/g, "");
    const texts = [...html.matchAll(/>([^<>]+)</g)].map((match) => match[1].replace(/\s+/g, " ").trim())
      .concat([...html.matchAll(/(?:aria-label|title|placeholder)="([^"]+)"/g)].map((match) => match[1]))
      .filter((text) => /\p{L}/u.test(text));
    // The same in both languages.
    const same = new Set(["Reset Zoom", "Volume", "—"]);
    const missing = texts.filter((text) => !same.has(text) && translateIn(text, "en") === text);
    assert.ok(texts.length > 80, `the markup's texts were found (${texts.length})`);
    assert.deepEqual([...new Set(missing)], []);
    assert.equal(translateIn("Corvane — Desktop Jarak Jauh", "en"), "Corvane — Remote Desktop");
  });
});

describe("title case", () => {
  const cases = [
    ["en", "connect a device", "Connect a Device"],
    ["en", "frames per second", "Frames Per Second"],
    ["en", "the pc and the phone", "The PC and the Phone"],
    ["id", "hubungkan ke pc dengan wi-fi", "Hubungkan ke PC dengan Wi-Fi"],
    ["id", "dari hp", "Dari HP"],
    ["en", "RESET SETTINGS", "Reset Settings"],
    ["en", "open corvane via webrtc", "Open Corvane via WebRTC"],
    ["en", "file.txt in c:\\users/name", "File.txt in C:\\users/name"],
    ["en", "port 8876 x86_64 build", "Port 8876 x86_64 Build"],
    ["en", "24 khz · mono", "24 kHz · Mono"],
    ["en", "ip:port", "IP:Port"],
    ["en", "a", "A"],
    ["en", "enter id and code", "Enter ID and Code"],
    ["en", "share this pc", "Share This PC"],
    ["en", "and the rest", "And the Rest"],
    ["en", "a way in via tls", "A Way in via TLS"],
    ["id", "BERBAGI AKTIF", "Berbagi Aktif"],
    ["id", "kendalikan pc windows dari hp, di mana saja", "Kendalikan PC Windows dari HP, di Mana Saja"],
    ["id", "setujui di pc melalui wi-fi atau usb", "Setujui di PC melalui Wi-Fi atau USB"],
    ["id", "dan untuk hp", "Dan untuk HP"],
    ["id", "unduh apk dan exe", "Unduh APK dan EXE"],
    ["en", "a DIRECT LINK", "A Direct Link"],
    ["en", "x A", "X a"],
    ["en", "h264 at 30fps or mp4", "h264 at 30fps or mp4"],
    ["en", "open docs/readme.md or .hidden and path\\to_file", "Open docs/readme.md or .hidden and path\\to_file"],
    ["en", "alt + tab · ctrl + c", "Alt + Tab · Ctrl + C"],
  ];
  for (const [language, text, expected] of cases) {
    test(`${language}: ${text}`, () => assert.equal(titleCase(text, language), expected));
  }
});

describe("pairing link", () => {
  const now = 1_800_000_000;
  const link = (fragment) => CorvanePortal.parsePairing(fragment, now);

  test("a valid link gives the ID, code and expiry", () => {
    assert.deepEqual(link(`#pair=ABCDEF012345&code=01234567&expires=${now + 300}`),
      { id: "ABCDEF012345", code: "01234567", expires: now + 300 });
    assert.ok(link(`#pair=ABCDEF012345&expires=${now + 1}&code=01234567`), "the order after pair does not matter");
  });

  test("anything else is refused", () => {
    const refused = {
      "lower-case ID": `#pair=abcdef012345&code=01234567&expires=${now + 300}`,
      "short ID": `#pair=ABCDEF01234&code=01234567&expires=${now + 300}`,
      "non-hex ID": `#pair=ABCDEF01234G&code=01234567&expires=${now + 300}`,
      "7-digit code": `#pair=ABCDEF012345&code=0123456&expires=${now + 300}`,
      "fourth parameter": `#pair=ABCDEF012345&code=01234567&expires=${now + 300}&x=1`,
      "repeated parameter": `#pair=ABCDEF012345&code=01234567&code=01234567&expires=${now + 300}`,
      "missing expiry": "#pair=ABCDEF012345&code=01234567&other=1",
      "expired": `#pair=ABCDEF012345&code=01234567&expires=${now - 1}`,
      "expiring now": `#pair=ABCDEF012345&code=01234567&expires=${now}`,
      "11-digit expiry": `#pair=ABCDEF012345&code=01234567&expires=${now + 300}0`,
      "not a pairing fragment": `#hubungkan`,
      "not beginning with pair": `#code=01234567&pair=ABCDEF012345&expires=${now + 300}`,
      "encoded space": `#pair=ABCDEF012345&code=0123456%20&expires=${now + 300}`,
    };
    for (const [name, fragment] of Object.entries(refused)) assert.equal(link(fragment), null, name);
  });
});
