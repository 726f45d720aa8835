// Sessions leave nothing running: the bridge test host shares, a viewer connects and is shown
// frames, and the session is stopped, fifty times over (stops alternate between the PC and
// the viewer). Afterwards the process has the threads it had before the first start, besides
// the two that GStreamer starts with the first peer and keeps for the life of the process
// (its system clock and GLib's worker). Idle threads of GStreamer's and the local service's
// pools end after 15 s without work, so the count is read again until they have.
import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, test } from "node:test";
import { clockEntry } from "../relay/support/harness.mjs";
import { hostReport, missingTool, startHost, startWorld, waitUntil } from "./harness.mjs";
import { processDetail, shareViewStop, withLimit } from "./session_cycle.mjs";

const SESSIONS = 50;
const PROCESS_LIFETIME = ["GstSystemClock", "gmain"];
const threadNames = (pid) => processDetail(pid).threads.sort();
const missing = missingTool();
let world;
let host;

before(async () => {
  if (missing) return;
  world = await startWorld({ relayOptions: { entry: clockEntry } });
  host = await startHost(world);
});

after(async () => {
  await host?.stop().catch(() => {});
  await world?.close();
});

test(`${SESSIONS} sessions with a connected viewer leave the thread count where it was`, { skip: missing }, async () => {
  const pid = host.child.pid;
  await waitUntil(() => !threadNames(pid).includes("rtc-warm-up"), "the bridge's start-up to finish", 60000);
  const namesBefore = threadNames(pid);
  for (let number = 1; number <= SESSIONS; number += 1) {
    try {
      await withLimit(shareViewStop(world, host, number % 2 === 1), 90000, `session ${number}`);
    } catch (error) {
      throw new Error(`session ${number}: ${error.message}\n${await hostReport(world, host)}`);
    }
  }
  const counted = () => threadNames(pid).filter((name) => !PROCESS_LIFETIME.includes(name) || namesBefore.includes(name));
  let namesAfter = counted();
  for (let i = 0; i < 60 && namesAfter.length > namesBefore.length; i += 1) {
    await sleep(500);
    namesAfter = counted();
  }
  assert.equal(namesAfter.length, namesBefore.length,
    `threads before: ${namesBefore.join(", ")}\nthreads after: ${threadNames(pid).join(", ")}`);
});
