// The phone engine page's own logic, without a browser: its texts in both languages, what
// an engine answer means (stale session, refusal, silence), the API's token and body, the
// icon batches, the QR pairing steps and the list of phones in reach.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { describe, test } from "node:test";
import "../../engine/web/i18n.js";
import "../../engine/web/app.js";
import "../../engine/web/wifi.js";

const { OmbrixI18n: I18n, Ombrix, OmbrixWifi: Wifi } = globalThis;
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const read = (file) => fs.readFileSync(path.join(root, file), "utf8");
const english = new Map(I18n.DICTIONARY);

// The Indonesian texts the page's HTML marks for translation: element texts and the
// attributes named in data-i18n-attrs.
function pageTexts(html) {
  const texts = [];
  for (const match of html.matchAll(/<(\w+)((?:[^>"]|"[^"]*")*)>([^<]*)(?=<)/g)) {
    const [, , attributes, content] = match;
    if (/\sdata-i18n(?=[\s>=]|$)(?!-)/.test(attributes)) texts.push(content.trim());
    const named = /\sdata-i18n-attrs="([^"]*)"/.exec(attributes);
    for (const name of named ? named[1].split(/\s+/) : []) {
      const value = new RegExp(`\\s${name}="([^"]*)"`).exec(attributes);
      assert.ok(value, `${name} is named in data-i18n-attrs but missing: <${match[1]}${attributes}>`);
      texts.push(value[1]);
    }
  }
  return texts;
}

const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe("texts", () => {
  test("every text of the page and its scripts has an English form with the same placeholders", () => {
    const texts = [...pageTexts(read("engine/web/index.html")), ...Object.values(Ombrix.TEXT), ...Object.values(Wifi.TEXT)];
    assert.ok(texts.length > 60, "the HTML parse found the page's texts");
    const missing = texts.filter((text) => !english.has(text));
    assert.deepEqual(missing, []);
    const indonesian = I18n.DICTIONARY.map(([id]) => id);
    assert.equal(new Set(indonesian).size, indonesian.length, "each Indonesian text once");
    for (const [id, en] of I18n.DICTIONARY) assert.deepEqual(placeholders(en), placeholders(id), id);
  });

  test("the engine's refusals are known, so the English page never shows them in Indonesian", () => {
    const sources = ["engine/access.h", "engine/core_routes.cpp", "engine/routes.cpp",
      ...fs.readdirSync(path.join(root, "engine/phone")).filter((f) => f.endsWith(".cpp")).map((f) => `engine/phone/${f}`)];
    const refusals = new Set();
    for (const file of sources) {
      const text = read(file).replace(/"\s*\n\s*"/g, "");
      for (const match of text.matchAll(/\b\w*Text\s*=\s*\n?\s*"([^"]+)"/g)) refusals.add(match[1]);
    }
    assert.ok(refusals.size >= 15, `found ${refusals.size} refusal texts`);
    const unknown = [...refusals].filter((text) => I18n.translate(text, "en") === text);
    assert.deepEqual(unknown, []);
  });

  test("translation: entries, engine texts with ADB's output after them, values, unknown texts", () => {
    const cases = [
      ["Hubungkan HP", "id", null, "Hubungkan HP"],
      ["Hubungkan HP", "en", null, "Connect phone"],
      ["{level}%, mengisi daya", "en", { level: 76 }, "76%, charging"],
      ["Terhubung ke {serial}.", "id", { serial: "192.168.1.65:45173" }, "Terhubung ke 192.168.1.65:45173."],
      // A refusal quoted inside a sentence is translated with it; an address is not.
      ["Ikon belum dapat dimuat: {error}", "en", { error: "Hubungkan HP dahulu." },
        "Icons could not be loaded: Connect a phone first."],
      ["HP belum siap. failed to authenticate to 192.168.1.65:45173", "en", null,
        "The phone is not ready. failed to authenticate to 192.168.1.65:45173"],
      ["HP belum siap. offline", "id", null, "HP belum siap. offline"],
      ["error: closed", "en", null, "error: closed"],
      ["Permintaan gagal (HTTP {status}).", "en", { status: 413 }, "The request failed (HTTP 413)."],
      ["Berlaku {seconds} detik lagi.", "en", {}, "Valid for {seconds} more seconds."],
    ];
    for (const [text, language, values, expected] of cases) {
      assert.equal(I18n.translate(text, language, values), expected, `${language}: ${text}`);
    }
  });

  test("the stored language: Indonesian unless English was chosen", () => {
    const storage = (value) => ({ getItem: (key) => (key === I18n.STORAGE_KEY ? value : null) });
    assert.equal(I18n.storedLanguage(null), "id");
    assert.equal(I18n.storedLanguage(storage(null)), "id");
    assert.equal(I18n.storedLanguage(storage("en")), "en");
    assert.equal(I18n.storedLanguage(storage("fr")), "id");
    assert.equal(I18n.storedLanguage({ getItem() { throw new Error("denied"); } }), "id");
  });
});

