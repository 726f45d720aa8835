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

// A direct room's viewer asking to renew is answered at once; the hub then reschedules.
async function renew(room) {
  room.viewer.send({ type: "renew" });
  assert.deepEqual(await room.viewer.next(), { type: "credential-not-needed" });
}

// Each case starts from an approved room whose rate entries are over. The hub starts a storage
// write that is rejected, and then another event reschedules; storage keeps what it held. A case
// with a window waits 30 s into it first, so the rate entry of the socket that provokes the
// failure ends after the window; `ends` is told "stopped" when the window runs out.
const rejectedWrites = [
  {
    name: "the room write of a host's resume",
    async provoke(relay, room) {
      await room.host.close();
      // Also waits for the hub to have handled the close before the clock moves.
      await assertAlarmFollowsStorage(relay, "host away");
      await relay.advance(30_000);
      await relay.failNextWrite("put", "room:" + room.id);
      const host = await relay.connect();
      host.send({ type: "resume-host", id: room.id, hostResume: room.hostResume });
      await host.expectRefused();
      await renew(room);
      return room.viewer;
    },
  },
  {
    name: "the room write of a viewer's resume",
    async provoke(relay, room) {
      await room.viewer.close();
      assert.deepEqual(await room.host.next(), { type: "viewer-away" });
      await relay.advance(30_000);
      await relay.failNextWrite("put", "room:" + room.id);
      const viewer = await relay.connect();
      viewer.send({ type: "resume", id: room.id, resume: room.viewerReady.resume });
      await viewer.expectRefused();
      return room.host;
    },
  },
  {
    name: "the rate entry of a new address",
    async provoke(relay, room) {
      await relay.failNextWrite("put", "rate:");
      assert.equal((await relay.upgrade()).status, 503);
      await renew(room);
      return null;
    },
  },
];

describe("timers", () => {
  let relay;
  beforeEach(async () => { relay = await openRelay(); });
  afterEach(() => relay.close());

  for (const evicting of [false, true]) {
    const when = evicting ? "after every event, each on a freshly evicted hub," : "after every event";
    test(`${when} the alarm is the earliest deadline in storage and pending sockets`, async () => {
      // The next event then finds nothing in memory and must rebuild from storage.
      const settled = async (step) => {
        await assertAlarmFollowsStorage(relay, step);
        if (evicting) await relay.evict();
      };

      await relay.connect();
      await settled("a pending socket");
      const first = await relay.approvedRoom();
      const second = await relay.approvedRoom();
      await settled("approved rooms");

      await relay.advance(61_000);
      assert.equal((await relay.runAlarm()).ran, true);
      const { storage } = await relay.inspect();
      assert.deepEqual(Object.keys(storage).filter((key) => key.startsWith("rate:")), [], "rate windows over");
      await settled("after the alarm dropped rate entries and the silent socket");

      await first.viewer.close();
      assert.deepEqual(await first.host.next(), { type: "viewer-away" });
      await settled("viewer away");
      first.host.send({ type: "stop" });
      await first.host.expectEnded("stopped");
      await settled("the room with the earliest deadline ended");

      await second.viewer.close();
      assert.deepEqual(await second.host.next(), { type: "viewer-away" });
      await settled("viewer away again");
      second.viewer = await relay.connect();
      second.viewer.send({ type: "resume", id: second.id, resume: second.viewerReady.resume });
      assert.equal((await second.viewer.next()).type, "ready");
      assert.equal((await second.host.next()).type, "ready");
      await settled("viewer resumed");

      await second.host.close();
      await settled("host away");
      second.viewer.send({ type: "stop" });
      await second.viewer.expectEnded("stopped");
      await settled("room ended");

      await relay.advance(61_000);
      await relay.runAlarm();
      await settled("nothing left");
    });
  }

  for (const { name, provoke } of rejectedWrites) {
    test(`a rejected write leaves the alarm on storage's deadlines: ${name}`, async () => {
      const room = await relay.approvedRoom();
      await assertAlarmFollowsStorage(relay, "approved room");
      await relay.advance(61_000);
      assert.equal((await relay.runAlarm()).ran, true);
      const ends = await provoke(relay, room);
      assert.equal((await relay.inspect()).failing, null, "the failure was not used");
      await assertAlarmFollowsStorage(relay, "after the rejected write");
      if (!ends) return;
      await relay.advance(31_000);
      assert.equal((await relay.runAlarm()).ran, true, "the window's end was not due");
      await ends.expectEnded("stopped");
    });
  }
});
