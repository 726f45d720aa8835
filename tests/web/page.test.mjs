// The viewer page in headless Chromium, served by the real relay Worker on loopback: it loads
// under the relay's security policy without violations or console errors, takes pairing links,
// talks to the relay, and switches language. Screenshots go to build/artifacts/ for review.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { ensureCertificates, repositoryRoot, startRelay } from "../../tools/local-relay.mjs";
import { stageSite } from "./support/site.mjs";
import { CHROMIUM, HEADLESS_ARGS as ARGS, trustKeyOf } from "../support/chromium.mjs";

const REFUSAL = "Pairing unavailable. Check the server key or generate a new code on the PC.";
const artifacts = path.join(repositoryRoot, "build", "artifacts");
const staged = stageSite();
// A deployment writes the download sizes beside the site; the page asks for them at load.
fs.writeFileSync(path.join(staged.folder, "downloads.json"), JSON.stringify({ windows: { sizeBytes: 15938355 }, android: { sizeBytes: 9437184 } }));

const SIZES = {
  phone: { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true },
  desktop: { viewport: { width: 1440, height: 900 }, deviceScaleFactor: 1 },
};

const problem = !fs.existsSync(CHROMIUM) ? `${CHROMIUM} is not installed`
  : staged.missing.length ? `site sources missing: ${staged.missing.join(", ")}` : false;

// Replaces the page's WebSocket and RTCPeerConnection with recorders, so the page's wiring can
// be driven without a PC. Runs in the page before its own scripts.
function installFakeNetwork() {
  window.__sockets = [];
  window.__peers = [];
  class FakeSocket {
    constructor(url) {
      this.url = url;
      this.readyState = 0;
      this.sent = [];
      window.__sockets.push(this);
      setTimeout(() => { this.readyState = 1; this.onopen?.({}); }, 0);
    }
    send(text) { this.sent.push(text); }
    close() { this.readyState = 3; }
    receive(message) { this.onmessage?.({ data: JSON.stringify(message) }); }
  }
  class FakeChannel {
    constructor(label) { this.label = label; this.readyState = "connecting"; this.bufferedAmount = 0; this.sent = []; }
    send(data) { this.sent.push(data); }
    open() { this.readyState = "open"; this.onopen?.({}); }
  }
  class FakePeer {
    constructor(configuration) {
      this.configuration = configuration;
      this.connectionState = "new";
      this.channels = [];
      window.__peers.push(this);
    }
    createDataChannel(label) { const channel = new FakeChannel(label); this.channels.push(channel); return channel; }
    channel(label) { return this.channels.find((channel) => channel.label === label); }
    async createOffer() { return { type: "offer", sdp: "v=0" }; }
    async setLocalDescription(description) { this.localDescription = description; }
    async setRemoteDescription() {}
    close() { this.connectionState = "closed"; }
    state(value) { this.connectionState = value; this.onconnectionstatechange?.({}); }
  }
  window.WebSocket = FakeSocket;
  window.RTCPeerConnection = FakePeer;
}

