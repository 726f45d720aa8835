import assert from "node:assert/strict";
import { afterEach, beforeEach, describe, test } from "node:test";
import { openRelay } from "./support/harness.mjs";

// The earliest deadline that storage and the open pending sockets hold, found from the hub's
// stored state alone.
function earliestDeadline({ storage, sockets }) {
  let earliest = Infinity;
  for (const { readyState, attachment } of sockets) {
    if (readyState === 1 && attachment?.role === "pending") earliest = Math.min(earliest, attachment.until);
  }
  for (const [key, value] of Object.entries(storage)) {
    if (key.startsWith("rate:")) earliest = Math.min(earliest, value.until);
    if (!key.startsWith("room:")) continue;
    if (!value.approved) {
      earliest = Math.min(earliest, value.expiresAt);
      continue;
    }
    earliest = Math.min(earliest, value.sessionUntil);
    if (value.awayUntil !== 0) earliest = Math.min(earliest, value.awayUntil);
    if (value.hostAwayUntil !== 0) earliest = Math.min(earliest, value.hostAwayUntil);
  }
  return earliest;
}

// Every deadline in these steps is at least 10 s ahead, so the alarm is exactly the earliest one.
async function assertAlarmFollowsStorage(relay, step) {
  const view = await relay.inspect();
  const earliest = earliestDeadline(view);
  assert.equal(view.alarm, earliest === Infinity ? null : earliest, step);
}

describe("timers", () => {
  let relay;
  beforeEach(async () => { relay = await openRelay(); });
  afterEach(() => relay.close());

  test("after every event the alarm is the earliest deadline in storage and pending sockets", async () => {
    await relay.connect();
    await assertAlarmFollowsStorage(relay, "a pending socket");
    const first = await relay.approvedRoom();
    const second = await relay.approvedRoom();
    await assertAlarmFollowsStorage(relay, "approved rooms");

    await relay.advance(61_000);
    assert.equal((await relay.runAlarm()).ran, true);
    const { storage } = await relay.inspect();
    assert.deepEqual(Object.keys(storage).filter((key) => key.startsWith("rate:")), [], "rate windows over");
    await assertAlarmFollowsStorage(relay, "after the alarm dropped rate entries and the silent socket");

    await first.viewer.close();
    assert.deepEqual(await first.host.next(), { type: "viewer-away" });
    await assertAlarmFollowsStorage(relay, "viewer away");
    first.host.send({ type: "stop" });
    await first.host.expectEnded("stopped");
    await assertAlarmFollowsStorage(relay, "the room with the earliest deadline ended");

    await second.viewer.close();
    assert.deepEqual(await second.host.next(), { type: "viewer-away" });
    second.viewer = await relay.connect();
    second.viewer.send({ type: "resume", id: second.id, resume: second.viewerReady.resume });
    assert.equal((await second.viewer.next()).type, "ready");
    assert.equal((await second.host.next()).type, "ready");
    await assertAlarmFollowsStorage(relay, "viewer resumed");

    await second.host.close();
    await assertAlarmFollowsStorage(relay, "host away");
    second.viewer.send({ type: "stop" });
    await second.viewer.expectEnded("stopped");
    await assertAlarmFollowsStorage(relay, "room ended");

    await relay.advance(61_000);
    await relay.runAlarm();
    await assertAlarmFollowsStorage(relay, "nothing left");
  });
});
