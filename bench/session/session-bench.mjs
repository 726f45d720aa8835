#!/usr/bin/env node
// One sharing session end to end on loopback — the bridge test host (release build, synthetic
// screen), the local relay and Chromium as the viewer — measured per stream setting: frames
// delivered and drawn per second, capture → reassembly and capture → drawn latency, the
// bridge's CPU and memory, and viewer input → provider latency; plus saturation runs where
// the link or the viewer is the bottleneck.
//
//   node bench/session/session-bench.mjs [--window S] [--warmup S] [--only NAME,...] [--series]
//
// --series also writes every frame's latency (ms after the window's start, latency) into the
// JSON, to see whether latency grows over the window.
//
// Must run inside a network namespace that holds only lo (./oxae bench does that): ICE can
// then only pick 127.0.0.1, the bridge's fixed port is ours, and the link-limited run may
// shape lo without touching a real interface.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { artifactsFolder, CHROMIUM, connect, repositoryRoot, shapeLoopback, startHost, startWorld, waitUntil }
  from "../../tests/e2e/harness.mjs";
import { onlyLoopback } from "../../tests/support/system.mjs";
import { percentile } from "../support/stats.mjs";

const options = parseArguments(process.argv.slice(2));
const BINARY = process.env.OXAE_TESTHOST_BINARY || path.join(repositoryRoot, "build", "release", "bin", "oxae-bridge-testhost");
const TICKS = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim()) || 100;

// name, stream settings, and what makes a run saturate: a viewer CPU slowdown (CDP) or a
// token-bucket limit on lo (bits per second).
const SCENARIOS = [
  { name: "1600x900@15", resolution: "1600,900", fps: 15, quality: 70 },
  { name: "1920x1080@30", resolution: "1920,1080", fps: 30, quality: 70 },
  { name: "sat-link-q90", resolution: "1920,1080", fps: 30, quality: 90, linkMbit: 8, saturation: true },
  { name: "sat-link-2mbit", resolution: "1600,900", fps: 15, quality: 70, linkMbit: 2, saturation: true },
  { name: "sat-viewer-cpu", resolution: "1920,1080", fps: 30, quality: 90, cpuThrottle: 8, saturation: true },
];

function parseArguments(args) {
  const out = { window: 20, warmup: 5, only: null, series: false };
  for (let i = 0; i < args.length; i++) {
    const [flag, inline] = args[i].split("=");
    const value = () => inline ?? args[++i];
    if (flag === "--window") out.window = Number(value());
    else if (flag === "--warmup") out.warmup = Number(value());
    else if (flag === "--only") out.only = value().split(",");
    else if (flag === "--series") out.series = true;
    else {
      console.error("usage: session-bench.mjs [--window S] [--warmup S] [--only NAME,...] [--series]");
      process.exit(2);
    }
  }
  return out;
}

const round = (value, digits = 1) => (value === null || value === undefined || Number.isNaN(value) ? null : Number(value.toFixed(digits)));

function processTicks(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return Number(fields[11]) + Number(fields[12]); // utime + stime
}

function processMemory(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  const kib = (key) => Number((status.match(new RegExp(`^${key}:\\s+(\\d+)`, "m")) || [])[1] || 0);
  return { rss: kib("VmRSS"), hwm: kib("VmHWM") };
}

function machineTicks() {
  const cpu = fs.readFileSync("/proc/stat", "utf8").split("\n")[0].trim().split(/\s+/).slice(1).map(Number);
  const idle = cpu[3] + (cpu[4] || 0);
  return { busy: cpu.reduce((a, b) => a + b, 0) - idle, total: cpu.reduce((a, b) => a + b, 0) };
}