describe("engine answers", () => {
  test("what each answer means", () => {
    const stale = "Sesi berubah. Sambungkan ulang penghubung atau muat ulang halaman lokal.";
    const cases = [
      [200, '{"serial":"192.168.1.65:45173"}', { ok: true, data: { serial: "192.168.1.65:45173" } }],
      [200, "<html>", { ok: false, stale: false, text: Ombrix.TEXT.unreadable, values: null }],
      [200, "[1]", { ok: false, stale: false, text: Ombrix.TEXT.unreadable, values: null }],
      [403, JSON.stringify({ error: stale }), { ok: false, stale: true, text: stale, values: null }],
      [403, "Host ditolak.", { ok: false, stale: false, text: "Host ditolak.", values: null }],
      [400, '{"error":"Kode penyandingan harus 6 digit."}',
        { ok: false, stale: false, text: "Kode penyandingan harus 6 digit.", values: null }],
      [409, '{"error":"Tutup sesi aplikasi sebelum menyandingkan HP baru."}',
        { ok: false, stale: false, text: "Tutup sesi aplikasi sebelum menyandingkan HP baru.", values: null }],
      [413, "Payload Too Large", { ok: false, stale: false, text: Ombrix.TEXT.httpFailed, values: { status: 413 } }],
      [500, "", { ok: false, stale: false, text: Ombrix.TEXT.httpFailed, values: { status: 500 } }],
      [404, "404: Not Found", { ok: false, stale: false, text: Ombrix.TEXT.httpFailed, values: { status: 404 } }],
    ];
    for (const [status, body, expected] of cases) assert.deepEqual(Ombrix.interpretAnswer(status, body), expected, `${status} ${body}`);
  });

  test("the API sends the token on every call, JSON only with a body, and stops after a stale answer", async () => {
    const sent = [];
    let answer = { status: 200, body: '{"devices":[],"nearby":[]}' };
    const fetch = async (url, options) => {
      sent.push({ url, ...options });
      if (answer === "down") throw new TypeError("Failed to fetch");
      return { status: answer.status, text: async () => answer.body };
    };
    const staleSeen = [];
    const api = Ombrix.createApi({ token: "tok", fetch, onStale: (error) => staleSeen.push(error.text) });

    assert.deepEqual(await api.get("/api/devices"), { devices: [], nearby: [] });
    await api.post("/api/pair", { endpoint: "192.168.1.65:37001", code: "482913" });
    assert.deepEqual(sent.map((s) => [s.method, s.url, s.headers, s.body]), [
      ["GET", "/api/devices", { "X-Session": "tok" }, undefined],
      ["POST", "/api/pair", { "X-Session": "tok", "Content-Type": "application/json" },
        '{"endpoint":"192.168.1.65:37001","code":"482913"}'],
    ]);

    answer = { status: 400, body: '{"error":"Penyandingan gagal. Periksa kode dan IP:Port penyandingan."}' };
    await assert.rejects(api.post("/api/pair", {}), { text: "Penyandingan gagal. Periksa kode dan IP:Port penyandingan.", stale: false });
    answer = "down";
    await assert.rejects(api.get("/api/state"), { text: Ombrix.TEXT.noAnswer, stale: false });

    answer = { status: 403, body: '{"error":"Sesi berubah. Sambungkan ulang penghubung atau muat ulang halaman lokal."}' };
    await assert.rejects(api.get("/api/state"), { stale: true });
    assert.equal(api.stale, true);
    const before = sent.length;
    await assert.rejects(api.get("/api/battery"), { stale: true });
    assert.equal(sent.length, before, "nothing leaves the page once the token is stale");
    assert.deepEqual(staleSeen, ["Sesi berubah. Sambungkan ulang penghubung atau muat ulang halaman lokal."]);
  });
});

