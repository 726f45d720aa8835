// The parts of a Linux desktop the bridge listens to besides the X screen, private to one
// test or benchmark: a PulseAudio server whose default output is a null sink (a tone played
// into it is what the PC "plays"), a session bus through which the accessibility bus is
// started, and a small GTK window whose fields take the keyboard focus.
import { execFile, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { promisify } from "node:util";
import { repositoryRoot, waitUntil } from "./harness.mjs";
import { exited, onPath, stopProcess, track } from "../support/system.mjs";

const run = promisify(execFile);

export const FOCUS_WINDOW = path.join(repositoryRoot, "tests", "support", "focus_window.py");

// What is missing to start these parts, or null.
export function missingDesktopPart() {
  for (const program of ["pulseaudio", "pactl", "dbus-daemon"]) if (!onPath(program)) return program;
  if (!fs.existsSync("/usr/libexec/at-spi-bus-launcher")) return "at-spi2-core";
  return null;
}

// A private PulseAudio server in `folder`, its only sink the null sink "spk" (48 kHz stereo).
// env: what a client needs to reach it (and nothing of the user's own server).
export async function startSoundServer(folder) {
  fs.mkdirSync(path.join(folder, "runtime"), { recursive: true, mode: 0o700 });
  fs.mkdirSync(path.join(folder, "home"), { recursive: true });
  const socket = path.join(folder, "native");
  const env = { ...process.env, HOME: path.join(folder, "home"), XDG_RUNTIME_DIR: path.join(folder, "runtime"),
    PULSE_SERVER: `unix:${socket}` };
  // A server orphaned by a killed test ends by itself a minute after its last client.
  const server = track(spawn("pulseaudio", ["-n", "--daemonize=no", "--exit-idle-time=60", "--realtime=no",
    "--high-priority=no", `--log-target=file:${path.join(folder, "server.log")}`,
    "-L", `module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
    "-L", "module-null-sink sink_name=spk rate=48000 channels=2"], { env, stdio: "ignore" }));
  const pactl = async (...args) => (await run("pactl", args, { env, timeout: 10000 })).stdout.trim();
  await waitUntil(() => pactl("info").then(() => true, () => false), "the private PulseAudio server", 15000);
  return {
    env, pactl,
    // A mono sine (amplitude 0.5) into the default sink until silence(); the module's index.
    async tone(frequency) {
      return pactl("load-module", "module-sine", "sink=spk", `frequency=${frequency}`);
    },
    async silence(index) {
      await pactl("unload-module", index);
    },
    async stop() {
      await stopProcess(server);
    },
  };
}

// A private session bus; the accessibility bus launcher is activated through it on first use.
export async function startSessionBus(folder, display) {
  fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
  const env = { ...process.env, DISPLAY: display, XDG_RUNTIME_DIR: folder, HOME: folder };
  for (const name of ["AT_SPI_BUS_ADDRESS", "NO_AT_BRIDGE", "GTK_A11Y"]) delete env[name];
  const daemon = track(spawn("dbus-daemon", ["--session", "--nofork", "--nopidfile", "--print-address=1"],
    { env, stdio: ["ignore", "pipe", "ignore"] }));
  const address = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: daemon.stdout });
    const timer = setTimeout(() => reject(new Error("dbus-daemon printed no address")), 10000);
    lines.once("line", (line) => { clearTimeout(timer); resolve(line.trim()); });
    daemon.once("exit", () => { clearTimeout(timer); reject(new Error("dbus-daemon ended")); });
  });
  env.DBUS_SESSION_BUS_ADDRESS = address;
  return {
    env, address,
    async stop() {
      // The accessibility bus and its registry end when the session bus they hang on goes.
      await stopProcess(daemon);
    },
  };
}

// tests/support/focus_window.py on the bus's display: focus("entry" | "password" | "button").
export async function startFocusWindow(bus) {
  const child = track(spawn("/usr/bin/python3", [FOCUS_WINDOW], { env: bus.env, stdio: ["pipe", "pipe", "pipe"] }));
  let errors = "";
  child.stderr.on("data", (chunk) => { errors += chunk; });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  lines.on("line", (line) => waiting.shift()?.(line));
  const next = (what) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the focus window did not answer ${what}: ${errors}`)), 15000);
    waiting.push((line) => { clearTimeout(timer); resolve(line); });
  });
  const ready = await next("ready");
  if (ready !== "ready") throw new Error(`the focus window said ${ready}: ${errors}`);
  return {
    async focus(name) {
      const answer = next(name);
      child.stdin.write(name + "\n");
      const line = await answer;
      if (line !== `focused ${name}`) throw new Error(`the focus window said ${line}`);
    },
    async stop() {
      child.stdin.end();
      if (await exited(child, 3000) === null) await stopProcess(child);
    },
  };
}
