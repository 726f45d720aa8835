// A private X server for tests: Xvfb picks a free display number itself and writes it to
// fd 3 once it accepts clients. It listens only on the abstract socket of that number,
// which belongs to the network namespace: servers started at once in different
// namespaces cannot take each other's socket in the /tmp/.X11-unix folder they share.
import { spawn } from "node:child_process";
import { stopProcess, track } from "./system.mjs";

// It never resets (-noreset): a reset when the last client leaves forgets what was set up
// (the root colour, say), recompiles the keymap, and drops a client that was connecting
// just then, which under load is often enough to lose a window.
export async function startXvfb({ width = 1280, height = 800, limitMs = 15000 } = {}) {
  const args = ["-displayfd", "3", "-nolisten", "tcp", "-nolisten", "unix", "-noreset", "-screen", "0",
    `${width}x${height}x24`];
  const server = track(spawn("Xvfb", args, { stdio: ["ignore", "ignore", "pipe", "pipe"] }));
  let errors = "";
  server.stderr.on("data", (chunk) => { errors += chunk; });
  const name = await new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error(`Xvfb did not start: ${errors}`)), limitMs);
    server.stdio[3].on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) { clearTimeout(timer); resolve(`:${text.trim()}`); }
    });
    server.once("exit", () => { clearTimeout(timer); reject(new Error(`Xvfb ended: ${errors}`)); });
  });
  return { name, server, stop: () => stopProcess(server) };
}