// The page's view of the stream: every completed reassembly and every draw, with the frame
// number read back from the drawn pixels, and every move sent on the control channel. Times
// are the page's wall clock (timeOrigin + now()), corrected later by the measured skew.
function installPageProbes() {
  const now = () => performance.timeOrigin + performance.now();
  const probe = { complete: [], drawn: [], moves: [], drawing: 0 };
  window.__bench = probe;
  const frames = window.CorvaneViewer.page.frames;
  const assemble = frames.assemble;
  frames.assemble = function (buffer) {
    const bytes = assemble.call(this, buffer);
    // accept() skips a completed frame while the previous one is still being drawn.
    if (bytes) probe.complete.push({ id: this.last, t: now(), skipped: this.rendering });
    return bytes;
  };
  const draw = frames.draw;
  frames.draw = function (bytes) {
    probe.drawing = this.last;
    return draw.call(this, bytes);
  };
  const context = frames.drawingContext();
  const drawImage = context.drawImage;
  context.drawImage = function (...args) {
    const result = drawImage.apply(this, args);
    const t = now();
    // The synthetic screen writes its frame number as 32 black/white cells along the top.
    const width = this.canvas.width;
    const cell = Math.max(1, Math.floor(width / 32));
    const row = this.getImageData(0, Math.min(this.canvas.height - 1, Math.floor(cell / 2)), width, 1).data;
    let number = 0;
    for (let i = 0; i < 32; i++) {
      const x = i * cell + Math.floor(cell / 2);
      const bright = (row[x * 4] + row[x * 4 + 1] + row[x * 4 + 2]) / 3 > 127;
      number = number * 2 + (bright ? 1 : 0);
    }
    probe.drawn.push({ id: probe.drawing, n: number, t });
    return result;
  };
  const send = RTCDataChannel.prototype.send;
  RTCDataChannel.prototype.send = function (data) {
    if (this.label === "control" && typeof data === "string" && data.includes('"move"')) {
      try {
        const message = JSON.parse(data);
        if (message.action === "move") probe.moves.push({ x: message.x, y: message.y, t: now() });
      } catch { /* not ours to judge */ }
    }
    return send.call(this, data);
  };
}

// Date.now() − (timeOrigin + now()), in ms: how far the page's clock is from the system's.
async function pageSkew(page) {
  return page.evaluate(() => {
    const samples = [];
    for (let i = 0; i < 200; i++) samples.push(Date.now() + 0.5 - (performance.timeOrigin + performance.now()));
    return samples.reduce((a, b) => a + b, 0) / samples.length;
  });
}

function readLines(file) {
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line));
}

function viewerSettings(scenario) {
  return JSON.stringify({
    version: 2, resolution: scenario.resolution, fps: String(scenario.fps), quality: String(scenario.quality),
    sound: false, audioProfile: "balanced", buffer: "200", volume: "100", orientation: "auto", layout: "contain", scroll: "50",
  });
}

async function openBenchViewer(world, scenario) {
  const context = await world.browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  await context.addInitScript((stored) => {
    try { window.localStorage.setItem("corvane.viewer", stored); } catch { /* storage refused */ }
  }, viewerSettings(scenario));
  const page = await context.newPage();
  page.problems = [];
  page.on("pageerror", (error) => page.problems.push(error.message));
  await page.goto(world.relay.url + "/", { waitUntil: "load" });
  await page.waitForFunction(() => window.CorvaneViewer && window.CorvaneViewer.page);
  const settings = await page.evaluate(() => window.CorvaneViewer.page.state().settings);
  if (settings.resolution !== scenario.resolution || settings.fps !== String(scenario.fps) || settings.quality !== String(scenario.quality)) {
    throw new Error("the viewer did not take the stored settings: " + JSON.stringify(settings));
  }
  await page.evaluate(installPageProbes);
  return page;
}

// Moves the mouse over the picture every `every` ms until `until`, each time to a new spot.
async function moveMouse(page, until, every = 100) {
  const box = await page.locator("#video").boundingBox();
  let step = 0;
  while (Date.now() < until) {
    step++;
    const x = box.x + box.width * (0.1 + 0.8 * ((step * 37) % 101) / 101);
    const y = box.y + box.height * (0.1 + 0.8 * ((step * 53) % 97) / 97);
    await page.mouse.move(x, y);
    await sleep(every);
  }
}

function thirds(records, start, length, value) {
  const third = length / 3;
  const part = (k) => records.filter((r) => r.t >= start + k * third && r.t < start + (k + 1) * third).map(value);
  return [part(0), part(2)].map((values) => round(percentile(values, 95)));
}

