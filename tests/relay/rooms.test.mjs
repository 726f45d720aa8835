import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { afterEach, beforeEach, describe, test } from "node:test";
import { SERVER_KEY, hostToken, newAddress, openRelay } from "./support/harness.mjs";

const sha256 = (text) => createHash("sha256").update(text).digest("hex");
const STUN_ONLY = [{ urls: ["stun:stun.cloudflare.com:3478"] }];

async function roomEntry(relay, id) {
  return (await relay.inspect()).storage["room:" + id];
}

describe("registration, pairing and approval", () => {
  let relay;
  beforeEach(async () => { relay = await openRelay(); });
  afterEach(() => relay.close());

  test("a private host registers with the server key and gets an ID and a code for 300 s", async () => {
    const room = await relay.registerHost();
    assert.match(room.registered.id, /^[A-F0-9]{12}$/);
    assert.match(room.registered.code, /^[0-9]{8}$/);
    assert.equal(room.registered.expiresIn, 300);

    const host = await relay.connect();
    host.send({ type: "register", serverKey: SERVER_KEY });
    assert.equal((await host.next()).type, "registered", "a host without a recovery token still registers");
  });

  test("a wrong, missing or non-text server key and a public registration get the same refusal", async () => {
    const token = hostToken();
    const cases = [
      { type: "register", serverKey: SERVER_KEY + "x", hostResume: token },
      { type: "register", serverKey: SERVER_KEY.slice(1), hostResume: token },
      { type: "register", hostResume: token },
      { type: "register", serverKey: 42, hostResume: token },
      { type: "register-public", hostResume: token },
    ];
    for (const message of cases) {
      const host = await relay.connect();
      host.send(message);
      await host.expectRefused();
    }
  });

  test("the pairing code admits exactly one viewer and the ID matches in any letter case", async () => {
    const room = await relay.registerHost();
    const first = await relay.connect();
    first.send({ type: "join", id: room.id.toLowerCase(), code: room.code, label: "Phone A" });
    assert.deepEqual(await first.next(), { type: "waiting" });
    assert.deepEqual(await room.host.next(), { type: "request", label: "Phone A" });

    const whileAttached = await relay.connect();
    whileAttached.send({ type: "join", id: room.id, code: room.code });
    await whileAttached.expectRefused();

    await first.close();
    const afterLeaving = await relay.connect();
    afterLeaving.send({ type: "join", id: room.id, code: room.code });
    await afterLeaving.expectRefused();
    await room.host.silent();
  });

  test("the ninth join attempt on a room is refused even with the right code", async () => {
    for (const [wrong, admitted] of [[7, true], [8, false]]) {
      const room = await relay.registerHost();
      const badCode = room.code === "00000000" ? "00000001" : "00000000";
      for (let i = 0; i < wrong; i++) {
        const guess = await relay.connect();
        guess.send({ type: "join", id: room.id, code: badCode });
        await guess.expectRefused();
      }
      const viewer = await relay.connect();
      viewer.send({ type: "join", id: room.id, code: room.code });
      if (admitted) assert.deepEqual(await viewer.next(), { type: "waiting" }, `after ${wrong} wrong codes`);
      else await viewer.expectRefused();
      assert.equal((await roomEntry(relay, room.id)).attempts, wrong + 1);
    }
  });

  test("a join while the host is away is refused and not counted", async () => {
    const room = await relay.approvedRoom();
    await room.viewer.close();
    assert.deepEqual(await room.host.next(), { type: "viewer-away" });
    await room.host.close();
    const before = (await roomEntry(relay, room.id)).attempts;
    assert.notEqual((await roomEntry(relay, room.id)).hostAwayUntil, 0);

    const viewer = await relay.connect();
    viewer.send({ type: "join", id: room.id, code: room.code });
    await viewer.expectRefused();
    assert.equal((await roomEntry(relay, room.id)).attempts, before);
  });

  test("the viewer's label is cut to 60 characters and defaults to the app name", async () => {
    const cases = [
      [undefined, "Corvane Android"],
      ["", "Corvane Android"],
      [null, "Corvane Android"],
      ["a".repeat(75), "a".repeat(60)],
      ["😀".repeat(61), "😀".repeat(60)],
      [12345, "12345"],
    ];
    for (const [label, shown] of cases) {
      const room = await relay.registerHost();
      const viewer = await relay.connect();
      const message = { type: "join", id: room.id, code: room.code };
      if (label !== undefined) message.label = label;
      viewer.send(message);
      assert.deepEqual(await viewer.next(), { type: "waiting" });
      assert.deepEqual(await room.host.next(), { type: "request", label: shown });
    }
  });

  test("approval gives both sides STUN in the direct phase and the viewer a recovery token", async () => {
    const room = await relay.approvedRoom();
    assert.deepEqual(room.hostReady, {
      type: "ready", phase: "direct", relayAvailable: false, provider: "cloudflare", iceServers: STUN_ONLY,
    });
    const { resume, ...rest } = room.viewerReady;
    assert.match(resume, /^[a-f0-9]{64}$/);
    assert.deepEqual(rest, room.hostReady);
  });

  test("an approve 300 s after registration ends the room with stopped", async () => {
    const room = await relay.registerHost();
    const viewer = await relay.joinViewer(room);
    await relay.advance(300_000);
    room.host.send({ type: "approve", allow: true });
    await room.host.expectEnded("stopped");
    await viewer.expectEnded("stopped");
    assert.equal(await roomEntry(relay, room.id), undefined);
  });

  test("anything but allow true denies and ends the room for both", async () => {
    for (const allow of [false, "true", 1, undefined]) {
      const room = await relay.registerHost();
      const viewer = await relay.joinViewer(room);
      room.host.send(allow === undefined ? { type: "approve" } : { type: "approve", allow });
      await room.host.expectEnded("denied");
      await viewer.expectEnded("denied");
      assert.equal(await roomEntry(relay, room.id), undefined);
    }
  });

  test("a viewer cannot approve itself, and an approve with no viewer changes nothing", async () => {
    const room = await relay.registerHost();
    room.host.send({ type: "approve", allow: true });
    await room.host.silent();
    const viewer = await relay.joinViewer(room);
    viewer.send({ type: "approve", allow: true });
    viewer.send({ type: "offer", sdp: "too early" });
    await room.host.silent();
    await viewer.silent();
    assert.equal((await roomEntry(relay, room.id)).approved, false);

    room.host.send({ type: "approve", allow: true });
    assert.equal((await room.host.next()).type, "ready");
    assert.equal((await viewer.next()).type, "ready");
  });

  test("offer, candidate, renegotiate and answer are forwarded unchanged; other messages are ignored", async () => {
    const room = await relay.approvedRoom();
    const offer = { type: "offer", sdp: "v=0 offer", extra: { nested: [1, "two"] } };
    const candidates = [
      { type: "candidate", candidate: { candidate: "candidate:1 1 udp 1 127.0.0.1 5000 typ host", sdpMid: "0" } },
      { type: "candidate", candidate: null },
    ];
    room.viewer.send(offer);
    assert.deepEqual(await room.host.next(), offer);
    for (const candidate of candidates) {
      room.viewer.send(candidate);
      assert.deepEqual(await room.host.next(), candidate);
    }
    room.viewer.send({ type: "renegotiate" });
    assert.deepEqual(await room.host.next(), { type: "renegotiate" });
    const answer = { type: "answer", sdp: "v=0 answer", more: true };
    room.host.send(answer);
    assert.deepEqual(await room.viewer.next(), answer);

    room.host.send({ type: "offer", sdp: "hosts do not offer" });
    room.viewer.send({ type: "answer", sdp: "viewers do not answer" });
    room.viewer.send({ type: "register", serverKey: SERVER_KEY });
    room.host.send({ type: "whatever" });
    room.host.send('{"type":"ping"}\n');
    await room.host.silent();
    await room.viewer.silent();
  });

  test("stop from either side ends the room for both", async () => {
    for (const side of ["host", "viewer"]) {
      const room = await relay.approvedRoom();
      room[side].send({ type: "stop" });
      await room.host.expectEnded("stopped");
      await room.viewer.expectEnded("stopped");
      assert.equal(await roomEntry(relay, room.id), undefined);
    }
  });

  test("a host that leaves before approval ends the room", async () => {
    const room = await relay.registerHost();
    const viewer = await relay.joinViewer(room);
    await room.host.close();
    await viewer.expectEnded("stopped");
    assert.equal(await roomEntry(relay, room.id), undefined);
  });

  test("codes, keys and tokens are stored only as hashes", async () => {
    const room = await relay.registerHost();
    let entry = await roomEntry(relay, room.id);
    assert.equal(entry.codeHash, sha256(`${room.id}:${room.code}`));
    assert.equal(entry.hostResumeHash, sha256(room.hostResume));

    room.viewer = await relay.joinViewer(room);
    room.host.send({ type: "approve", allow: true });
    await room.host.next();
    const { resume } = await room.viewer.next();
    const everything = JSON.stringify(await relay.inspect());
    for (const secret of [room.code, room.hostResume, resume, SERVER_KEY]) {
      assert.ok(!everything.includes(secret), "a secret is stored in clear");
    }
    entry = await roomEntry(relay, room.id);
    assert.equal(entry.codeHash, "", "the code is spent");
    assert.equal(entry.resumeHash, sha256(resume));
  });
});

