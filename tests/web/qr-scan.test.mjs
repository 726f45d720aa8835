// The camera QR scanner and the reader of scanned pairing links, against stand-in media devices,
// a hand-moved clock and a view that records what the dialog would show.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import "../../setup/public/portal.js";
import "../../setup/public/qr-scan.js";
import { FakeClock, settle } from "./support/fakes.mjs";

const { TEXT, SCAN_INTERVAL_MS, pairingFromText, readQR, scanSize, lensList, createScanner } = globalThis.CorvaneQR;

const ORIGIN = "https://mirror.example";
const ID = "0123456789AB";
const CODE = "12345678";
const later = () => Math.floor(Date.now() / 1000) + 300;
const link = (origin = ORIGIN, rest = "/") => `${origin}${rest}#pair=${ID}&code=${CODE}&expires=${later()}`;

describe("reading a scanned QR text", () => {
  test("only a whole pairing link on the mirror-site origin is taken", () => {
    const now = Math.floor(Date.now() / 1000);
    const cases = [
      [link(), true],
      [link("https://MIRROR.example"), true],
      [link("https://mirror.example:443"), true],
      [link("https://elsewhere.example"), false],
      [link("http://mirror.example"), false],
      [link("https://mirror.example:8443"), false],
      [link(ORIGIN, "/?"), false],
      [link(ORIGIN, "/?x=1"), false],
      [link("https://user:pass@mirror.example"), false],
      [link("https://@mirror.example"), false],
      [link(ORIGIN, "/index.html"), false],
      [link(ORIGIN, ""), true], // the parser gives an https URL without a path the path "/"
      [link(ORIGIN, "//"), false],
      [link(ORIGIN, "\\"), false],
      [" " + link(), false],
      [link() + "\n", false],
      [link() + "&x=" + "1".repeat(2048), false],
      [`${ORIGIN}/#pair=${ID.toLowerCase()}&code=${CODE}&expires=${later()}`, false],
      [`${ORIGIN}/#pair=${ID}&code=${CODE}&expires=${now - 1}`, false],
      [`${ORIGIN}/#pair=${ID}&code=${CODE}&expires=${now}`, false],
      [`${ORIGIN}/#pair=${ID}&code=${CODE}&expires=${later()}&pair=${ID}`, false],
      [`${ORIGIN}/#pair=${ID}&code=1234567&expires=${later()}`, false],
      [`${ORIGIN}/#hubungkan`, false],
      [`${ORIGIN}/`, false],
      [`${ID}:${CODE}`, false],
      ["", false],
    ];
    for (const [text, ok] of cases) {
      const found = pairingFromText(text, ORIGIN, now);
      assert.equal(Boolean(found), ok, text.slice(0, 120));
      if (ok) assert.deepEqual([found.id, found.code], [ID, CODE]);
    }
    // 2048 characters is the most a QR text may have.
    const rest = `/#pair=${ID}&code=${CODE}&expires=${later()}`;
    let host = "x".repeat(2048 - "https://".length - rest.length);
    host = host.replace(/x{50}/g, (label) => label.slice(1) + "."); // DNS labels are short
    const longest = "https://" + host + rest;
    assert.equal(longest.length, 2048);
    assert.ok(pairingFromText(longest, new URL(longest).origin, now));
    const tooLong = longest.replace("https://", "https://x");
    assert.equal(pairingFromText(tooLong, new URL(tooLong).origin, now), null);
  });

  // A page staged with the mirror-site origin `mirror` (none: no origin tag), served from
  // `origin`, whose glue records what it is asked to fill.
  function page({ mirror = ORIGIN, origin = ORIGIN } = {}) {
    const filled = [];
    const parsed = [];
    const tag = mirror === null ? null : { getAttribute: (name) => (name === "content" ? mirror : null) };
    const window = {
      location: { origin, hash: "" },
      document: {
        querySelector: (selector) => (selector === 'meta[name="corvane-mirror-origin"]' ? tag : null),
      },
      CorvanePortal: {
        parsePairing(fragment, now) {
          parsed.push(fragment);
          return globalThis.CorvanePortal.parsePairing(fragment, now);
        },
        fillPairing: (found) => filled.push(found),
      },
    };
    return { window, filled, parsed };
  }

  test("a valid link is read by the landing page's parser and filled in by its glue", () => {
    const { window, filled, parsed } = page();
    const text = link();
    assert.deepEqual(readQR(window, text), { ok: true });
    assert.deepEqual(parsed, [text.slice(text.indexOf("#"))]);
    assert.equal(filled.length, 1);
    assert.deepEqual([filled[0].id, filled[0].code, filled[0].fragment], [ID, CODE, parsed[0]]);
  });

  test("without the landing page's glue nothing is taken", () => {
    assert.deepEqual(readQR({ ...page().window, CorvanePortal: undefined }, link()),
      { ok: false, error: "QR bukan pairing Corvane yang valid, atau sudah kedaluwarsa." });
  });

  test("anything else answers the scanner's error and leaves the page as it was", () => {
    const invalid = { ok: false, error: "QR bukan pairing Corvane yang valid, atau sudah kedaluwarsa." };
    for (const text of [link("https://elsewhere.example"), link(ORIGIN, "/?q=1"), link("https://a:b@mirror.example"),
      link(ORIGIN, "/x"), link() + "&pad=" + "0".repeat(2100), `${ORIGIN}/#pair=nothing`, 42]) {
      const { window, filled } = page();
      assert.deepEqual(readQR(window, text), invalid, String(text).slice(0, 80));
      assert.deepEqual(filled, []);
    }
  });

  test("the mirror-site origin is the one the site was staged with, wherever the page is served", () => {
    // A site the user published answers at its own address; the PC's QR still carries the mirror site.
    const published = page({ origin: "https://corvane.tester.workers.dev", mirror: ORIGIN });
    assert.equal(readQR(published.window, link()).ok, true);
    assert.equal(readQR(published.window, link("https://corvane.tester.workers.dev")).ok, false);
    // The local relay is staged with its own origin.
    const local = page({ origin: "https://127.0.0.1:8443", mirror: "https://127.0.0.1:8443" });
    assert.equal(readQR(local.window, link("https://127.0.0.1:8443")).ok, true);
    // A page without the origin (or with an empty one) takes no link, not even one for itself.
    for (const mirror of [null, ""]) {
      const bare = page({ origin: ORIGIN, mirror });
      assert.equal(readQR(bare.window, link()).ok, false, String(mirror));
      assert.deepEqual(bare.filled, []);
    }
  });
});