// Turns what the page, the test host and /proc recorded into the reported numbers.
function summarize(scenario, recorded) {
  const { probe, skew, start, end, seconds, cpuTicks, memory, finalMemory, taskSeconds, startMachine, endMachine,
    events, inputs, pageProblems } = recorded;
  const fix = (r) => ({ ...r, t: r.t + skew });
  const complete = probe.complete.map(fix).filter((r) => r.t >= start && r.t < end);
  const drawn = probe.drawn.map(fix).filter((r) => r.t >= start && r.t < end);
  const moves = probe.moves.map(fix).filter((r) => r.t >= start && r.t < end);
  const captures = events.filter((e) => e.frame !== undefined);
  const capturedAt = new Map(captures.map((c) => [c.frame, c]));

  // Frame IDs count the captures of one pump from 1, the picture counts them from 0; the
  // drawn frames show the offset. A second offset would mean the peer was replaced.
  const offsets = new Map();
  for (const d of probe.drawn) offsets.set(d.n - d.id, (offsets.get(d.n - d.id) || 0) + 1);
  const offset = [...offsets.entries()].sort((a, b) => b[1] - a[1])[0]?.[0] ?? -1;
  if (offsets.size > 1) console.warn(`  ${scenario.name}: the peer was replaced during the run; latencies mix two pumps`);
  const frameLatency = complete.map((r) => capturedAt.get(r.id + offset)).map((c, i) => c && complete[i].t - c.capturedAt);
  const completeTimed = complete.map((r, i) => ({ t: r.t, latency: frameLatency[i] })).filter((r) => r.latency != null);
  const glass = drawn.map((r) => ({ t: r.t, latency: capturedAt.has(r.n) ? r.t - capturedAt.get(r.n).capturedAt : null }))
    .filter((r) => r.latency != null);

  // Captures in the window, the frame periods the pump let pass without capturing (128 KiB
  // or more waiting on "frames") and the frames it cut short (not handed over whole in time).
  const inWindow = (t) => t >= start && t < end;
  const windowCaptures = captures.filter((c) => inWindow(c.capturedAt));
  const skips = events.filter((e) => e.skip && inWindow(e.at));
  const cuts = events.filter((e) => e.cut !== undefined && inWindow(e.at));
  // The bytes waiting on "frames" each time the pump decided whether to capture.
  const buffered = [...windowCaptures.map((c) => c.buffered), ...skips.map((e) => e.buffered)];
  const completedNumbers = new Set(probe.complete.map((r) => r.id + offset));
  const neverCompleted = windowCaptures.filter((c) => c.bytes > 0 && !completedNumbers.has(c.frame)).length;

  // Moves as the provider got them, matched to what the page sent by position.
  const received = new Map();
  for (const command of inputs) {
    if (command.action === "move") received.set(`${command.x},${command.y}`, command.receivedAt);
  }
  const inputLatency = moves.map((m) => received.get(`${m.x},${m.y}`)).map((r, i) => r === undefined ? null : r - moves[i].t)
    .filter((v) => v !== null);

  const rss = memory.map((m) => m.rss);
  const result = {
    name: scenario.name,
    settings: { resolution: scenario.resolution, fps: scenario.fps, quality: scenario.quality },
    bottleneck: scenario.linkMbit ? `lo limited to ${scenario.linkMbit} Mbit/s` : scenario.cpuThrottle ? `viewer CPU slowed ${scenario.cpuThrottle}x` : null,
    windowSeconds: round(seconds, 2),
    capturedFps: round(windowCaptures.length / seconds),
    jpegKiB: round(windowCaptures.reduce((a, c) => a + c.bytes, 0) / Math.max(1, windowCaptures.length) / 1024),
    captureEncodeMsP50: round(percentile(windowCaptures.map((c) => c.encodedAt - c.capturedAt), 50)),
    deliveredFps: round(complete.length / seconds),
    drawnFps: round(drawn.length / seconds),
    completedButSkipped: complete.filter((r) => r.skipped).length,
    capturedNeverCompleted: neverCompleted,
    skippedPeriods: skips.length,
    framesCutShort: cuts.length,
    framesBufferedKiB: { p50: round(percentile(buffered, 50) / 1024), p95: round(percentile(buffered, 95) / 1024),
      max: round(Math.max(0, ...buffered) / 1024) },
    deliveredMbit: round(complete.reduce((a, r) => a + (capturedAt.get(r.id + offset)?.bytes || 0), 0) * 8 / 1e6 / seconds, 2),
    frameLatencyMs: { p50: round(percentile(completeTimed.map((r) => r.latency), 50)), p95: round(percentile(completeTimed.map((r) => r.latency), 95)),
      p95FirstThird: null, p95LastThird: null },
    glassToGlassMs: { p50: round(percentile(glass.map((r) => r.latency), 50)), p95: round(percentile(glass.map((r) => r.latency), 95)),
      p95FirstThird: null, p95LastThird: null },
    inputLatencyMs: { p50: round(percentile(inputLatency, 50), 2), p95: round(percentile(inputLatency, 95), 2), sent: moves.length, matched: inputLatency.length },
    bridgeCpuPercent: round((cpuTicks / TICKS / seconds) * 100),
    bridgeRssMiB: { mean: round(rss.reduce((a, b) => a + b, 0) / Math.max(1, rss.length) / 1024), max: round(Math.max(0, ...rss) / 1024), peakHwm: round(finalMemory.hwm / 1024) },
    viewerMainThreadBusyPercent: round((taskSeconds / seconds) * 100),
    machineBusyPercent: round(((endMachine.busy - startMachine.busy) / Math.max(1, endMachine.total - startMachine.total)) * 100),
    clockSkewMs: round(skew, 2),
    frameIdOffsets: Object.fromEntries(offsets),
    pageProblems,
  };
  if (options.series) {
    result.series = {
      frameLatency: completeTimed.map((r) => [round(r.t - start, 0), round(r.latency)]),
      glassToGlass: glass.map((r) => [round(r.t - start, 0), round(r.latency)]),
    };
  }
  [result.frameLatencyMs.p95FirstThird, result.frameLatencyMs.p95LastThird] = thirds(completeTimed, start, end - start, (r) => r.latency);
  [result.glassToGlassMs.p95FirstThird, result.glassToGlassMs.p95LastThird] = thirds(glass, start, end - start, (r) => r.latency);
  return result;
}