describe("page logic", () => {
  test("icon requests hold at most 24 packages, in order", () => {
    const packages = (n) => Array.from({ length: n }, (_, i) => `app.p${i}`);
    for (const [count, sizes] of [[0, []], [1, [1]], [24, [24]], [25, [24, 1]], [49, [24, 24, 1]]]) {
      const cut = Ombrix.batches(packages(count));
      assert.deepEqual(cut.map((b) => b.length), sizes, `${count} packages`);
      assert.deepEqual(cut.flat(), packages(count));
    }
  });

  test("search, battery and icons", () => {
    const chrome = { label: "Chrome", package: "com.android.chrome" };
    assert.ok(Ombrix.appMatches(chrome, ""));
    assert.ok(Ombrix.appMatches(chrome, "  CHRO "));
    assert.ok(Ombrix.appMatches(chrome, "android chrome"));
    assert.ok(!Ombrix.appMatches(chrome, "chrome maps"));

    assert.deepEqual(Ombrix.batteryView({ serial: "s", level: 76, charging: true }), ["{level}%, mengisi daya", { level: 76 }]);
    assert.deepEqual(Ombrix.batteryView({ serial: "s", level: 0, charging: false }), ["{level}%", { level: 0 }]);
    assert.deepEqual(Ombrix.batteryView({ serial: "", level: null, charging: false }), ["Tidak diketahui", null]);

    assert.equal(Ombrix.iconURL("data:image/png;base64,iVBO"), "data:image/png;base64,iVBO");
    for (const other of ["data:image/svg+xml;base64,PHN2", "javascript:alert(1)", "https://x/y.png", null, 7]) {
      assert.equal(Ombrix.iconURL(other), null, String(other));
    }
  });

  test("QR pairing steps", () => {
    const cases = [
      [{ state: "waiting" }, { done: false, paired: false, text: Wifi.TEXT.qrWaiting }],
      [{ state: "paired", host: "192.168.1.65", endpoint: "192.168.1.65:45173" },
        { done: true, paired: true, text: Wifi.TEXT.qrPairedConnecting, host: "192.168.1.65", endpoint: "192.168.1.65:45173" }],
      [{ state: "paired", host: "192.168.1.65", endpoint: null },
        { done: true, paired: true, text: Wifi.TEXT.qrPairedConnecting, host: "192.168.1.65", endpoint: null }],
      [{ state: "expired" }, { done: true, paired: false, text: Wifi.TEXT.qrExpired }],
      [{ state: "failed", message: "Layanan QR ambigu. Buat QR baru dan coba lagi." },
        { done: true, paired: false, text: "Layanan QR ambigu. Buat QR baru dan coba lagi." }],
      [{ state: "failed" }, { done: true, paired: false, text: Ombrix.TEXT.unreadable }],
      [{ state: "cancelled" }, { done: true, paired: false, text: Ombrix.TEXT.unreadable }],
    ];
    for (const [answer, expected] of cases) assert.deepEqual(Wifi.qrStep(answer), expected, JSON.stringify(answer));
  });

  test("phones in reach and the host of an address", () => {
    const answer = {
      devices: [{ endpoint: "192.168.1.65:45173", label: "Pixel 7" }],
      nearby: [{ endpoint: "192.168.1.70:5555", label: "Android", online: false },
        { endpoint: "192.168.1.65:45173", label: "Android", online: false }, { label: "no address" }],
    };
    assert.deepEqual(Wifi.phonesInReach(answer), [
      { endpoint: "192.168.1.65:45173", label: "Pixel 7", connected: true },
      { endpoint: "192.168.1.70:5555", label: "Android", connected: false },
    ]);
    assert.deepEqual(Wifi.phonesInReach({}), []);
    for (const [endpoint, host] of [["192.168.1.65:37001", "192.168.1.65"], [" 10.0.0.2:5555 ", "10.0.0.2"],
      ["phone.local:5555", ""], ["192.168.1.65", ""], ["", ""]]) {
      assert.equal(Wifi.hostOf(endpoint), host, endpoint);
    }
  });
});
