// What the machine offers the JavaScript tests and benchmarks (programs, network), and the
// ending of child processes they start.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

// Whether a program is installed: on PATH, or in the system folders (turnserver and nft live
// in sbin, which a user's PATH may lack).
export function onPath(program) {
  return ["/usr/bin", "/usr/sbin", "/bin", "/sbin", ...(process.env.PATH || "").split(":")]
    .some((folder) => fs.existsSync(path.join(folder, program)));
}

// Whether this process runs in a network namespace holding only lo.
export function onlyLoopback() {
  return Object.keys(os.networkInterfaces()).every((name) => name === "lo");
}

// Notes a child's exit status (code, or 128 + signal) in child.status, null while it runs.
export function track(child) {
  child.status = null;
  child.once("exit", (code, signal) => { child.status = code ?? 128 + (os.constants.signals[signal] ?? 0); });
  return child;
}

// A tracked child's exit status, or null once `ms` passed.
export function exited(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(child.status);
  return new Promise((resolve) => {
    const timer = setTimeout(() => { child.off("exit", done); resolve(null); }, ms);
    function done() { clearTimeout(timer); resolve(child.status); }
    child.once("exit", done);
  });
}

// SIGTERM, then SIGKILL for a tracked child still running after 5 s.
export async function stopProcess(child) {
  if (child.status !== null) return;
  child.kill("SIGTERM");
  if (await exited(child, 5000) === null) child.kill("SIGKILL");
  await exited(child, 5000);
}
