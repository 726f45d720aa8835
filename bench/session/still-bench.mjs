#!/usr/bin/env node
// What a still desktop costs: the bridge test host sharing a real X display (a private Xvfb
// with a plain root window) with Chromium as the viewer, measured as bytes and pictures per
// second on "frames" and the bridge's CPU; then the same with a small moving area (xclock's
// second hand) on it.
//
//   node bench/session/still-bench.mjs [--window S] [--warmup S]
//
// Runs inside a network namespace that holds only lo, like the session benchmark.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { connect, openViewer, repositoryRoot, startHost, startWorld, waitUntil } from "../../tests/e2e/harness.mjs";
import { onlyLoopback, stopProcess } from "../../tests/support/system.mjs";
import { startXvfb } from "../../tests/support/xvfb.mjs";

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? Number(args[at + 1]) : fallback;
};
const WINDOW = option("--window", 20);
const WARMUP = option("--warmup", 4);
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

async function measure(world, display, name, extra) {
  const host = await startHost(world, { binary: BINARY, env: { DISPLAY: display, OXAE_TEST_SCREEN: "x11" } });
  let page;
  let helper = null;
  try {
    const sharing = await host.share();
    page = await openViewer(world);
    await connect(page, sharing);
    await waitUntil(() => page.evaluate(() => window.CorvaneViewer.page.state().framesDrawn > 0), "a first picture", 30000);
    await page.evaluate(installCounter);
    if (extra) helper = extra();
    await sleep(WARMUP * 1000);
    const before = await page.evaluate(() => ({ ...window.__still }));
    const drawnBefore = await page.evaluate(() => window.CorvaneViewer.page.state().framesDrawn);
    const ticks = processTicks(host.child.pid);
    const started = Date.now();
    await sleep(WINDOW * 1000);
    const seconds = (Date.now() - started) / 1000;
    const cpu = (processTicks(host.child.pid) - ticks) / TICKS / seconds * 100;
    const after = await page.evaluate(() => ({ ...window.__still }));
    const drawn = await page.evaluate(() => window.CorvaneViewer.page.state().framesDrawn) - drawnBefore;
    return {
      name,
      framesBytesPerSecond: Math.round((after.bytes - before.bytes) / seconds),
      picturesPerSecond: Number((drawn / seconds).toFixed(2)),
      bridgeCpuPercent: Number(cpu.toFixed(2)),
    };
  } finally {
    if (helper) await stopProcess(helper);
    await page?.context().close().catch(() => {});
    await host.local("stop", {}).catch(() => {});
    await host.stop();
  }
}

if (!onlyLoopback()) {
  console.error("still-bench: run me inside a network namespace that holds only lo");
  process.exit(2);
}
if (!fs.existsSync(BINARY)) {
  console.error(`still-bench: ${BINARY} is missing (build the release preset's oxae-bridge-testhost)`);
  process.exit(2);
}

console.log(`still desktop: ${WARMUP} s warm-up + ${WINDOW} s measured each; load average ${os.loadavg().map((v) => v.toFixed(2)).join(" ")}`);
const xvfb = await startXvfb({ width: 1920, height: 1080 });
const world = await startWorld();
const results = [];
try {
  execFileSync("xsetroot", ["-solid", "#30506a"], { env: { ...process.env, DISPLAY: xvfb.name } });
  results.push(await measure(world, xvfb.name, "still root window"));
  results.push(await measure(world, xvfb.name, "with a clock (xclock -update 1)", () =>
    spawn("xclock", ["-update", "1", "-geometry", "160x160+200+200"], { env: { ...process.env, DISPLAY: xvfb.name }, stdio: "ignore" })));
} finally {
  await world.close();
  await xvfb.stop();
}
for (const r of results) {
  console.log(`${r.name}: ${r.framesBytesPerSecond} B/s on "frames", ${r.picturesPerSecond} pictures/s, bridge CPU ${r.bridgeCpuPercent} % of one core`);
}
