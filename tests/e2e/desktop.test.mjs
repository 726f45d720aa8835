// Desktop sharing end to end on loopback: the local relay, the bridge test host (real
// bridge process, synthetic screen, scripted person at the PC) and the viewer page in
// Chromium. Run inside a network namespace holding only lo (see ./oxae), so ICE can only
// ever pick 127.0.0.1.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash, X509Certificate } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { ensureCertificates, repositoryRoot, startRelay } from "../../tools/local-relay.mjs";

const CHROMIUM = "/usr/bin/chromium";
const HOST = process.env.OXAE_TESTHOST_BINARY || path.join(repositoryRoot, "build", "asan", "bin", "oxae-bridge-testhost");
const ARGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
  "--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns"];
const LOCAL = "http://127.0.0.1:8876";
const artifacts = path.join(repositoryRoot, "build", "artifacts", "e2e");

const missing = [CHROMIUM, HOST].find((file) => !fs.existsSync(file));

async function waitUntil(check, what, limitMs = 20000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${typeof what === "function" ? await what() : what}`);
    await sleep(100);
  }
}

describe("desktop sharing end to end", { skip: missing ? `${missing} is missing` : false }, () => {
  let relay;
  let tls;
  let browser;
  let root;
  let host;
  let token;

  async function local(route, body) {
    const response = await fetch(LOCAL + "/api/" + route, {
      method: body === undefined ? "GET" : "POST",
      headers: { "X-Session": token, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: response.status, body: await response.json() };
  }

  async function startHost(approve) {
    const inputLog = path.join(root, `input-${Date.now()}.jsonl`);
    const env = {
      ...process.env,
      CORVANE_MIRROR_ORIGIN: relay.url,
      OXAE_CA_FILE: tls.caFile,
      OXAE_RTC_LOCAL_ADDRESS: "127.0.0.1",
      OXAE_TEST_APPROVE: approve ? "yes" : "no",
      OXAE_TEST_INPUT_LOG: inputLog,
      XDG_DATA_HOME: path.join(root, "data"),
      XDG_CONFIG_HOME: path.join(root, "config"),
      XDG_RUNTIME_DIR: path.join(root, "run"),
      HOME: root,
      ASAN_OPTIONS: [process.env.ASAN_OPTIONS, "fast_unwind_on_malloc=0"].filter(Boolean).join(":"),
    };
    delete env.DISPLAY;
    const child = spawn(HOST, [], { env, stdio: ["ignore", "pipe", "pipe"] });
    child.output = "";
    child.stdout.on("data", (chunk) => { child.output += chunk; });
    child.stderr.on("data", (chunk) => { child.output += chunk; });
    child.inputLog = inputLog;
    await waitUntil(async () => {
      try {
        return (await fetch(LOCAL + "/api/health")).ok;
      } catch {
        return false;
      }
    }, "the bridge's health");
    const page = await (await fetch(LOCAL + "/")).text();
    token = page.match(/name="session" content="([0-9a-f]{64})"/)[1];
    return child;
  }

  async function stopHost() {
    if (!host) return;
    const ended = new Promise((resolve) => host.once("exit", resolve));
    await local("exit", {}).catch(() => {});
    const timer = setTimeout(() => host.kill("SIGKILL"), 30000);
    await ended;
    clearTimeout(timer);
    host = null;
  }

  // Starts sharing and returns the computer ID and pairing code the relay gave.
  async function share() {
    const started = await local("start", { mode: "auto" });
    assert.equal(started.status, 200, JSON.stringify(started.body));
    return waitUntil(async () => {
      const { sharing } = (await local("state")).body;
      return sharing.state === "waiting" && sharing.id && sharing.code ? sharing : null;
    }, "a pairing code");
  }

  async function viewer() {
    const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    page.problems = [];
    page.on("pageerror", (error) => page.problems.push(error.message));
    await page.goto(relay.url + "/", { waitUntil: "load" });
    await page.waitForFunction(() => window.CorvaneViewer && window.CorvaneViewer.page);
    return page;
  }

  async function connect(page, sharing, code = sharing.code) {
    await page.fill("#computerId", sharing.id);
    await page.fill("#pairCode", code);
    await page.click("#connectButton");
  }

  const state = (page) => page.evaluate(() => window.CorvaneViewer.page.state());

  function inputs() {
    if (!fs.existsSync(host.inputLog)) return [];
    return fs.readFileSync(host.inputLog, "utf8").trim().split("\n").filter(Boolean).map((line) => JSON.parse(line));
  }

  before(async () => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), "oxae-e2e-"));
    fs.mkdirSync(path.join(root, "run"), { mode: 0o700 });
    fs.mkdirSync(artifacts, { recursive: true });
    tls = ensureCertificates(path.join(root, "tls"));
    relay = await startRelay({ site: path.join(repositoryRoot, "setup", "public"), port: 0, tls,
      bindings: { PUBLIC_HOSTS: "true", SERVER_KEY: "e".repeat(40) } });
    const spki = new X509Certificate(fs.readFileSync(tls.certFile)).publicKey.export({ type: "spki", format: "der" });
    const pin = createHash("sha256").update(spki).digest("base64");
    const { chromium } = await import("playwright-core");
    browser = await chromium.launch({ executablePath: CHROMIUM, args: [...ARGS, `--ignore-certificate-errors-spki-list=${pin}`] });
  });

  after(async () => {
    await stopHost().catch(() => {});
    await browser?.close();
    await relay?.mf.dispose();
    if (root) fs.rmSync(root, { recursive: true, force: true });
  });

  test("approved viewer sees the synthetic desktop and drives it", async () => {
    host = await startHost(true);
    const sharing = await share();
    const page = await viewer();
    await connect(page, sharing);
    await waitUntil(async () => (await state(page)).framesDrawn > 2, "frames in the viewer", 30000);
    const shown = await state(page);
    assert.equal(shown.frameWidth, 1600);
    assert.equal(shown.frameHeight, 900);
    const sharingNow = (await local("state")).body.sharing;
    assert.equal(sharingNow.state, "connected");
    await page.screenshot({ path: path.join(artifacts, "connected.png") });

    const box = await page.locator("#video").boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await page.keyboard.press("Enter");
    await waitUntil(() => {
      const actions = inputs().map((c) => c.action);
      return actions.includes("down") && actions.includes("up") && actions.includes("key");
    }, () => "the click and the key at the PC: " + JSON.stringify(inputs()));
    const press = inputs().find((c) => c.action === "down");
    assert.ok(Math.abs(press.x - 0.5) < 0.02 && Math.abs(press.y - 0.5) < 0.02, JSON.stringify(press));
    assert.ok(inputs().some((c) => c.action === "key" && c.key === "enter"), JSON.stringify(inputs()));
    assert.deepEqual(page.problems, []);

    const stopped = await local("stop", {});
    assert.equal(stopped.body.sharing.state, "stopped");
    await waitUntil(async () => !(await state(page)).connected, "the viewer to see the end");
    await page.context().close();
    await stopHost();
  });

  test("a denied viewer is told so", async () => {
    host = await startHost(false);
    const sharing = await share();
    const page = await viewer();
    await connect(page, sharing);
    await waitUntil(async () => (await state(page)).status === "Komputer menolak permintaan akses.",
      async () => "the refusal, status: " + JSON.stringify((await state(page)).status));
    await page.context().close();
    await local("stop", {});
    await stopHost();
  });

  test("a wrong code gets the relay's refusal", async () => {
    host = await startHost(true);
    const sharing = await share();
    const page = await viewer();
    const wrong = sharing.code === "00000000" ? "11111111" : "00000000";
    await connect(page, sharing, wrong);
    await waitUntil(async () => /Pairing/.test((await state(page)).status || ""),
      async () => "the relay's refusal, status: " + JSON.stringify((await state(page)).status));
    await page.context().close();
    await local("stop", {});
    await stopHost();
  });
});