async function runScenario(world, scenario) {
  const frameLog = path.join(world.root, `frames-${scenario.name}.jsonl`);
  const host = await startHost(world, { binary: BINARY, env: { OXAE_TEST_FRAME_LOG: frameLog } });
  const pid = host.child.pid;
  let page;
  try {
    const sharing = await host.share();
    page = await openBenchViewer(world, scenario);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Performance.enable");
    await connect(page, sharing);
    await waitUntil(async () => (await page.evaluate(() => window.__bench.drawn.length)) > 2, "frames drawn in the viewer", 30000);
    if (scenario.linkMbit) shapeLoopback(scenario.linkMbit);
    if (scenario.cpuThrottle) await cdp.send("Emulation.setCPUThrottlingRate", { rate: scenario.cpuThrottle });
    await sleep(options.warmup * 1000);

    const skew = await pageSkew(page);
    const metric = async (name) => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === name)?.value ?? 0;
    const startTicks = processTicks(pid);
    const startMachine = machineTicks();
    const startTask = await metric("TaskDuration");
    const start = Date.now();
    const end = start + options.window * 1000;
    const memory = [];
    const sampler = setInterval(() => { try { memory.push(processMemory(pid)); } catch { /* exited */ } }, 500);
    await moveMouse(page, end);
    await sleep(Math.max(0, end - Date.now()));
    clearInterval(sampler);
    const seconds = (Date.now() - start) / 1000;
    const cpuTicks = processTicks(pid) - startTicks;
    const endMachine = machineTicks();
    const taskSeconds = (await metric("TaskDuration")) - startTask;
    const finalMemory = processMemory(pid);
    if (scenario.cpuThrottle) await cdp.send("Emulation.setCPUThrottlingRate", { rate: 1 });
    if (scenario.linkMbit) shapeLoopback(0);
    // Let moves sent at the very end reach the provider.
    await sleep(500);

    const probe = await page.evaluate(() => window.__bench);
    return summarize(scenario, {
      probe, skew, start, end, seconds, cpuTicks, memory, finalMemory, taskSeconds, startMachine, endMachine,
      events: readLines(frameLog), inputs: host.inputs(), pageProblems: page.problems,
    });
  } finally {
    shapeLoopback(0);
    await page?.context().close().catch(() => {});
    await host.local("stop", {}).catch(() => {});
    const ended = await host.stop();
    if (ended.code !== 0) console.warn(`  ${scenario.name}: the bridge ended with ${JSON.stringify(ended)}:\n${host.output.slice(-4000)}`);
  }
}

