import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";
import { afterEach, beforeEach, describe, test } from "node:test";
import { SERVER_KEY, openRelay } from "./support/harness.mjs";

async function dropViewer(room) {
  await room.viewer.close();
  assert.deepEqual(await room.host.next(), { type: "viewer-away" });
}

async function resumeViewer(relay, room, token) {
  const viewer = await relay.connect();
  viewer.send({ type: "resume", id: room.id, resume: token });
  return viewer;
}

describe("viewer recovery", () => {
  let relay;
  beforeEach(async () => { relay = await openRelay(); });
  afterEach(() => relay.close());

  test("a dropped viewer's token works once; every ready carries a new one", async () => {
    const room = await relay.approvedRoom();
    const first = room.viewerReady.resume;
    await dropViewer(room);

    room.viewer = await resumeViewer(relay, { id: room.id.toLowerCase() }, first);
    const hostReady = await room.host.next();
    const viewerReady = await room.viewer.next();
    assert.equal(hostReady.type, "ready");
    assert.equal(hostReady.phase, "direct");
    assert.match(viewerReady.resume, /^[a-f0-9]{64}$/);
    assert.notEqual(viewerReady.resume, first);

    room.viewer.send({ type: "offer", sdp: "after resume" });
    assert.equal((await room.host.next()).sdp, "after resume");

    await dropViewer(room);
    const replay = await resumeViewer(relay, room, first);
    await replay.expectRefused();
    room.viewer = await resumeViewer(relay, room, viewerReady.resume);
    assert.equal((await room.viewer.next()).type, "ready");
  });

  test("a resume too early gets recovery-pending and leaves the token usable", async () => {
    const room = await relay.approvedRoom();
    const token = room.viewerReady.resume;

    const whileAttached = await resumeViewer(relay, room, token);
    await whileAttached.expectEnded("recovery-pending");

    await dropViewer(room);
    await room.host.close();
    const hostAway = await resumeViewer(relay, room, token);
    await hostAway.expectEnded("recovery-pending");

    const host = await relay.connect();
    host.send({ type: "resume-host", id: room.id, hostResume: room.hostResume });
    assert.deepEqual(await host.next(), { type: "host-resumed", viewerAway: true });
    room.viewer = await resumeViewer(relay, room, token);
    assert.equal((await room.viewer.next()).type, "ready");
    assert.equal((await host.next()).type, "ready");
  });

  test("resume is refused before approval, with a wrong token, and after the 60 s window", async () => {
    const waiting = await relay.registerHost();
    const early = await resumeViewer(relay, waiting, "0".repeat(64));
    await early.expectRefused();

    const room = await relay.approvedRoom();
    await dropViewer(room);
    const wrong = await resumeViewer(relay, room, "f".repeat(64));
    await wrong.expectRefused();

    await relay.advance(60_000);
    const late = await resumeViewer(relay, room, room.viewerReady.resume);
    await late.expectRefused();
    await relay.runNextAlarm();
    await room.host.expectEnded("stopped");
  });

  test("a viewer that leaves before approval changes nothing", async () => {
    const room = await relay.registerHost();
    const viewer = await relay.joinViewer(room);
    await viewer.close();
    await room.host.silent();
    room.host.send({ type: "approve", allow: true });
    await room.host.silent();
  });
});

describe("host recovery", () => {
  let relay;
  beforeEach(async () => { relay = await openRelay(); });
  afterEach(() => relay.close());

  test("a resume-host while the old host is attached gets host-recovery-pending; after the drop it resumes", async () => {
    const room = await relay.approvedRoom();
    const early = await relay.connect();
    early.send({ type: "resume-host", id: room.id, hostResume: room.hostResume });
    await early.expectEnded("host-recovery-pending");

    await room.host.close();
    const wrong = await relay.connect();
    wrong.send({ type: "resume-host", id: room.id, hostResume: "e".repeat(64) });
    await wrong.expectRefused();

    const host = await relay.connect();
    host.send({ type: "resume-host", id: room.id.toLowerCase(), hostResume: room.hostResume });
    assert.deepEqual(await host.next(), { type: "host-resumed", viewerAway: false });
    room.viewer.send({ type: "offer", sdp: "to the new host" });
    assert.equal((await host.next()).sdp, "to the new host");
    host.send({ type: "answer", sdp: "from the new host" });
    assert.equal((await room.viewer.next()).sdp, "from the new host");
  });

  test("the host has 60 s to come back; then the room ends", async () => {
    const room = await relay.approvedRoom();
    await room.host.close();
    await relay.advance(60_000);
    const late = await relay.connect();
    late.send({ type: "resume-host", id: room.id, hostResume: room.hostResume });
    await late.expectRefused();
    await relay.runNextAlarm();
    await room.viewer.expectEnded("stopped");
  });

  test("a host without a recovery token ends its room when it drops", async () => {
    const host = await relay.connect();
    host.send({ type: "register", serverKey: SERVER_KEY });
    const { id, code } = await host.next();
    const room = { host, id, code };
    room.viewer = await relay.joinViewer(room);
    host.send({ type: "approve", allow: true });
    await host.next();
    await room.viewer.next();
    await host.close();
    await room.viewer.expectEnded("stopped");
  });

  test("resume-host is refused for a room that was never approved", async () => {
    const room = await relay.registerHost();
    const other = await relay.connect();
    other.send({ type: "resume-host", id: room.id, hostResume: room.hostResume });
    await other.expectRefused();
  });
});

describe("hibernation", () => {
  test("an idle hub is evicted and carries on from storage and attachments", async () => {
    const relay = await openRelay();
    try {
      const room = await relay.approvedRoom();
      const before = (await relay.inspect()).constructed;
      // Idle past the runtime's eviction of an object with only hibernating sockets.
      await sleep(12_000);
      room.viewer.send('{"type":"ping"}');
      assert.equal(await room.viewer.nextText(), '{"type":"pong"}');
      room.viewer.send({ type: "offer", sdp: "after hibernation" });
      assert.equal((await room.host.next()).sdp, "after hibernation");
      assert.ok((await relay.inspect()).constructed > before, "the hub was not evicted");

      await dropViewer(room);
      room.viewer = await resumeViewer(relay, room, room.viewerReady.resume);
      assert.equal((await room.viewer.next()).type, "ready");
    } finally {
      await relay.close();
    }
  });
});
