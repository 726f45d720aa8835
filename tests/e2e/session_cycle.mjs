// One share → view → stop cycle against the bridge test host, and what the process holds
// between cycles (threads, open files, memory). Used by the soak run and the end-to-end
// check that sessions leave no threads behind.
import fs from "node:fs";
import https from "node:https";
import { setTimeout as sleep } from "node:timers/promises";
import { connect, openViewer, viewerState, waitUntil } from "./harness.mjs";

// The relay's test entry (clockEntry) lets us move its clock: every cycle opens two relay
// connections from 127.0.0.1, and its per-address limit (12 a minute) would otherwise pace the run.

export function advanceRelayClock(world, ms) {
  return new Promise((resolve, reject) => {
    const request = https.get(new URL(`/__test/clock?advance=${ms}`, world.relay.url),
      // A fresh connection each time: a kept-alive one the relay has just closed as idle
      // would hang up under the request.
      { ca: fs.readFileSync(world.tls.caFile), timeout: 5000, agent: false }, (response) => {
        response.resume();
        response.on("end", () => (response.statusCode === 200 ? resolve() : reject(new Error(`clock: ${response.statusCode}`))));
      });
    request.on("timeout", () => request.destroy(new Error("clock: timed out")));
    request.on("error", reject);
  });
}

export function processFacts(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  const rssKiB = Number(/^VmRSS:\s+(\d+) kB/m.exec(status)?.[1] ?? NaN);
  return {
    rssKiB,
    threads: fs.readdirSync(`/proc/${pid}/task`).length,
    fds: fs.readdirSync(`/proc/${pid}/fd`).length,
  };
}

// Names of the threads and targets of the open files, to tell what a growing count is made of.
export function processDetail(pid) {
  const threads = fs.readdirSync(`/proc/${pid}/task`).map((task) => {
    try {
      return fs.readFileSync(`/proc/${pid}/task/${task}/comm`, "utf8").trim();
    } catch {
      return "?";
    }
  });
  const files = fs.readdirSync(`/proc/${pid}/fd`).map((fd) => {
    try {
      return fs.readlinkSync(`/proc/${pid}/fd/${fd}`).replace(/:\[\d+\]$/, "");
    } catch {
      return "?";
    }
  });
  return { threads, files };
}

// Threads of a stopped session end shortly after the stop returns; give them a moment
// before counting, so a late exit is not taken for a leak.
export async function settledFacts(pid, baseline) {
  let facts = processFacts(pid);
  for (let i = 0; i < 20 && facts.threads > baseline.threads; i += 1) {
    await sleep(100);
    facts = processFacts(pid);
  }
  return facts;
}

export function withLimit(promise, ms, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: over ${ms / 1000} s`)), ms); }),
  ]);
}

// One session: share, a fresh viewer connects and draws frames, then the PC (fromPC) or the
// viewer stops it and both sides see it end.
export async function shareViewStop(world, host, fromPC) {
  await advanceRelayClock(world, 61000);
  const sharing = await host.share();
  const page = await openViewer(world);
  try {
    await connect(page, sharing);
    await waitUntil(async () => (await viewerState(page)).framesDrawn >= 3, "frames drawn in the viewer", 30000);
    if (fromPC) {
      const stopped = await host.local("stop", {});
      if (stopped.status !== 200) throw new Error(`/api/stop answered ${stopped.status}: ${JSON.stringify(stopped.body)}`);
    } else {
      await page.click("#disconnectButton");
    }
    await waitUntil(async () => {
      const sharingNow = await host.sharing();
      return sharingNow.state === "stopped" && sharingNow.active === false;
    }, async () => `the bridge to end the session (stop from the ${fromPC ? "PC" : "viewer"}); state ${JSON.stringify(await host.sharing())}`);
    await waitUntil(async () => !(await viewerState(page)).connected,
      async () => `the viewer to end the session; status ${JSON.stringify((await viewerState(page)).status)}`);
    if (page.problems.length) throw new Error(`page errors: ${page.problems.join("; ")}`);
  } finally {
    await page.context().close().catch(() => {});
  }
}