describe("viewer page in Chromium", { skip: problem }, () => {
  let relay;
  let browser;

  before(async () => {
    const { chromium } = await import("playwright-core");
    const tls = ensureCertificates(fs.mkdtempSync(path.join(os.tmpdir(), "viewer-tls-")));
    relay = await startRelay({ site: staged.folder, port: 0, tls, bindings: { PUBLIC_HOSTS: "true", SERVER_KEY: "s".repeat(40) } });
    browser = await chromium.launch({ executablePath: CHROMIUM, args: [...ARGS, trustKeyOf(tls.certFile)] });
    fs.mkdirSync(artifacts, { recursive: true });
  });

  after(async () => {
    await browser?.close();
    await relay?.mf.dispose();
    staged.remove();
  });

  // A page with every console error, page error and policy violation collected.
  async function open(options = {}, fragment = "", init = null) {
    const context = await browser.newContext({ ignoreHTTPSErrors: true, ...options });
    if (init) await context.addInitScript(init);
    await context.addInitScript(() => {
      window.__violations = [];
      document.addEventListener("securitypolicyviolation", (event) => {
        window.__violations.push(`${event.violatedDirective} ${event.blockedURI}`);
      });
    });
    const page = await context.newPage();
    const problems = [];
    page.on("console", (message) => {
      if (message.type() === "error" || message.type() === "warning") problems.push(`console ${message.type()}: ${message.text()}`);
    });
    page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
    page.on("requestfailed", (request) => problems.push(`request failed: ${request.url()}`));
    page.on("response", (response) => {
      if (response.status() >= 400) problems.push(`HTTP ${response.status()}: ${response.url()}`);
    });
    await page.goto(relay.url + "/" + fragment, { waitUntil: "load" });
    await page.waitForFunction(() => window.CorvaneViewer && window.CorvaneViewer.page);
    return { context, page, problems };
  }

  async function clean(page, problems) {
    const violations = await page.evaluate(() => window.__violations);
    assert.deepEqual(violations, [], "policy violations");
    assert.deepEqual(problems, [], "console errors or failed requests");
  }

  // Shows the desktop view with a drawn test picture, only to look at the layout.
  async function fakeDesktop(page) {
    await page.evaluate(() => {
      const canvas = document.getElementById("video");
      canvas.width = 1600;
      canvas.height = 900;
      const context = canvas.getContext("2d");
      const gradient = context.createLinearGradient(0, 0, 1600, 900);
      gradient.addColorStop(0, "#1e3a8a");
      gradient.addColorStop(1, "#0ea5e9");
      context.fillStyle = gradient;
      context.fillRect(0, 0, 1600, 900);
      context.fillStyle = "#f8fafc";
      context.fillRect(0, 852, 1600, 48);
      context.fillStyle = "#ffffff";
      context.fillRect(420, 180, 760, 460);
      context.fillStyle = "#0f172a";
      context.font = "48px sans-serif";
      context.fillText("Synthetic desktop", 560, 420);
      document.getElementById("landing").hidden = true;
      document.getElementById("screen").hidden = false;
      document.getElementById("disconnectButton").disabled = false;
      document.getElementById("desktopControls").hidden = !matchMedia("(any-pointer: fine)").matches;
      document.body.classList.add("sharing");
    });
  }

  for (const [size, device] of Object.entries(SIZES)) {
    for (const scheme of ["light", "dark"]) {
      test(`${size} ${scheme}: loads cleanly; screenshots of the form, settings and desktop view`, async () => {
        const { context, page, problems } = await open({ ...device, colorScheme: scheme });
        try {
          assert.equal(await page.title(), "Corvane — Desktop Jarak Jauh");
          const state = await page.evaluate(() => window.CorvaneViewer.page.state());
          assert.equal(state.closed, true);
          assert.equal(state.desktop, false);
          assert.equal(state.settings.resolution, "1600,900");
          assert.equal(await page.isHidden("#status"), true);
          await page.screenshot({ path: path.join(artifacts, `viewer-${size}-${scheme}.png`) });
          await page.click("#settingsButton");
          await page.waitForSelector("#settingsDialog[open]");
          await page.click("#resolutionButton");
          await page.waitForSelector("#resolutionOptions:not([hidden])");
          await page.screenshot({ path: path.join(artifacts, `viewer-${size}-${scheme}-settings.png`) });
          await page.click("#resolutionOptions li:nth-child(3)");
          assert.equal(await page.evaluate(() => window.CorvaneViewer.page.state().settings.resolution), "1280,720");
          await page.click("#closeSettings");
          await fakeDesktop(page);
          await page.screenshot({ path: path.join(artifacts, `viewer-${size}-${scheme}-desktop.png`) });
          await clean(page, problems);
        } finally {
          await context.close();
        }
      });
    }
  }

  test("wiring: a (fake) peer connects, a frame is drawn, mouse, wheel and keys reach the control channel", async () => {
    const { context, page, problems } = await open({ viewport: { width: 1280, height: 800 } }, "", installFakeNetwork);
    try {
      await page.fill("#computerId", "ABCDEF012345");
      await page.fill("#pairCode", "12345678");
      await page.click("#connectButton");
      await page.waitForFunction(() => window.__sockets.length === 1 && window.__sockets[0].sent.length === 1);
      assert.deepEqual(await page.evaluate(() => JSON.parse(window.__sockets[0].sent[0])),
        { type: "join", id: "ABCDEF012345", code: "12345678", label: "Corvane Browser" });
      await page.evaluate(() => {
        const socket = window.__sockets[0];
        socket.receive({ type: "waiting" });
        socket.receive({ type: "ready", phase: "direct", relayAvailable: true, provider: "cloudflare",
          iceServers: [], resume: "a".repeat(64) });
      });
      await page.waitForFunction(() => window.__peers.length === 1 && window.__peers[0].channels.length === 3);
      await page.evaluate(async () => {
        const peer = window.__peers[0];
        peer.channel("control").open();
        peer.state("connected");
        // A real JPEG, cut into frame packets as the PC sends them.
        const source = document.createElement("canvas");
        source.width = 320;
        source.height = 180;
        const g = source.getContext("2d");
        g.fillStyle = "#2563eb";
        g.fillRect(0, 0, 320, 180);
        g.fillStyle = "#ffffff";
        g.fillRect(80, 45, 160, 90);
        const jpeg = new Uint8Array(await (await new Promise((resolve) => source.toBlob(resolve, "image/jpeg", 0.9))).arrayBuffer());
        const packet = new ArrayBuffer(20 + jpeg.length);
        const view = new DataView(packet);
        [..."CVJ1"].forEach((c, i) => view.setUint8(i, c.charCodeAt(0)));
        view.setUint32(4, 1, true);
        view.setUint32(8, 0, true);
        view.setUint32(12, jpeg.length, true);
        new Uint8Array(packet, 20).set(jpeg);
        peer.channel("frames").onmessage({ data: packet });
      });
      await page.waitForFunction(() => window.CorvaneViewer.page.state().framesDrawn === 1);
      const state = await page.evaluate(() => window.CorvaneViewer.page.state());
      assert.equal(state.connected, true);
      assert.equal(state.desktop, true);
      assert.deepEqual([state.frameWidth, state.frameHeight], [320, 180]);
      assert.equal(await page.isVisible("#desktopControls"), true, "a fine pointer gets the shortcut buttons");
      assert.equal(await page.isHidden("#keyboardToggle"), true, "the keyboard toggle is only for the Android app");
      await page.screenshot({ path: path.join(artifacts, "viewer-wired-desktop.png") });

      const sent = () => page.evaluate(() => window.__peers[0].channel("control").sent.map((text) => JSON.parse(text)));
      const clear = () => page.evaluate(() => { window.__peers[0].channel("control").sent.length = 0; });
      const box = await page.locator("#video").boundingBox();
      const centre = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
      await clear();
      await page.mouse.move(centre.x, centre.y);
      await page.mouse.down();
      await page.mouse.up();
      await page.mouse.wheel(0, 100);
      await page.keyboard.press("Enter");
      await page.keyboard.press("Shift+KeyA");
      await page.keyboard.press("Control+z");
      await page.click("[data-remote-key='alt+tab']");
      await page.waitForTimeout(100);
      const messages = (await sent()).filter((message) => message.action !== "move");
      const rounded = messages.map((m) => ("x" in m ? { ...m, x: Math.round(m.x * 100) / 100, y: Math.round(m.y * 100) / 100 } : m));
      assert.deepEqual(rounded, [
        { action: "down", x: 0.5, y: 0.5 },
        { action: "up", x: 0.5, y: 0.5 },
        { action: "scroll", delta: -3, x: 0.5, y: 0.5 },
        { action: "key", key: "enter" },
        { action: "text", text: "A" },
        { action: "key", key: "alt+tab" },
      ]);
      assert.ok((await sent()).some((message) => message.action === "move"), "the pointer's movement is sent");
      assert.equal(await page.textContent("#remoteInputStatus"), "",
        "the unsupported-shortcut notice was cleared by the following key");

      await page.keyboard.press("Control+z");
      assert.equal(await page.textContent("#remoteInputStatus"),
        "Tombol atau shortcut ini belum didukung bridge. Gunakan tombol pintasan yang tersedia.");

      await page.click("#disconnectButton");
      assert.equal(await page.evaluate(() => JSON.parse(window.__sockets[0].sent.at(-1)).type), "stop");
      assert.equal(await page.isVisible("#connectForm"), true);
      assert.equal(await page.textContent("#status"), "Sesi dihentikan");
      await clean(page, problems);
    } finally {
      await context.close();
    }
  });

  test("wiring on a phone: a tap clicks at the picture position; no desktop shortcut bar", async () => {
    const { context, page, problems } = await open(SIZES.phone, "", installFakeNetwork);
    try {
      await page.fill("#computerId", "ABCDEF012345");
      await page.fill("#pairCode", "12345678");
      await page.click("#connectButton");
      await page.waitForFunction(() => window.__sockets.length === 1 && window.__sockets[0].sent.length === 1);
      await page.evaluate(() => {
        window.__sockets[0].receive({ type: "ready", phase: "direct", relayAvailable: true, provider: "cloudflare",
          iceServers: [], resume: "a".repeat(64) });
      });
      await page.waitForFunction(() => window.__peers.length === 1);
      await page.evaluate(async () => {
        const peer = window.__peers[0];
        peer.channel("control").open();
        peer.state("connected");
        const source = document.createElement("canvas");
        source.width = 160;
        source.height = 90;
        source.getContext("2d").fillRect(0, 0, 160, 90);
        const jpeg = new Uint8Array(await (await new Promise((resolve) => source.toBlob(resolve, "image/jpeg"))).arrayBuffer());
        const packet = new ArrayBuffer(20 + jpeg.length);
        const view = new DataView(packet);
        [..."CVJ1"].forEach((c, i) => view.setUint8(i, c.charCodeAt(0)));
        view.setUint32(4, 1, true);
        view.setUint32(12, jpeg.length, true);
        new Uint8Array(packet, 20).set(jpeg);
        peer.channel("frames").onmessage({ data: packet });
      });
      await page.waitForFunction(() => window.CorvaneViewer.page.state().framesDrawn === 1);
      assert.equal(await page.isHidden("#desktopControls"), true);
      assert.equal(await page.isVisible("#disconnectButton"), true);
      const box = await page.locator("#video").boundingBox();
      await page.evaluate(() => { window.__peers[0].channel("control").sent.length = 0; });
      await page.touchscreen.tap(box.x + box.width / 2, box.y + box.height / 2);
      await page.waitForTimeout(100);
      const sent = await page.evaluate(() => window.__peers[0].channel("control").sent.map((text) => JSON.parse(text)));
      assert.deepEqual(sent.map((m) => [m.action, Math.round(m.x * 100) / 100, Math.round(m.y * 100) / 100]), [["click", 0.5, 0.5]]);
      await clean(page, problems);
    } finally {
      await context.close();
    }
  });

  test("a pairing link fills the form, leaves the address bar and does not connect", async () => {
    const expires = Math.floor(Date.now() / 1000) + 300;
    const { context, page, problems } = await open({}, `#pair=ABCDEF012345&code=12345678&expires=${expires}`);
    try {
      assert.equal(await page.inputValue("#computerId"), "ABCDEF012345");
      assert.equal(await page.inputValue("#pairCode"), "12345678");
      assert.equal(await page.evaluate(() => location.hash), "#hubungkan");
      assert.equal(await page.textContent("#status"), "QR terbaca. Tekan Hubungkan, lalu setujui akses di PC.");
      assert.equal(await page.evaluate(() => window.CorvaneViewer.page.state().closed), true);
      await page.evaluate(() => { location.hash = "#pair=abcdef012345&code=12345678&expires=9999999999"; });
      await page.waitForFunction(() => location.hash === "#hubungkan");
      assert.equal(await page.textContent("#status"), "QR sudah kedaluwarsa atau tidak valid. Buat kode baru di PC.");
      await clean(page, problems);
    } finally {
      await context.close();
    }
  });

  test("a code the relay refuses ends with the relay's text; English translates the page's own texts", async () => {
    const { context, page, problems } = await open({});
    try {
      await page.fill("#computerId", "abcdef012345");
      await page.fill("#pairCode", "00000000");
      await page.click("#connectButton");
      assert.equal(await page.inputValue("#pairCode"), "", "the code field is cleared");
      await page.waitForFunction((text) => document.getElementById("status").textContent === text, REFUSAL);
      const state = await page.evaluate(() => window.CorvaneViewer.page.state());
      assert.equal(state.closed, true);
      assert.equal(state.id, "ABCDEF012345");
      assert.equal(await page.isEnabled("#connectButton"), true);

      await page.click(".topbar .language-switch");
      await page.waitForFunction(() => document.documentElement.lang === "en");
      assert.equal(await page.textContent("#connectButton"), "Connect");
      assert.equal(await page.textContent("#tabConnect"), "Connect a Device");
      assert.equal(await page.title(), "Corvane — Remote Desktop");
      assert.equal(await page.textContent("#status"), REFUSAL, "texts from elsewhere stay as they came");
      await page.evaluate(() => window.CorvaneViewer.page.status("Terhubung", false));
      assert.equal(await page.textContent("#status"), "Connected");
      assert.equal(await page.evaluate(() => localStorage.getItem("corvane.language")), "en");
      await clean(page, problems);
    } finally {
      await context.close();
    }
  });
});