describe("scan picture size", () => {
  test("the longer side is at most 640 pixels and never enlarged", () => {
    const cases = [
      [1280, 720, 640, 360],
      [720, 1280, 360, 640],
      [1920, 1080, 640, 360],
      [640, 480, 640, 480],
      [320, 240, 320, 240],
      [1000, 1000, 640, 640],
      [4000, 3, 640, 1],
      [0, 720, null],
    ];
    for (const [width, height, ...expected] of cases) {
      const size = scanSize(width, height);
      assert.deepEqual(size && [size.width, size.height], expected[0] === null ? null : expected, `${width}x${height}`);
    }
  });
});

describe("the camera list", () => {
  test("distinct video inputs with device IDs, named by label or number", () => {
    const lenses = lensList([
      { kind: "audioinput", deviceId: "mic", label: "Mic" },
      { kind: "videoinput", deviceId: "", label: "no id" },
      { kind: "videoinput", deviceId: "a", label: "Back" },
      { kind: "videoinput", deviceId: "a", label: "Back again" },
      { kind: "videoinput", deviceId: "b", label: "" },
    ]);
    assert.deepEqual(lenses.map((lens) => [lens.deviceId, lens.name]), [["a", "Back"], ["b", "Kamera 2"]]);
  });
});

// ---- The scanner ---------------------------------------------------------------------------

class FakeTrack {
  constructor({ deviceId = "", facingMode, label = "", torch = false, torchFails = false } = {}) {
    this.settings = { deviceId, ...(facingMode ? { facingMode } : {}) };
    this.label = label;
    this.torch = torch;
    this.torchFails = torchFails;
    this.stopped = false;
    this.applied = [];
  }
  stop() { this.stopped = true; }
  getSettings() { return { ...this.settings }; }
  getCapabilities() { return this.torch ? { torch: true } : {}; }
  async applyConstraints(constraints) {
    this.applied.push(constraints);
    if (this.torchFails) throw Object.assign(new Error("no torch"), { name: "OverconstrainedError" });
  }
}

