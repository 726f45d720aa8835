// Shared pieces of the end-to-end tests, the session benchmark and the soak run: the local
// relay with a test CA, Chromium trusting it, the bridge test host (real bridge process,
// synthetic screen, scripted person at the PC) and the viewer page. Meant to run inside a
// network namespace holding only lo (see ./oxae), so ICE can only ever pick 127.0.0.1 and
// the bridge's fixed local port is ours alone.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { ensureCertificates, repositoryRoot, siteFolder, startRelay } from "../../tools/local-relay.mjs";
import { CHROMIUM, HEADLESS_ARGS, trustKeyOf } from "../support/chromium.mjs";
import { startStunResponder } from "./stun_responder.mjs";

export { CHROMIUM, repositoryRoot };
export const TESTHOST = process.env.OXAE_TESTHOST_BINARY
  || path.join(repositoryRoot, "build", "asan", "bin", "oxae-bridge-testhost");
export const LOCAL = "http://127.0.0.1:8876";
export const CHROMIUM_ARGS = [...HEADLESS_ARGS,
  "--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns"];

// Beside the binaries under test: build/<preset>/artifacts/<name>.
export function artifactsFolder(name) {
  const folder = path.join(path.dirname(path.dirname(TESTHOST)), "artifacts", name);
  fs.mkdirSync(folder, { recursive: true });
  return folder;
}

// The first of the files the run needs that is missing, for { skip }.
export function missingTool(...extra) {
  return [CHROMIUM, TESTHOST, ...extra].find((file) => !fs.existsSync(file));
}

