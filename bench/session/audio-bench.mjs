#!/usr/bin/env node
// How late the viewer plays what the PC plays: the bridge test host sharing a private X
// screen and recording a private PulseAudio server's default output (a null sink), Chromium as
// the viewer. Each sample starts a tone in the sink after silence and times it until the
// viewer's output plays its first loud sample, per viewer buffer setting; also when the packet
// holding that sample reached the page (the bridge's and the link's share).
//
//   node bench/session/audio-bench.mjs [--samples N]
//
// The start is taken just before `pactl load-module module-sine` runs, so the figure also
// holds pactl's own start-up (a few ms): it errs on the late side. The end is the moment the
// viewer's output plays the tone's first sample, from the page's output timestamp.
//
// Runs inside a network namespace that holds only lo, like the session benchmark.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { connect, openViewer, repositoryRoot, startHost, startWorld, waitUntil } from "../../tests/e2e/harness.mjs";
import { missingDesktopPart, startSoundServer } from "../../tests/e2e/linux_desktop.mjs";
import { onlyLoopback } from "../../tests/support/system.mjs";
import { startXvfb } from "../../tests/support/xvfb.mjs";
import { percentile } from "../support/stats.mjs";

const args = process.argv.slice(2);
const at = args.indexOf("--samples");
const SAMPLES = at >= 0 ? Number(args[at + 1]) : 20;
const BINARY = process.env.OXAE_TESTHOST_BINARY || path.join(repositoryRoot, "build", "release", "bin", "oxae-bridge-testhost");
// The viewer's buffer settings measured: its lowest and its default (ms).
const BUFFERS = ["100", "200"];

// Runs in the page before its scripts: stores the viewer's settings, and notes when the
// first loud sample of a scheduled buffer reaches the output while the bench is waiting for one.
function watchOutput(buffer) {
  localStorage.setItem("corvane.viewer", JSON.stringify({ version: 2, buffer }));
  window.onsets = [];
  window.armed = false;
  const start = AudioBufferSourceNode.prototype.start;
  AudioBufferSourceNode.prototype.start = function (when = 0, ...rest) {
    if (window.armed && this.buffer) {
      const samples = this.buffer.getChannelData(0);
      const first = samples.findIndex((value) => Math.abs(value) > 0.05);
      if (first >= 0) {
        const context = this.context;
        const playedAt = Math.max(when, context.currentTime) + first / this.buffer.sampleRate;
        // Where the output is now, in context time and page time.
        const stamp = context.getOutputTimestamp();
        const known = stamp.contextTime > 0 && stamp.performanceTime > 0;
        const outputTime = known ? stamp.contextTime : context.currentTime - (context.outputLatency || context.baseLatency || 0);
        const pageTime = known ? stamp.performanceTime : performance.now();
        window.onsets.push({ arrived: performance.timeOrigin + performance.now(),
          played: performance.timeOrigin + pageTime + (playedAt - outputTime) * 1000 });
        window.armed = false;
      }
    }
    return start.call(this, when, ...rest);
  };
}

async function measure(world, display, sound, buffer) {
  const host = await startHost(world, { binary: BINARY,
    env: { DISPLAY: display, OXAE_TEST_SCREEN: "x11", PULSE_SERVER: sound.env.PULSE_SERVER } });
  let page;
  try {
    const sharing = await host.share();
    page = await openViewer(world, { initScript: watchOutput, initArg: buffer });
    await connect(page, sharing);
    await waitUntil(() => page.evaluate(() => window.CorvaneViewer.page.state().framesDrawn > 0), "a first picture", 30000);
    // Sound runs once packets arrive; a moment more lets the schedule settle.
    await waitUntil(() => page.evaluate(() => window.CorvaneViewer.page.audio?.context?.state === "running" ||
      document.getElementById("enableAudio").hidden), "the viewer's sound", 20000);
    await sleep(2000);
    const latencies = [];
    const arrivals = [];
    for (let i = 0; i < SAMPLES; i++) {
      await page.evaluate(() => { window.armed = true; });
      const started = performance.timeOrigin + performance.now();
      const tone = await sound.tone(1000);
      const onset = await waitUntil(() => page.evaluate((n) => window.onsets[n] ?? null, i),
        "the tone in the viewer", 10000);
      latencies.push(onset.played - started);
      arrivals.push(onset.arrived - started);
      await sound.silence(tone);
      // Long enough that every buffer scheduled from now on is silence again.
      await sleep(900 + Math.random() * 200);
    }
    return { buffer, latencies, arrivals };
  } finally {
    await page?.context().close().catch(() => {});
    await host.local("stop", {}).catch(() => {});
    await host.stop();
  }
}

if (!onlyLoopback()) {
  console.error("audio-bench: run me inside a network namespace that holds only lo");
  process.exit(2);
}
if (!fs.existsSync(BINARY)) {
  console.error(`audio-bench: ${BINARY} is missing (build the release preset's oxae-bridge-testhost)`);
  process.exit(2);
}
const missing = missingDesktopPart();
if (missing) {
  console.error(`audio-bench: ${missing} is missing`);
  process.exit(2);
}

console.log(`audio latency, sink → viewer output: ${SAMPLES} tones per buffer setting; load average ` +
  os.loadavg().map((v) => v.toFixed(2)).join(" "));
const xvfb = await startXvfb({ width: 1280, height: 720 });
const world = await startWorld();
const sound = await startSoundServer(path.join(world.root, "sound"));
const results = [];
try {
  for (const buffer of BUFFERS) results.push(await measure(world, xvfb.name, sound, buffer));
} finally {
  await sound.stop();
  await world.close();
  await xvfb.stop();
}
for (const { buffer, latencies, arrivals } of results) {
  const ms = (values, p) => percentile(values, p).toFixed(0);
  console.log(`viewer buffer ${buffer} ms: played p50 ${ms(latencies, 50)} ms, p90 ${ms(latencies, 90)} ms, ` +
    `min ${ms(latencies, 0)} ms, max ${ms(latencies, 100)} ms; the packet reached the page after p50 ${ms(arrivals, 50)} ms`);
}