describe("room limits", () => {
  let relay;
  beforeEach(async () => { relay = await openRelay({ PUBLIC_HOSTS: "true" }); });
  afterEach(() => relay.close());

  test("public hosts need a usable recovery token", async () => {
    for (const hostResume of [undefined, "abc", hostToken().toUpperCase(), hostToken() + "0"]) {
      const host = await relay.connect();
      host.send({ type: "register-public", hostResume });
      await host.expectRefused();
    }
    const room = await relay.registerHost({ publicHost: true });
    assert.equal((await roomEntry(relay, room.id)).publicHost, true);
  });

  test("at most 3 public rooms per address, 24 public rooms, 32 rooms in all", async () => {
    const shared = newAddress();
    for (let i = 0; i < 3; i++) await relay.registerHost({ publicHost: true, address: shared });
    const fourth = await relay.connect(shared);
    fourth.send({ type: "register-public", hostResume: hostToken() });
    await fourth.expectRefused();

    for (let i = 0; i < 21; i++) await relay.registerHost({ publicHost: true });
    const publicOverflow = await relay.connect();
    publicOverflow.send({ type: "register-public", hostResume: hostToken() });
    await publicOverflow.expectRefused();

    const privateRooms = [];
    for (let i = 0; i < 8; i++) privateRooms.push(await relay.registerHost());
    const overflow = await relay.connect();
    overflow.send({ type: "register", serverKey: SERVER_KEY });
    await overflow.expectRefused();

    privateRooms[0].host.send({ type: "stop" });
    await privateRooms[0].host.expectEnded("stopped");
    await relay.registerHost();
  });
});