export async function waitUntil(check, what, limitMs = 20000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${typeof what === "function" ? await what() : what}`);
    await sleep(100);
  }
}

// A scratch folder, the relay on an ephemeral port and Chromium pinned to the relay's key.
// `relayBindings` and `relayOptions` go to startRelay.
export async function startWorld({ relayBindings = {}, relayOptions = {}, chromiumArgs = [] } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "oxae-e2e-"));
  fs.mkdirSync(path.join(root, "run"), { mode: 0o700 });
  const tls = ensureCertificates(path.join(root, "tls"));
  // The STUN server handed to both peers answers on loopback: the public default cannot be
  // reached from a loopback-only namespace, and the bridge's ICE gathering would then run
  // into its 8 s cap on every answer, eating most of the viewer's 12 s for a direct path.
  const stun = await startStunResponder();
  const relay = await startRelay({ site: siteFolder(), port: 0, tls,
    bindings: { PUBLIC_HOSTS: "true", SERVER_KEY: "e".repeat(40), STUN_URL: stun.url, STUN_HOST: "127.0.0.1", ...relayBindings },
    ...relayOptions });
  const { chromium } = await import("playwright-core");
  const browser = await chromium.launch({ executablePath: CHROMIUM,
    args: [...CHROMIUM_ARGS, trustKeyOf(tls.certFile), ...chromiumArgs] });
  return {
    root, tls, relay, browser,
    async close() {
      await browser.close().catch(() => {});
      await relay.mf.dispose().catch(() => {});
      await stun.close();
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

async function serving() {
  try {
    return (await fetch(LOCAL + "/api/health")).ok;
  } catch {
    return false;
  }
}

// Starts a bridge process (the test host unless `binary` says otherwise) against the world's
// relay and waits for its local service. `approve` is the scripted answer at the PC.
export async function startHost(world, { approve = true, binary = TESTHOST, env: extraEnv = {}, args = [] } = {}) {
  const inputLog = path.join(world.root, `input-${Date.now()}.jsonl`);
  const env = {
    ...process.env,
    CORVANE_MIRROR_ORIGIN: world.relay.url,
    OXAE_CA_FILE: world.tls.caFile,
    OXAE_RTC_LOCAL_ADDRESS: "127.0.0.1",
    OXAE_TEST_APPROVE: approve ? "yes" : "no",
    OXAE_TEST_INPUT_LOG: inputLog,
    XDG_DATA_HOME: path.join(world.root, "data"),
    XDG_CONFIG_HOME: path.join(world.root, "config"),
    XDG_RUNTIME_DIR: path.join(world.root, "run"),
    HOME: world.root,
    // Only the test CA: under ASan's slow unwinding, reading the system's whole CA bundle
    // costs seconds on every signaling dial. And one GStreamer plugin registry for all runs
    // rather than a full plugin scan in every new home.
    SSL_CERT_FILE: world.tls.caFile,
    GST_REGISTRY: path.join(repositoryRoot, "build", "e2e-gstreamer-registry.bin"),
    ASAN_OPTIONS: [process.env.ASAN_OPTIONS, "fast_unwind_on_malloc=0"].filter(Boolean).join(":"),
  };
  delete env.DISPLAY;
  Object.assign(env, extraEnv);
  // The local port is fixed: a bridge left over from an earlier test would answer in place
  // of this one, so refuse to start until it is gone.
  if (await serving()) throw new Error("a bridge left over from an earlier test still serves " + LOCAL);
  const child = spawn(binary, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  // env: what a second start of the program needs to meet this one (lock, port, origin).
  const host = { child, env, inputLog, output: "", token: "", exited: null };
  child.stdout.on("data", (chunk) => { host.output += chunk; });
  child.stderr.on("data", (chunk) => { host.output += chunk; });
  host.exited = new Promise((resolve) => child.once("exit", (code, sig) => resolve({ code, signal: sig })));

  host.local = async (route, body) => {
    const response = await fetch(LOCAL + "/api/" + route, {
      method: body === undefined ? "GET" : "POST",
      headers: { "X-Session": host.token, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: response.status, body: await response.json() };
  };
  // Every command the synthetic screen was given, in order.
  host.inputs = () => {
    if (!fs.existsSync(inputLog)) return [];
    return fs.readFileSync(inputLog, "utf8").trim().split("\n").filter(Boolean).map((line) => JSON.parse(line));
  };
  // Starts sharing and returns the computer ID and pairing code the relay gave.
  host.share = async (mode = "auto") => {
    const started = await host.local("start", { mode });
    assert.equal(started.status, 200, JSON.stringify(started.body));
    return waitUntil(async () => {
      const { sharing } = (await host.local("state")).body;
      return sharing.state === "waiting" && sharing.id && sharing.code ? sharing : null;
    }, "a pairing code");
  };
  host.sharing = async () => (await host.local("state")).body.sharing;
  // Asks the bridge to exit and waits for it (killed after 30 s).
  host.stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return host.exited;
    await host.local("exit", {}).catch(() => {});
    const timer = setTimeout(() => child.kill("SIGKILL"), 30000);
    const result = await host.exited;
    clearTimeout(timer);
    return result;
  };

  await waitUntil(async () => {
    if (child.exitCode !== null) throw new Error("the bridge ended early:\n" + host.output);
    return serving();
  }, "the bridge's health", 30000);
  const page = await (await fetch(LOCAL + "/")).text();
  host.token = page.match(/name="session" content="([0-9a-f]{64})"/)[1];
  return host;
}

// What a bridge said and where its session stands, for a failure's message.
export async function hostReport(world, host) {
  let log = "(none)";
  try {
    log = fs.readFileSync(path.join(world.root, "data", "Oxa-bridge", "bridge.log"), "utf8").slice(-3000);
  } catch {}
  return "sharing " + JSON.stringify(await host.sharing().catch((e) => e.message)) +
    "\nbridge.log:\n" + log + "\noutput:\n" + host.output.slice(-3000);
}

// A fresh browser context on the relay's viewer page. `initScript` runs in the page before
// its own scripts (to observe browser objects the page captures at start), given `initArg`.
export async function openViewer(world, { viewport = { width: 1280, height: 800 }, initScript, initArg, ...options } = {}) {
  const context = await world.browser.newContext({ ignoreHTTPSErrors: true, viewport, ...options });
  if (initScript) await context.addInitScript(initScript, initArg);
  const page = await context.newPage();
  page.problems = [];
  page.on("pageerror", (error) => page.problems.push(error.message));
  await page.goto(world.relay.url + "/", { waitUntil: "load" });
  await page.waitForFunction(() => window.CorvaneViewer && window.CorvaneViewer.page);
  return page;
}

export async function connect(page, sharing, code = sharing.code) {
  await page.fill("#computerId", sharing.id);
  await page.fill("#pairCode", code);
  await page.click("#connectButton");
}

export const viewerState = (page) => page.evaluate(() => window.CorvaneViewer.page.state());

// Limits lo to mbit Mbit/s (a token bucket with a short queue, as a narrow link has), or
// lifts the limit when mbit is 0. Only inside a namespace holding lo alone.
export function shapeLoopback(mbit) {
  if (mbit) {
    execFileSync("tc", ["qdisc", "replace", "dev", "lo", "root", "tbf", "rate", `${mbit}mbit`, "burst", "64kb", "latency", "60ms"]);
  } else {
    try { execFileSync("tc", ["qdisc", "del", "dev", "lo", "root"], { stdio: "ignore" }); } catch { /* nothing shaped */ }
  }
}
