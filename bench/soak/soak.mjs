// Soak run of the bridge: one test-host process shares, gets a viewer, shows it frames and
// stops, over and over, while its memory, threads and open files are watched. Stops alternate
// between the PC (/api/stop) and the viewer (its Disconnect button). A failed cycle is
// recorded with its reason and the run goes on.
//
//   node bench/soak/soak.mjs [CYCLES]     (./oxae soak runs it in a loopback-only namespace)
//
// Writes build/artifacts/soak/summary.json. OXAE_SOAK_DETAIL=1 also prints the bridge's thread
// names and open files after every cycle.
import fs from "node:fs";
import path from "node:path";
import { artifactsFolder, repositoryRoot, startHost, startWorld } from "../../tests/e2e/harness.mjs";
import { processDetail, settledFacts, processFacts, shareViewStop, withLimit } from "../../tests/e2e/session_cycle.mjs";
import { clockEntry } from "../../tests/relay/support/harness.mjs";
import { percentile } from "../support/stats.mjs";

const cycles = Number(process.argv[2] ?? 200);
if (!Number.isInteger(cycles) || cycles < 1) {
  console.error(`soak: the cycle count must be a positive whole number, not ${process.argv[2]}`);
  process.exit(2);
}
const binary = process.env.OXAE_TESTHOST_BINARY || path.join(repositoryRoot, "build", "release", "bin", "oxae-bridge-testhost");
if (!fs.existsSync(binary)) {
  console.error(`soak: ${binary} is missing; build it first (./oxae soak does)`);
  process.exit(2);
}
const REPORT_EVERY = 20;
const RSS_FROM_CYCLE = 10;
const CYCLE_LIMIT_MS = 60000;

const median = (sorted) => sorted[Math.floor(sorted.length / 2)];
const mib = (kib) => (kib / 1024).toFixed(1);

async function main() {
  const world = await startWorld({ relayOptions: { entry: clockEntry } });
  let host;
  const samples = [];
  const failures = [];
  const times = [];
  let baseline;
  let atCycle10;
  const startedAt = Date.now();
  try {
    host = await startHost(world, { binary });
    const pid = host.child.pid;
    // Library start-up (GStreamer, the DTLS certificate) happens on the first peer; a first
    // unmeasured warm-up would hide a leak of the first cycle, so the baseline is taken here
    // and RSS growth is measured from cycle 10 on.
    baseline = processFacts(pid);
    console.log(`soak: ${cycles} cycles against pid ${pid}; before: ${mib(baseline.rssKiB)} MiB RSS, ` +
      `${baseline.threads} threads, ${baseline.fds} open files`);
    let windowFailures = 0;
    for (let number = 1; number <= cycles; number += 1) {
      if (host.child.exitCode !== null || host.child.signalCode !== null) {
        failures.push({ cycle: number, reason: "the bridge process ended:\n" + host.output.slice(-4000) });
        break;
      }
      const began = Date.now();
      try {
        await withLimit(shareViewStop(world, host, number % 2 === 1), CYCLE_LIMIT_MS, `cycle ${number}`);
      } catch (error) {
        failures.push({ cycle: number, reason: error.message });
        windowFailures += 1;
        console.log(`soak: cycle ${number} failed: ${error.message}`);
        // Leave a clean bridge for the next cycle.
        await host.local("stop", {}).catch(() => {});
      }
      const seconds = (Date.now() - began) / 1000;
      times.push(seconds);
      const facts = await settledFacts(pid, baseline);
      samples.push({ cycle: number, seconds, ...facts });
      if (process.env.OXAE_SOAK_DETAIL) console.log(`soak: cycle ${number}: ${JSON.stringify(processDetail(pid))}`);
      if (number === RSS_FROM_CYCLE) atCycle10 = facts;
      if (number % REPORT_EVERY === 0 || number === cycles) {
        const recent = times.slice(-REPORT_EVERY);
        const mean = recent.reduce((a, b) => a + b, 0) / recent.length;
        const growth = atCycle10 ? `${((facts.rssKiB - atCycle10.rssKiB) / 1024).toFixed(1)} MiB since cycle ${RSS_FROM_CYCLE}` : "—";
        console.log(`soak: ${String(number).padStart(4)} cycles | RSS ${mib(facts.rssKiB)} MiB (${growth}) | ` +
          `threads ${facts.threads} (${facts.threads - baseline.threads >= 0 ? "+" : ""}${facts.threads - baseline.threads}) | ` +
          `fds ${facts.fds} (${facts.fds - baseline.fds >= 0 ? "+" : ""}${facts.fds - baseline.fds}) | ` +
          `${mean.toFixed(2)} s/cycle | failures ${windowFailures}`);
        windowFailures = 0;
      }
    }
  } finally {
    const last = samples.at(-1);
    const sorted = [...times].sort((a, b) => a - b);
    const summary = {
      cycles: samples.length,
      requested: cycles,
      binary,
      failures,
      seconds: (Date.now() - startedAt) / 1000,
      cycleSeconds: sorted.length ? {
        mean: sorted.reduce((a, b) => a + b, 0) / sorted.length,
        median: median(sorted), p95: percentile(sorted, 95), max: sorted.at(-1),
      } : null,
      before: baseline ?? null,
      rss: last && atCycle10 ? { atCycle10KiB: atCycle10.rssKiB, endKiB: last.rssKiB, growthKiB: last.rssKiB - atCycle10.rssKiB } : null,
      // Libraries that start threads or open files once, on the first peer, show in the
      // difference to "before"; a leak per cycle shows as growth after cycle 10.
      threads: last && baseline ? { before: baseline.threads, atCycle10: atCycle10?.threads ?? null, end: last.threads,
        leftover: last.threads - baseline.threads } : null,
      fds: last && baseline ? { before: baseline.fds, atCycle10: atCycle10?.fds ?? null, end: last.fds,
        leftover: last.fds - baseline.fds } : null,
      samples,
    };
    const file = path.join(artifactsFolder("soak"), "summary.json");
    fs.writeFileSync(file, JSON.stringify(summary, null, 2) + "\n");
    await host?.stop().catch(() => {});
    await world.close();
    if (summary.rss) console.log(`soak: RSS growth from cycle ${RSS_FROM_CYCLE} to the end: ${(summary.rss.growthKiB / 1024).toFixed(1)} MiB`);
    if (summary.threads) {
      const at10 = (value) => (value === null ? "—" : value);
      console.log(`soak: threads ${summary.threads.before} before, ${at10(summary.threads.atCycle10)} at cycle ${RSS_FROM_CYCLE}, ` +
        `${summary.threads.end} at the end (leftover ${summary.threads.leftover}); open files ${summary.fds.before} before, ` +
        `${at10(summary.fds.atCycle10)} at cycle ${RSS_FROM_CYCLE}, ${summary.fds.end} at the end (leftover ${summary.fds.leftover})`);
    }
    console.log(`soak: ${failures.length} failed of ${samples.length} cycles; summary in ${path.relative(repositoryRoot, file)}`);
    process.exitCode = failures.length ? 1 : 0;
  }
}

main().catch((error) => {
  console.error(`soak: ${error.stack || error.message}`);
  process.exit(1);
});