describe("room timers", () => {
  let relay;
  beforeEach(async () => { relay = await openRelay(); });
  afterEach(() => relay.close());

  test("an unapproved room runs out 300 s after registration", async () => {
    const room = await relay.registerHost();
    const viewer = await relay.joinViewer(room);
    await relay.advance(299_000);
    await relay.runAlarm();
    assert.ok(await roomEntry(relay, room.id), "still there before 300 s");
    await relay.advance(1_000);
    assert.equal((await relay.runAlarm()).ran, true);
    await room.host.expectEnded("stopped");
    await viewer.expectEnded("stopped");
    assert.equal(await roomEntry(relay, room.id), undefined);
  });

  test("an approved room ends 4 hours after registration, by alarm or at its next message", async () => {
    const byAlarm = await relay.approvedRoom();
    const byMessage = await relay.approvedRoom();
    await relay.advance(4 * 3600_000 - 1_000);
    byMessage.viewer.send({ type: "offer", sdp: "still inside" });
    assert.equal((await byMessage.host.next()).type, "offer");
    await relay.advance(1_000);

    byMessage.viewer.send({ type: "offer", sdp: "too late" });
    await byMessage.host.expectEnded("stopped");
    await byMessage.viewer.expectEnded("stopped");

    // Handling that message set the alarm at least one second ahead.
    await relay.advance(1_000);
    assert.equal((await relay.runAlarm()).ran, true);
    await byAlarm.host.expectEnded("stopped");
    await byAlarm.viewer.expectEnded("stopped");
  });
});