class FakeStream {
  constructor(track) { this.track = track; }
  getTracks() { return [this.track]; }
  getVideoTracks() { return [this.track]; }
}

const failure = (name) => Object.assign(new Error(name), { name });

// Cameras by device ID; each request is answered by `answer(constraints)` unless held.
class FakeMedia {
  constructor(cameras = []) {
    this.cameras = cameras;
    this.asked = [];
    this.held = [];
    this.hold = false;
    this.refuse = null;
    this.streams = [];
  }
  async enumerateDevices() {
    return this.cameras.map((camera) => ({ kind: "videoinput", deviceId: camera.deviceId, label: camera.label || "" }));
  }
  getUserMedia(constraints) {
    this.asked.push(constraints);
    if (this.hold) return new Promise((resolve, reject) => this.held.push({ constraints, resolve, reject }));
    return this.answer(constraints);
  }
  async answer(constraints) {
    if (this.refuse) throw failure(this.refuse);
    const video = constraints.video;
    let camera;
    if (video.deviceId) camera = this.cameras.find((c) => c.deviceId === video.deviceId.exact);
    else if (video.facingMode.exact) camera = this.cameras.find((c) => c.facingMode === video.facingMode.exact);
    else camera = this.cameras.find((c) => c.facingMode === video.facingMode.ideal) || this.cameras[0];
    if (!camera) throw failure(this.cameras.length ? "OverconstrainedError" : "NotFoundError");
    if (camera.broken) throw failure("NotReadableError");
    const stream = new FakeStream(new FakeTrack(camera));
    this.streams.push(stream);
    return stream;
  }
  get live() {
    return this.streams.filter((stream) => !stream.track.stopped);
  }
}

class FakeView {
  constructor() {
    this.hint = "";
    this.retry = false;
    this.enabled = null;
    this.lenses = { list: [], active: "", shown: false };
    this.activeLens = "";
    this.torch = { hidden: true, label: "", pressed: false };
    this.isOpen = false;
    this.closes = 0;
    this.stream = null;
    this.size = { width: 1280, height: 720 };
  }
  open() { this.isOpen = true; }
  close() { this.isOpen = false; this.closes++; }
  setHint(text) { this.hint = text; }
  setRetry(shown) { this.retry = shown; }
  setControlsEnabled(enabled) { this.enabled = enabled; }
  setLenses(list, active, shown) { this.lenses = { list: list.map((lens) => lens.name), active, shown }; }
  setActiveLens(text) { this.activeLens = text; }
  setTorch(torch) { this.torch = torch; }
  async showStream(stream) { this.stream = stream; }
  videoSize() { return this.stream ? this.size : null; }
}

function harness({ cameras = [{ deviceId: "rear", facingMode: "environment", label: "" }], media, decoder, frames, hidden = false, readQR: reader } = {}) {
  const clock = new FakeClock();
  const view = new FakeView();
  const devices = media === undefined ? new FakeMedia(cameras) : media;
  const h = {
    clock, view, media: devices, hidden, grabs: [], decoded: null, reads: [],
    result: { ok: false, error: TEXT.invalidQR },
  };
  h.scanner = createScanner({
    mediaDevices: devices,
    timers: clock,
    view,
    frames: frames === undefined ? {
      ready: () => true,
      grab: (width, height) => {
        h.grabs.push([width, height]);
        return { data: new Uint8ClampedArray(width * height * 4), width, height };
      },
    } : frames,
    decode: decoder === undefined ? () => h.decoded : decoder,
    readQR: reader || ((text) => {
      h.reads.push(text);
      return h.result;
    }),
    pageHidden: () => h.hidden,
  });
  return h;
}

