// The real bridge executable on its fixed local port, inside a private X server and private
// data folders, for tests of the page it serves.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { exited, track } from "../../support/system.mjs";

export const BRIDGE_ORIGIN = "http://127.0.0.1:8876";

export async function health() {
  try {
    const response = await fetch(`${BRIDGE_ORIGIN}/api/health`, { signal: AbortSignal.timeout(1000) });
    return response.ok ? await response.json() : null;
  } catch {
    return null;
  }
}

// A private home for one bridge process: data, config and runtime folders, and its output files.
export function makeHome() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "oxae-local-page-"));
  const home = {
    root,
    data: path.join(root, "data"),
    config: path.join(root, "config"),
    runtime: path.join(root, "run"),
    remove() { fs.rmSync(root, { recursive: true, force: true }); },
  };
  fs.mkdirSync(home.data);
  fs.mkdirSync(home.config);
  fs.mkdirSync(home.runtime, { mode: 0o700 });
  fs.chmodSync(home.runtime, 0o700);
  return home;
}

let started = 0;

// Starts the bridge and waits until it answers on its port. The port must be free: a bridge
// left from elsewhere would answer instead and the test would talk to the wrong process.
export async function startBridge({ binary, home, display, mirrorOrigin }) {
  if (await health()) throw new Error(`${BRIDGE_ORIGIN} is already answering; another bridge runs on this machine`);
  const env = {};
  for (const [key, value] of Object.entries(process.env)) {
    if (key === "DISPLAY" || key === "HOME" || key === "WAYLAND_DISPLAY" || key.startsWith("XDG_")) continue;
    if (key.startsWith("CORVANE_") || key.startsWith("OXAE_")) continue;
    env[key] = value;
  }
  Object.assign(env, {
    DISPLAY: display,
    HOME: home.root,
    XDG_DATA_HOME: home.data,
    XDG_CONFIG_HOME: home.config,
    XDG_RUNTIME_DIR: home.runtime,
    CORVANE_MIRROR_ORIGIN: mirrorOrigin,
  });
  // GLib allocates process-lifetime tables from library constructors; the short stacks of the
  // fast unwinder hide that origin from the leak suppressions, so leak reports need full stacks.
  env.ASAN_OPTIONS = [env.ASAN_OPTIONS, "fast_unwind_on_malloc=0"].filter(Boolean).join(":");
  const name = `bridge-${++started}`;
  const outFile = path.join(home.root, `${name}.out`);
  const errFile = path.join(home.root, `${name}.err`);
  const child = track(spawn(binary, [], {
    env,
    stdio: ["ignore", fs.openSync(outFile, "w"), fs.openSync(errFile, "w")],
  }));
  const output = () => `stdout: ${fs.readFileSync(outFile, "utf8")}\nstderr: ${fs.readFileSync(errFile, "utf8")}`;
  const deadline = Date.now() + 60000;
  while (!(await health())) {
    if (child.status !== null) throw new Error(`bridge ended with ${child.status} before answering\n${output()}`);
    if (Date.now() > deadline) {
      child.kill("SIGKILL");
      throw new Error(`bridge did not answer within 60 s\n${output()}`);
    }
    await sleep(100);
  }
  return {
    child,
    output,
    get running() { return child.status === null; },
    // The token of this process, read from a fresh copy of the page.
    async token() {
      const page = await (await fetch(`${BRIDGE_ORIGIN}/`)).text();
      return /<meta name="session" content="([0-9a-f]{64})">/.exec(page)?.[1] ?? "";
    },
    // Asks the bridge to end through its API and returns its exit status (null: it had to be killed).
    async exit() {
      if (child.status !== null) return child.status;
      try {
        const token = await this.token();
        await fetch(`${BRIDGE_ORIGIN}/api/exit`, { method: "POST", headers: { "X-Session": token }, signal: AbortSignal.timeout(5000) });
      } catch {
        // Already going, or hung: the kill below settles it.
      }
      const status = await exited(child, 30000);
      if (status !== null) return status;
      child.kill("SIGKILL");
      await exited(child, 5000);
      return null;
    },
  };
}
