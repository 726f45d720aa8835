#!/usr/bin/env node
// What a still desktop costs: the bridge test host sharing a real X display (a private Xvfb)
// with Chromium as the viewer, measured as the time from the viewer's connection to its first
// picture, then bytes and pictures per second on "frames" and the bridge's CPU. Cases: a
// plain root window; the same with a small moving area (xclock's second hand); and a root
// window drawn in one-pixel lines (a JPEG of about 600 KB, more than "frames" holds at once)
// over lo limited to 8 Mbit/s.
//
//   node bench/session/still-bench.mjs [--window S] [--warmup S] [--only plain,clock,lines-8mbit]
//
// Runs inside a network namespace that holds only lo, like the session benchmark.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { connect, openViewer, repositoryRoot, shapeLoopback, startHost, startWorld, viewerState, waitUntil }
  from "../../tests/e2e/harness.mjs";
import { onlyLoopback, stopProcess } from "../../tests/support/system.mjs";
import { startXvfb } from "../../tests/support/xvfb.mjs";

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? Number(args[at + 1]) : fallback;
};
const WINDOW = option("--window", 20);
const WARMUP = option("--warmup", 4);
const ONLY = args.includes("--only") ? args[args.indexOf("--only") + 1].split(",") : null;
// The longest the first picture is waited for.
const FIRST_PICTURE_LIMIT_MS = 20000;
const BINARY = process.env.OXAE_TESTHOST_BINARY || path.join(repositoryRoot, "build", "release", "bin", "oxae-bridge-testhost");
const TICKS = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim()) || 100;

function processTicks(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return Number(fields[11]) + Number(fields[12]);
}

// Counts every message and byte that arrives on "frames", and the frames reassembled.
function installCounter() {
  const counter = { bytes: 0, packets: 0 };
  window.__still = counter;
  const frames = window.CorvaneViewer.page.frames;
  const accept = frames.accept;
  frames.accept = function (buffer) {
    if (buffer && buffer.byteLength) {
      counter.bytes += buffer.byteLength;
      counter.packets += 1;
    }
    return accept.call(this, buffer);
  };
}

async function measure(world, display, { name, linkMbit, extra }) {
  const host = await startHost(world, { binary: BINARY, env: { DISPLAY: display, OXAE_TEST_SCREEN: "x11" } });
  let page;
  let helper = null;
  try {
    const sharing = await host.share();
    page = await openViewer(world);
    await page.evaluate(installCounter);
    if (linkMbit) shapeLoopback(linkMbit);
    await connect(page, sharing);
    await waitUntil(async () => (await viewerState(page)).connected, "the viewer's connection", 30000);
    const connectedAt = Date.now();
    const drawn = () => page.evaluate(() => window.CorvaneViewer.page.state().framesDrawn);
    let firstPictureMs = null;
    while (Date.now() - connectedAt < FIRST_PICTURE_LIMIT_MS) {
      if (await drawn() > 0) {
        firstPictureMs = Date.now() - connectedAt;
        break;
      }
      await sleep(50);
    }
    if (extra) helper = extra();
    await sleep(WARMUP * 1000);
    const before = await page.evaluate(() => ({ ...window.__still }));
    const drawnBefore = await drawn();
    const ticks = processTicks(host.child.pid);
    const started = Date.now();
    await sleep(WINDOW * 1000);
    const seconds = (Date.now() - started) / 1000;
    const cpu = (processTicks(host.child.pid) - ticks) / TICKS / seconds * 100;
    const after = await page.evaluate(() => ({ ...window.__still }));
    return {
      name,
      firstPictureMs,
      framesBytesPerSecond: Math.round((after.bytes - before.bytes) / seconds),
      picturesPerSecond: Number(((await drawn() - drawnBefore) / seconds).toFixed(2)),
      bridgeCpuPercent: Number(cpu.toFixed(2)),
    };
  } finally {
    shapeLoopback(0);
    if (helper) await stopProcess(helper);
    await page?.context().close().catch(() => {});
    await host.local("stop", {}).catch(() => {});
    await host.stop();
  }
}

const CASES = [
  { id: "plain", name: "still root window", screen: [1920, 1080], root: ["-solid", "#30506a"] },
  { id: "clock", name: "with a clock (xclock -update 1)", screen: [1920, 1080], root: ["-solid", "#30506a"],
    extra: (display) => spawn("xclock", ["-update", "1", "-geometry", "160x160+200+200"],
      { env: { ...process.env, DISPLAY: display }, stdio: "ignore" }) },
  { id: "lines-8mbit", name: "one-pixel lines (xsetroot -mod 7 5) at 8 Mbit/s", screen: [1600, 900], root: ["-mod", "7", "5"], linkMbit: 8 },
];

if (!onlyLoopback()) {
  console.error("still-bench: run me inside a network namespace that holds only lo");
  process.exit(2);
}
if (!fs.existsSync(BINARY)) {
  console.error(`still-bench: ${BINARY} is missing (build the release preset's oxae-bridge-testhost)`);
  process.exit(2);
}

console.log(`still desktop: ${WARMUP} s warm-up + ${WINDOW} s measured each; load average ${os.loadavg().map((v) => v.toFixed(2)).join(" ")}`);
const world = await startWorld();
const results = [];
try {
  for (const chosen of CASES.filter((c) => !ONLY || ONLY.includes(c.id))) {
    const [width, height] = chosen.screen;
    const xvfb = await startXvfb({ width, height });
    try {
      execFileSync("xsetroot", chosen.root, { env: { ...process.env, DISPLAY: xvfb.name } });
      results.push(await measure(world, xvfb.name, { ...chosen, extra: chosen.extra && (() => chosen.extra(xvfb.name)) }));
    } finally {
      await xvfb.stop();
    }
  }
} finally {
  await world.close();
}
for (const r of results) {
  const first = r.firstPictureMs === null ? `no picture within ${FIRST_PICTURE_LIMIT_MS / 1000} s` : `first picture ${r.firstPictureMs} ms`;
  console.log(`${r.name}: ${first} after the connection; ${r.framesBytesPerSecond} B/s on "frames", ` +
    `${r.picturesPerSecond} pictures/s, bridge CPU ${r.bridgeCpuPercent} % of one core`);
}