describe("the scanner", () => {
  test("opens the rear camera at 1280x720, shows it and scans every 160 ms", async () => {
    const h = harness();
    const started = h.scanner.start();
    assert.equal(h.view.isOpen, true);
    assert.equal(h.view.enabled, false);
    assert.equal(h.view.hint, "Menyiapkan kamera…");
    await started;
    assert.deepEqual(h.media.asked, [{ audio: false, video: { width: { ideal: 1280 }, height: { ideal: 720 }, facingMode: { ideal: "environment" } } }]);
    assert.equal(h.view.hint, "Arahkan QR dari PC ke dalam bingkai.");
    assert.equal(h.view.enabled, true);
    assert.equal(h.view.retry, false);
    assert.equal(h.view.torch.hidden, true, "no torch without the capability");
    assert.equal(h.view.lenses.shown, false, "one camera: no chooser");
    assert.equal(h.view.activeLens, "Lensa aktif: Kamera belakang");
    assert.equal(SCAN_INTERVAL_MS, 160);
    h.clock.advance(159);
    assert.equal(h.grabs.length, 0);
    h.clock.advance(1);
    await settle();
    assert.deepEqual(h.grabs, [[640, 360]]);
    h.clock.advance(160);
    await settle();
    assert.equal(h.grabs.length, 2);
    assert.equal(h.reads.length, 0, "no code, nothing read");
  });

  test("a found code is read: an invalid one becomes the hint, a valid one closes and stops the camera", async () => {
    const h = harness();
    await h.scanner.start();
    h.decoded = { data: "https://elsewhere.example/#pair=x" };
    h.clock.advance(160);
    await settle();
    assert.deepEqual(h.reads, ["https://elsewhere.example/#pair=x"]);
    assert.equal(h.view.hint, TEXT.invalidQR);
    assert.equal(h.view.isOpen, true);
    assert.equal(h.media.live.length, 1);
    h.result = { ok: true };
    h.clock.advance(160);
    await settle();
    assert.equal(h.view.isOpen, false);
    assert.equal(h.media.live.length, 0);
    assert.equal(h.clock.pending, 0, "the scan loop ends with the scanner");
  });

  test("a frame that cannot be read says so and the loop goes on", async () => {
    let broken = true;
    const h = harness({ decoder: () => {
      if (broken) throw new Error("canvas tainted");
      return null;
    } });
    await h.scanner.start();
    h.clock.advance(160);
    await settle();
    assert.equal(h.view.hint, "QR belum terbaca. Arahkan kamera lebih dekat dan pastikan QR terlihat utuh.");
    broken = false;
    h.clock.advance(160);
    await settle();
    assert.equal(h.grabs.length, 2);
  });

  test("camera failures show their text and the retry button", async () => {
    const cases = [
      ["NotAllowedError", TEXT.permission],
      ["SecurityError", TEXT.permission],
      ["NotFoundError", TEXT.noCamera],
      ["NotReadableError", TEXT.cameraFailed],
      ["AbortError", TEXT.cameraFailed],
    ];
    for (const [name, text] of cases) {
      const h = harness();
      h.media.refuse = name;
      await h.scanner.start();
      assert.equal(h.view.hint, text, name);
      assert.equal(h.view.retry, true, name);
      assert.equal(h.view.isOpen, true, name);
    }
    assert.equal(TEXT.permission, "Izin kamera belum diberikan. Izinkan kamera pada pengaturan aplikasi atau browser, lalu coba lagi.");
    assert.equal(TEXT.noCamera, "Kamera tidak ditemukan. Gunakan ID dan kode secara manual.");
    assert.equal(TEXT.cameraFailed, "Kamera belum dapat dibuka. Tutup aplikasi lain yang memakai kamera, lalu coba lagi.");
    // Overconstrained: no camera when there is none at all, else a camera that would not open.
    const none = harness({ cameras: [] });
    none.media.refuse = "OverconstrainedError";
    await none.scanner.start();
    assert.equal(none.view.hint, TEXT.noCamera);
    const some = harness();
    some.media.refuse = "OverconstrainedError";
    await some.scanner.start();
    assert.equal(some.view.hint, TEXT.cameraFailed);
  });

  test("retry after a refusal asks again and runs once allowed", async () => {
    const h = harness();
    h.media.refuse = "NotAllowedError";
    await h.scanner.start();
    h.media.refuse = null;
    await h.scanner.retry();
    assert.equal(h.view.hint, TEXT.aim);
    assert.equal(h.view.retry, false);
    assert.equal(h.media.live.length, 1);
  });

  test("without camera support, a drawing surface or the decoder the scanner says so", async () => {
    const variants = [
      { media: null },
      { media: {} },
      { frames: null },
      { frames: { ready: () => false, grab() {} } },
      { decoder: null },
    ];
    for (const variant of variants) {
      const h = harness(variant);
      await h.scanner.start();
      assert.equal(h.view.hint, "Kamera tidak tersedia. Gunakan browser terbaru atau isi ID dan kode secara manual.");
      assert.equal(h.view.retry, true);
    }
  });

  test("a superseded attempt or a closed dialog stops the camera that arrives late", async () => {
    const h = harness();
    h.media.hold = true;
    const first = h.scanner.start();
    const second = h.scanner.start({ facingMode: "user" });
    h.scanner.close();
    const third = h.scanner.start();
    for (const pending of h.media.held) pending.resolve(await h.media.answer(pending.constraints));
    await Promise.all([first, second, third]);
    assert.equal(h.media.streams.length, 3);
    assert.deepEqual(h.media.streams.map((stream) => stream.track.stopped), [true, true, false]);
    assert.equal(h.view.hint, TEXT.aim);
  });

  test("a camera that arrives while the page is hidden is stopped and the scanner pauses", async () => {
    const h = harness();
    h.hidden = true;
    await h.scanner.start();
    assert.equal(h.media.live.length, 0);
    assert.equal(h.view.hint, "Kamera dijeda. Ketuk Coba kamera lagi untuk melanjutkan.");
    assert.equal(h.view.retry, true);
    assert.equal(h.view.isOpen, true);
    h.hidden = false;
    await h.scanner.retry();
    assert.equal(h.view.hint, TEXT.aim);
    assert.equal(h.media.live.length, 1);
  });

  test("hiding the page while the camera runs closes the scanner and resets its controls", async () => {
    const h = harness({ cameras: [
      { deviceId: "a", facingMode: "environment", label: "Back", torch: true },
      { deviceId: "b", facingMode: "user", label: "Front" },
    ] });
    await h.scanner.start();
    await h.scanner.toggleTorch();
    assert.equal(h.view.lenses.shown, true);
    assert.equal(h.view.torch.pressed, true);
    h.scanner.pageHidden();
    assert.equal(h.view.isOpen, false);
    assert.equal(h.media.live.length, 0);
    assert.deepEqual(h.view.lenses, { list: [], active: "", shown: false });
    assert.equal(h.view.activeLens, "");
    assert.deepEqual(h.view.torch, { hidden: true, label: TEXT.torchOn, pressed: false });
    h.scanner.pageHidden();
    assert.equal(h.view.closes, 1, "a closed scanner has nothing to close");
  });

  test("two or more cameras: a chooser, and switching takes the next one, wrapping", async () => {
    const h = harness({ cameras: [
      { deviceId: "a", facingMode: "environment", label: "Back" },
      { deviceId: "b", facingMode: "user", label: "" },
      { deviceId: "c", label: "Wide" },
    ] });
    await h.scanner.start();
    assert.deepEqual(h.view.lenses, { list: ["Back", "Kamera 2", "Wide"], active: "a", shown: true });
    assert.equal(h.view.activeLens, "Lensa aktif: Back");
    await h.scanner.switchLens();
    await settle();
    assert.deepEqual(h.media.asked.at(-1).video.deviceId, { exact: "b" });
    assert.equal(h.view.activeLens, "Lensa aktif: Kamera depan");
    h.scanner.switchLens();
    await settle();
    assert.equal(h.view.activeLens, "Lensa aktif: Wide");
    h.scanner.switchLens();
    await settle();
    assert.deepEqual(h.media.asked.at(-1).video.deviceId, { exact: "a" });
    assert.equal(h.media.live.length, 1, "each switch stops the camera before");
    h.scanner.chooseLens("c");
    await settle();
    assert.equal(h.view.lenses.active, "c");
    assert.equal(h.view.hint, TEXT.aim);
  });

  test("fewer than two cameras: switching flips the facing mode, exactly", async () => {
    const h = harness({ cameras: [{ deviceId: "", facingMode: "environment" }] });
    h.media.enumerateDevices = async () => [{ kind: "videoinput", deviceId: "", label: "" }];
    h.media.cameras.push({ deviceId: "", facingMode: "user" });
    await h.scanner.start();
    assert.equal(h.view.lenses.shown, false);
    h.scanner.switchLens();
    await settle();
    assert.deepEqual(h.media.asked.at(-1).video.facingMode, { exact: "user" });
    assert.equal(h.view.activeLens, "Lensa aktif: Kamera depan");
    h.scanner.switchLens();
    await settle();
    assert.deepEqual(h.media.asked.at(-1).video.facingMode, { exact: "environment" });
    assert.equal(h.view.activeLens, "Lensa aktif: Kamera belakang");
  });

  test("a lens that fails brings back the camera before with its text", async () => {
    const h = harness({ cameras: [{ deviceId: "rear", facingMode: "environment", label: "/tmp/fake.y4m" }] });
    await h.scanner.start();
    h.scanner.switchLens(); // no front camera: overconstrained
    await settle();
    assert.deepEqual(h.media.asked.map((asked) => asked.video.facingMode || asked.video.deviceId),
      [{ ideal: "environment" }, { exact: "user" }, { exact: "rear" }]);
    assert.equal(h.view.hint, "Lensa tersebut belum tersedia. Kamera sebelumnya dipakai kembali. Pilihan lensa mengikuti kamera yang disediakan browser atau aplikasi.");
    assert.equal(h.view.retry, false);
    assert.equal(h.view.enabled, true);
    assert.equal(h.view.activeLens, "Lensa aktif: /tmp/fake.y4m");
    assert.equal(h.media.live.length, 1);

    // A camera that breaks on the way back shows the plain failure.
    const broken = harness({ cameras: [{ deviceId: "a", label: "A" }, { deviceId: "b", label: "B", broken: true }] });
    await broken.scanner.start();
    broken.media.cameras[0].broken = true;
    broken.scanner.switchLens();
    await settle();
    assert.equal(broken.view.hint, TEXT.cameraFailed);
    assert.equal(broken.view.retry, true);

    // A refused permission on a lens change does not try the camera before.
    const refused = harness({ cameras: [{ deviceId: "a", label: "A" }, { deviceId: "b", label: "B" }] });
    await refused.scanner.start();
    refused.media.refuse = "NotAllowedError";
    refused.scanner.chooseLens("b");
    await settle();
    assert.equal(refused.media.asked.length, 2);
    assert.equal(refused.view.hint, TEXT.permission);
    assert.equal(refused.view.retry, true);
  });

  test("the torch button appears with the capability and toggles its label", async () => {
    const h = harness({ cameras: [{ deviceId: "a", facingMode: "environment", torch: true }] });
    await h.scanner.start();
    assert.deepEqual(h.view.torch, { hidden: false, label: "Nyalakan lampu", pressed: false });
    await h.scanner.toggleTorch();
    assert.deepEqual(h.view.torch, { hidden: false, label: "Matikan lampu", pressed: true });
    await h.scanner.toggleTorch();
    assert.deepEqual(h.view.torch, { hidden: false, label: "Nyalakan lampu", pressed: false });
    assert.deepEqual(h.media.live[0].track.applied, [{ advanced: [{ torch: true }] }, { advanced: [{ torch: false }] }]);

    const failing = harness({ cameras: [{ deviceId: "a", facingMode: "environment", torch: true, torchFails: true }] });
    await failing.scanner.start();
    await failing.scanner.toggleTorch();
    assert.equal(failing.view.hint, "Lampu kamera belum dapat digunakan.");
    assert.deepEqual(failing.view.torch, { hidden: false, label: "Nyalakan lampu", pressed: false });
  });

  test("closing stops every track, the loop, and resets the controls; reopening starts from the rear camera", async () => {
    const h = harness({ cameras: [
      { deviceId: "a", facingMode: "environment", label: "Back" },
      { deviceId: "b", facingMode: "user", label: "Front", torch: true },
    ] });
    await h.scanner.start();
    h.scanner.chooseLens("b");
    await settle();
    await h.scanner.toggleTorch();
    h.scanner.close();
    assert.equal(h.view.isOpen, false);
    assert.equal(h.media.live.length, 0);
    assert.equal(h.clock.pending, 0);
    assert.equal(h.view.stream, null);
    assert.deepEqual(h.view.torch, { hidden: true, label: TEXT.torchOn, pressed: false });
    assert.deepEqual(h.view.lenses, { list: [], active: "", shown: false });
    await h.scanner.start();
    assert.deepEqual(h.media.asked.at(-1).video.facingMode, { ideal: "environment" });
    assert.equal(h.view.activeLens, "Lensa aktif: Back");
  });
});