function printTable(results) {
  const rows = [
    ["captured fps", (r) => r.capturedFps],
    ["delivered fps (reassembled)", (r) => r.deliveredFps],
    ["drawn fps", (r) => r.drawnFps],
    ["JPEG KiB (mean)", (r) => r.jpegKiB],
    ["capture+encode ms p50", (r) => r.captureEncodeMsP50],
    ["delivered Mbit/s", (r) => r.deliveredMbit],
    ["frame latency ms p50 / p95", (r) => `${r.frameLatencyMs.p50} / ${r.frameLatencyMs.p95}`],
    ["  p95 first / last third", (r) => `${r.frameLatencyMs.p95FirstThird} / ${r.frameLatencyMs.p95LastThird}`],
    ["glass-to-glass ms p50 / p95", (r) => `${r.glassToGlassMs.p50} / ${r.glassToGlassMs.p95}`],
    ["  p95 first / last third", (r) => `${r.glassToGlassMs.p95FirstThird} / ${r.glassToGlassMs.p95LastThird}`],
    ["input → provider ms p50 / p95", (r) => `${r.inputLatencyMs.p50} / ${r.inputLatencyMs.p95} (${r.inputLatencyMs.matched}/${r.inputLatencyMs.sent})`],
    ["\"frames\" buffered KiB p50/p95/max", (r) => `${r.framesBufferedKiB.p50} / ${r.framesBufferedKiB.p95} / ${r.framesBufferedKiB.max}`],
    ["skipped capture periods", (r) => r.skippedPeriods],
    ["frames cut short", (r) => r.framesCutShort],
    ["captured, never reassembled", (r) => r.capturedNeverCompleted],
    ["reassembled, not drawn (busy)", (r) => r.completedButSkipped],
    ["bridge CPU % of one core", (r) => r.bridgeCpuPercent],
    ["bridge RSS MiB mean / max / peak", (r) => `${r.bridgeRssMiB.mean} / ${r.bridgeRssMiB.max} / ${r.bridgeRssMiB.peakHwm}`],
    ["viewer main thread busy %", (r) => r.viewerMainThreadBusyPercent],
    ["machine busy % (all cores)", (r) => r.machineBusyPercent],
  ];
  const widths = [Math.max(...rows.map(([label]) => label.length)), ...results.map((r) => Math.max(r.name.length, ...rows.map(([, f]) => String(f(r)).length)))];
  const line = (cells) => cells.map((cell, i) => (i === 0 ? String(cell).padEnd(widths[0]) : String(cell).padStart(widths[i]))).join("  ");
  console.log(line(["", ...results.map((r) => r.name)]));
  for (const [label, value] of rows) console.log(line([label, ...results.map(value)]));
  for (const r of results.filter((x) => x.bottleneck)) console.log(`${r.name}: ${r.bottleneck}`);
}

if (!onlyLoopback()) {
  console.error("session-bench: run me inside a network namespace that holds only lo (./oxae bench does)");
  process.exit(2);
}
for (const file of [CHROMIUM, BINARY]) {
  if (!fs.existsSync(file)) {
    console.error(`session-bench: ${file} is missing (build the release preset's oxae-bridge-testhost)`);
    process.exit(2);
  }
}

const chosen = SCENARIOS.filter((s) => !options.only || options.only.includes(s.name));
const loadBefore = os.loadavg();
console.log(`session benchmark: ${chosen.length} runs, ${options.warmup} s warm-up + ${options.window} s measured each; ` +
  `load average ${loadBefore.map((v) => v.toFixed(2)).join(" ")} on ${os.cpus().length} cores`);
const world = await startWorld();
const results = [];
try {
  for (const scenario of chosen) {
    const result = await runScenario(world, scenario);
    result.loadAverage = os.loadavg().map((v) => round(v, 2));
    results.push(result);
    console.log(`  ${scenario.name}: ${result.deliveredFps} fps delivered, frame latency p95 ${result.frameLatencyMs.p95} ms`);
  }
} finally {
  await world.close();
}
printTable(results);
const loadAfter = os.loadavg();
console.log(`load average after: ${loadAfter.map((v) => v.toFixed(2)).join(" ")} (numbers are noisy while other work runs)`);
const report = { when: new Date().toISOString(), machine: { cores: os.cpus().length, loadBefore, loadAfter },
  warmupSeconds: options.warmup, windowSeconds: options.window, results };
const out = path.join(artifactsFolder("bench"), "session.json");
fs.writeFileSync(out, JSON.stringify(report, null, 2) + "\n");
console.log(`wrote ${path.relative(repositoryRoot, out)}`);
