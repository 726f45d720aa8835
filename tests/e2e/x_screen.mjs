// A private X screen for the end-to-end tests of the shipped bridge, and the X tools
// (xdotool) that look at it.
import { execFile, spawn } from "node:child_process";
import { promisify } from "node:util";
import { onPath } from "../support/system.mjs";
import { startXvfb } from "../support/xvfb.mjs";
import { waitUntil } from "./harness.mjs";

export { onPath };

const run = promisify(execFile);

// A private Xvfb; it keeps its state (the root colour) when xsetroot, its only client, leaves.
export async function startDisplay({ width, height }) {
  const { name, server } = await startXvfb({ width, height, limitMs: 10000 });
  const env = { ...process.env, DISPLAY: name };
  const children = [server];
  const x = (program, args) => run(program, args, { env, timeout: 10000 });
  // Every mapped window whose whole name matches, now.
  const windows = async (pattern) => {
    const found = await x("xdotool", ["search", "--onlyvisible", "--name", pattern]).catch(() => ({ stdout: "" }));
    return found.stdout.trim().split("\n").filter(Boolean);
  };
  return {
    name, env, x, windows,
    // A program on this screen that lives until the screen is closed.
    start(program, args, options = {}) {
      const child = spawn(program, args, { env, stdio: ["ignore", "pipe", "ignore"], ...options });
      children.push(child);
      return child;
    },
    async pointer() {
      const { stdout } = await x("xdotool", ["getmouselocation", "--shell"]);
      return { x: Number(/^X=(\d+)/m.exec(stdout)[1]), y: Number(/^Y=(\d+)/m.exec(stdout)[1]) };
    },
    // The first window whose whole name matches, once it is mapped.
    async window(pattern, explain = () => "", limitMs = 20000) {
      return waitUntil(async () => (await windows(pattern))[0],
        async () => `a window named ${pattern}; ${await explain()}`, limitMs);
    },
    close() {
      for (const child of children.reverse()) child.kill("SIGTERM");
    },
  };
}

// The root window xsetroot -mod modX modY draws: a 16 × 16 tile, repeated from the screen's
// corner, whose rows y % modY == 0 are foreground (black) across, and whose other rows are
// foreground only in the columns x % modX == 0; the rest is background (white). Fine lines
// a pixel wide everywhere: a picture JPEG compresses poorly.
export function moduloRoot(display, modX, modY) {
  return {
    set: () => display.x("xsetroot", ["-mod", String(modX), String(modY)]),
    black: (x, y) => (y % 16) % modY === 0 || (x % 16) % modX === 0,
  };
}
