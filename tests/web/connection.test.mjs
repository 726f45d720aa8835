// The viewer's connection logic against a fake relay socket, fake peers and a hand-moved clock:
// joining, negotiation, the control channel's sending rules, relay fallback, renegotiation,
// socket recovery and its limit, keep-alive and credential renewal.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { CorvaneViewer, FakeClock, FakePeer, FakeSocket, settle } from "./support/fakes.mjs";

const { TEXT } = CorvaneViewer;
const TOKEN = "a".repeat(64);
const STUN = [{ urls: ["stun:stun.example:3478"] }];
const TURN = [{ urls: ["turn:turn.example:3478?transport=udp"], username: "u", credential: "c" }];
const ready = (extra = {}) => ({ type: "ready", phase: "direct", relayAvailable: true, provider: "cloudflare",
  iceServers: STUN, resume: TOKEN, ...extra });

function harness(overrides = {}) {
  FakeSocket.instances = [];
  FakePeer.instances = [];
  const clock = new FakeClock();
  const log = { statuses: [], desktop: [], connect: [], accepted: { frames: [], audio: [] }, focus: [],
    released: 0, audioClosed: 0, zoomResets: 0, settingsClosed: 0, audioEnabled: 0 };
  const connection = CorvaneViewer.createConnection({
    WebSocket: FakeSocket,
    RTCPeerConnection: FakePeer,
    origin: "https://relay.test",
    now: clock.now,
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
    setInterval: clock.setInterval,
    clearInterval: clock.clearInterval,
    label: () => "Corvane Browser",
    settings: () => CorvaneViewer.settingsMessage(CorvaneViewer.defaultSettings()),
    frames: overrides.frames ?? { accept: (data) => log.accepted.frames.push(data), reset() {} },
    audio: { accept: (data) => log.accepted.audio.push(data), clear() {}, close: () => { log.audioClosed++; } },
    input: {
      release: () => { log.released++; },
      reset() {},
      focus: (message) => log.focus.push(message),
      resetZoom: () => { log.zoomResets++; },
    },
    ui: {
      status: (text, important) => log.statuses.push({ text, important }),
      desktop: (shown) => log.desktop.push(shown),
      connectEnabled: (enabled) => log.connect.push(enabled),
      closeSettings: () => { log.settingsClosed++; },
      enableAudio: () => { log.audioEnabled++; },
    },
  });
  return {
    clock, log, connection,
    get status() { return log.statuses.at(-1); },
  };
}

// Connect, open the socket, get approved; returns the socket and the first peer.
async function approved(h, readyMessage = ready()) {
  h.connection.connect(" abcdef012345 ", " 12345678 ");
  const socket = FakeSocket.last;
  socket.open();
  socket.receive({ type: "waiting" });
  socket.receive(readyMessage);
  await settle();
  return { socket, peer: FakePeer.last };
}

async function connected(h) {
  const { socket, peer } = await approved(h);
  peer.channel("control").open();
  peer.state("connected");
  return { socket, peer };
}

describe("joining and negotiation", () => {
  test("join, approval, offer with trickled candidates, then connected", async () => {
    const h = harness();
    h.connection.connect(" abcdef012345 ", " 12345678 ");
    assert.deepEqual(h.log.connect, [true, false], "Connect is disabled while asking");
    assert.equal(h.log.audioEnabled, 1, "audio is enabled within the user's gesture");
    assert.deepEqual(h.status, { text: TEXT.asking, important: false });
    const socket = FakeSocket.last;
    assert.equal(socket.url, "wss://relay.test/ws");
    socket.open();
    assert.deepEqual(socket.messages, [{ type: "join", id: "ABCDEF012345", code: "12345678", label: "Corvane Browser" }]);
    socket.receive({ type: "waiting" });
    assert.equal(h.status.text, TEXT.waiting);

    socket.receive(ready());
    const peer = FakePeer.last;
    assert.deepEqual(peer.configuration, { iceServers: STUN, iceTransportPolicy: "all" });
    assert.deepEqual(peer.channels.map((c) => [c.label, c.options]), [
      ["control", { ordered: true }],
      ["frames", { ordered: false, maxRetransmits: 1 }],
      ["audio", { ordered: false, maxRetransmits: 0 }],
    ]);
    assert.ok(peer.channels.every((c) => c.binaryType === "arraybuffer"));
    peer.candidate({ candidate: "early-1" });
    peer.candidate({ candidate: "early-2" });
    await settle();
    peer.candidate(null);
    assert.deepEqual(socket.messages.slice(1), [
      { type: "offer", sdp: "v=0 offer" },
      { type: "candidate", candidate: { candidate: "early-1" } },
      { type: "candidate", candidate: { candidate: "early-2" } },
      { type: "candidate", candidate: null },
    ]);

    const control = peer.channel("control");
    control.open();
    assert.deepEqual(control.sent, [], "nothing goes out before the peer is connected");
    peer.state("connected");
    assert.deepEqual(control.messages, [{ action: "settings",
      settings: { width: 1600, height: 900, fps: 15, quality: 70, audio: true, audioProfile: "balanced" } }]);
    assert.equal(h.status.text, TEXT.connected);
    assert.deepEqual(h.log.desktop.at(-1), true);
    assert.equal(h.connection.connected, true);

    socket.receive({ type: "answer", sdp: "v=0 answer" });
    await settle();
    assert.deepEqual(peer.remote, [{ type: "answer", sdp: "v=0 answer" }]);
  });

  test("control(): only while connected and open; a full buffer drops all but release and up", async () => {
    const h = harness();
    const { peer } = await approved(h);
    const control = peer.channel("control");
    assert.equal(h.connection.control({ action: "move", x: 0.5, y: 0.5 }), false, "channel not open");
    control.open();
    assert.equal(h.connection.control({ action: "move", x: 0.5, y: 0.5 }), false, "peer not connected");
    peer.state("connected");
    control.sent.length = 0;
    control.bufferedAmount = 32767;
    assert.equal(h.connection.control({ action: "move", x: 0.1, y: 0.1 }), true);
    control.bufferedAmount = 32768;
    assert.equal(h.connection.control({ action: "move", x: 0.2, y: 0.2 }), false);
    assert.equal(h.connection.control({ action: "key", key: "enter" }), false);
    assert.equal(h.connection.control({ action: "up", x: 0.2, y: 0.2 }), true);
    assert.equal(h.connection.control({ action: "release" }), true);
    assert.deepEqual(control.messages.map((m) => m.action), ["move", "up", "release"]);
  });

  test("control messages: settings, refusals and focus; unknown and unparsable ones are ignored", async () => {
    const h = harness();
    const { peer } = await connected(h);
    const control = peer.channel("control");
    const receive = (data) => control.onmessage({ data });
    receive(JSON.stringify({ type: "settings", settings: {} }));
    assert.deepEqual(h.status, { text: TEXT.settingsApplied, important: false });
    receive(JSON.stringify({ type: "input-error" }));
    assert.deepEqual(h.status, { text: TEXT.inputRefused, important: true });
    receive(JSON.stringify({ type: "capture-error", message: "Layar Windows tidak dapat ditangkap" }));
    assert.deepEqual(h.status, { text: "Layar Windows tidak dapat ditangkap", important: true });
    const before = h.log.statuses.length;
    receive("{not json");
    receive(JSON.stringify({ type: "route", route: "direct" }));
    receive(JSON.stringify({ type: "error", message: "Pengaturan tidak valid" }));
    assert.equal(h.log.statuses.length, before);
    receive(JSON.stringify({ type: "focus", editable: true, password: false }));
    assert.deepEqual(h.log.focus, [{ type: "focus", editable: true, password: false }]);
  });

  test("frame acknowledgements: none until the PC asks, then one at once and one per frame drawn", async () => {
    // A packet of 40 bytes completes a frame that is drawn, one of 41 bytes a frame skipped
    // because another was being drawn; anything else is a part of one.
    const frames = {
      last: 0,
      accept(data) {
        if (data.byteLength !== 40 && data.byteLength !== 41) return Promise.resolve(false);
        this.last += 1;
        return Promise.resolve(data.byteLength === 40);
      },
      reset() { this.last = 0; },
    };
    const h = harness({ frames });
    const { peer } = await connected(h);
    const control = peer.channel("control");
    const packets = peer.channel("frames");
    const acks = () => control.messages.filter((m) => m.action === "frame-ack");
    packets.onmessage({ data: new ArrayBuffer(40) });
    await settle();
    assert.deepEqual(acks(), [], "a PC that never asked gets no acknowledgements");

    control.onmessage({ data: JSON.stringify({ type: "frame-acks" }) });
    for (const size of [30, 40, 30, 41, 30, 40]) packets.onmessage({ data: new ArrayBuffer(size) });
    await settle();
    assert.deepEqual(acks(), [{ action: "frame-ack", id: 0 }, { action: "frame-ack", id: 2 }, { action: "frame-ack", id: 4 }],
      "at once that it acknowledges; frame 3 was not drawn: the PC must not take it as shown");
    control.onmessage({ data: JSON.stringify({ type: "frame-acks" }) });
    assert.equal(acks().length, 3, "said once");

    // A new peer starts without: its PC has to ask again.
    const socket = FakeSocket.last;
    socket.receive(ready({ resume: "b".repeat(64) }));
    await settle();
    const next = FakePeer.last;
    next.channel("control").open();
    next.state("connected");
    next.channel("frames").onmessage({ data: new ArrayBuffer(40) });
    await settle();
    assert.deepEqual(next.channel("control").messages.filter((m) => m.action === "frame-ack"), []);
  });

  test("a frame drawn after its peer was replaced is not acknowledged", async () => {
    let finish;
    const frames = {
      last: 0,
      accept() { this.last += 1; return new Promise((resolve) => { finish = resolve; }); },
      reset() { this.last = 0; },
    };
    const h = harness({ frames });
    const { socket, peer } = await connected(h);
    const control = peer.channel("control");
    control.onmessage({ data: JSON.stringify({ type: "frame-acks" }) });
    peer.channel("frames").onmessage({ data: new ArrayBuffer(40) });
    socket.receive(ready({ resume: "b".repeat(64) }));
    await settle();
    const next = FakePeer.last;
    next.channel("control").open();
    next.state("connected");
    finish(true);
    await settle();
    for (const channel of [control, next.channel("control")]) {
      assert.deepEqual(channel.messages.filter((m) => m.action === "frame-ack" && m.id !== 0), []);
    }
  });

  test("media of a replaced peer is not passed on", async () => {
    const h = harness();
    const { socket, peer } = await connected(h);
    const oldFrames = peer.channel("frames");
    socket.receive(ready({ resume: "b".repeat(64) }));
    await settle();
    oldFrames.onmessage({ data: new ArrayBuffer(30) });
    assert.equal(h.log.accepted.frames.length, 0);
    assert.equal(peer.closed, true);
    FakePeer.last.channel("frames").onmessage({ data: new ArrayBuffer(30) });
    assert.equal(h.log.accepted.frames.length, 1);
  });
});

describe("relay messages that end the session", () => {
  const cases = [
    [{ type: "denied" }, TEXT.denied],
    [{ type: "stopped" }, TEXT.ended],
    [{ type: "error", message: "Pairing unavailable. Check the server key or generate a new code on the PC." },
      "Pairing unavailable. Check the server key or generate a new code on the PC."],
    [{ type: "relay-unavailable" }, TEXT.relayUnavailable],
  ];
  for (const [message, text] of cases) {
    test(`${message.type} stops with "${text}"`, async () => {
      const h = harness();
      const { socket } = await approved(h);
      socket.receive(message);
      assert.equal(h.status.text, text);
      assert.equal(h.connection.closed, true);
      assert.equal(socket.types.at(-1), "stop");
      assert.equal(socket.closed, true);
      assert.equal(h.log.desktop.at(-1), false);
      assert.equal(h.log.connect.at(-1), true);
      assert.equal(h.clock.pending, 0, "no timer is left behind");
    });
  }

  test("a socket that closes before approval ends with the closed text", () => {
    const h = harness();
    h.connection.connect("ABCDEF012345", "12345678");
    const socket = FakeSocket.last;
    socket.onerror({});
    assert.equal(h.status.text, TEXT.unreachable);
    socket.drop();
    assert.equal(h.status.text, TEXT.closed);
    assert.equal(h.connection.closed, true);
    assert.equal(h.log.connect.at(-1), true);
    h.clock.advance(60000);
    assert.equal(FakeSocket.instances.length, 1, "no reconnection without a recovery token");
  });

  test("stop from the page sends stop, forgets the token and ignores the socket afterwards", async () => {
    const h = harness();
    const { socket } = await connected(h);
    h.connection.stop();
    assert.equal(socket.types.at(-1), "stop");
    assert.equal(h.status.text, TEXT.stopped);
    assert.equal(h.log.audioClosed, 2, "audio output closed by the stop inside connect and by this one");
    assert.equal(h.log.settingsClosed, 2);
    socket.drop();
    socket.receive({ type: "denied" });
    assert.equal(h.status.text, TEXT.stopped);
    h.clock.advance(120000);
    assert.equal(FakeSocket.instances.length, 1);
    assert.equal(h.connection.snapshot().hasToken, false);
  });

  test("stale sockets: messages from a replaced socket change nothing", async () => {
    const h = harness();
    const { socket } = await connected(h);
    socket.drop();
    h.clock.advance(1500);
    const replacement = FakeSocket.last;
    assert.notEqual(replacement, socket);
    socket.receive({ type: "denied" });
    assert.equal(h.connection.closed, false);
  });
});

describe("relay fallback and renegotiation", () => {
  test("a direct peer not connected 12 s after the offer asks for the relay once", async () => {
    const h = harness();
    const { socket, peer } = await approved(h);
    h.clock.advance(11999);
    assert.ok(!socket.types.includes("relay"));
    h.clock.advance(1);
    assert.equal(socket.types.filter((t) => t === "relay").length, 1);
    assert.equal(h.status.text, TEXT.tryingRelay);
    assert.equal(peer.closed, true);
    socket.receive(ready({ phase: "relay", iceServers: TURN, resume: "c".repeat(64) }));
    await settle();
    assert.deepEqual(FakePeer.last.configuration, { iceServers: TURN, iceTransportPolicy: "relay" });
    h.clock.advance(30000);
    assert.equal(socket.types.filter((t) => t === "relay").length, 1, "no second relay request");
  });

  test("a PC that forbids relay ends the session when the direct path fails", async () => {
    const h = harness();
    const { socket } = await approved(h, ready({ relayAvailable: false }));
    h.clock.advance(12000);
    assert.equal(h.status.text, TEXT.directFailed);
    assert.equal(h.connection.closed, true);
    assert.equal(socket.types.at(-1), "stop");
  });

  test("a direct peer that fails asks for the relay 1 s later; a connected one cancels the fallback", async () => {
    const h = harness();
    const { socket, peer } = await approved(h);
    peer.state("failed");
    assert.deepEqual(h.status, { text: TEXT.reconnecting, important: true });
    h.clock.advance(999);
    assert.ok(!socket.types.includes("relay"));
    h.clock.advance(1);
    assert.ok(socket.types.includes("relay"));

    const other = harness();
    const second = await approved(other);
    second.peer.channel("control").open();
    second.peer.state("connected");
    other.clock.advance(60000);
    assert.ok(!second.socket.types.includes("relay"));
  });

  test("four renegotiations, then the next failure reconnects the socket with the token", async () => {
    const h = harness();
    const { socket } = await approved(h, ready({ phase: "relay", iceServers: TURN }));
    for (let attempt = 1; attempt <= 4; attempt++) {
      FakePeer.last.state("disconnected");
      h.clock.advance(4000);
      await settle();
      assert.equal(h.connection.snapshot().attempts, attempt);
      assert.equal(socket.types.filter((t) => t === "renegotiate").length, attempt);
      assert.deepEqual(FakePeer.last.configuration.iceServers, TURN, "the same ICE servers again");
      assert.equal(socket.types.at(-1), "offer");
    }
    FakePeer.last.state("failed");
    h.clock.advance(1000);
    assert.equal(socket.closed, true);
    assert.deepEqual(h.status, { text: TEXT.reconnecting, important: true });
    h.clock.advance(1500);
    const replacement = FakeSocket.last;
    replacement.open();
    assert.deepEqual(replacement.messages, [{ type: "resume", id: "ABCDEF012345", resume: TOKEN }]);
  });

  test("connecting resets the renegotiation count", async () => {
    const h = harness();
    await approved(h, ready({ phase: "relay", iceServers: TURN }));
    FakePeer.last.state("failed");
    h.clock.advance(1000);
    await settle();
    assert.equal(h.connection.snapshot().attempts, 1);
    FakePeer.last.state("connected");
    assert.equal(h.connection.snapshot().attempts, 0);
  });
});

describe("socket recovery", () => {
  test("a dropped socket resumes after 1.5 s; a new ready renegotiates and ends the outage", async () => {
    const h = harness();
    const { socket } = await connected(h);
    socket.drop();
    assert.deepEqual(h.status, { text: TEXT.reconnecting, important: true });
    assert.equal(h.connection.snapshot().peer, null, "the peer is torn down");
    assert.ok(h.log.released >= 1, "held input is let go");
    h.clock.advance(1499);
    assert.equal(FakeSocket.instances.length, 1);
    h.clock.advance(1);
    const replacement = FakeSocket.last;
    replacement.open();
    assert.deepEqual(replacement.messages, [{ type: "resume", id: "ABCDEF012345", resume: TOKEN }]);
    replacement.receive(ready({ resume: "d".repeat(64) }));
    await settle();
    assert.equal(h.connection.snapshot().recovering, false);
    assert.equal(replacement.types.at(-1), "offer");
  });

  test("recovery-pending tries again; an outage over 55 s from its first reconnection stops", async () => {
    const h = harness();
    const { socket } = await connected(h);
    socket.drop();
    for (let i = 0; i < 60 && !h.connection.closed; i++) {
      h.clock.advance(1500);
      const replacement = FakeSocket.last;
      replacement.open();
      replacement.receive({ type: "recovery-pending" });
    }
    assert.equal(h.connection.closed, true);
    assert.equal(h.status.text, TEXT.recoveryTimeout);
    // Retries run 1.5 s apart, so the limit is met on the first retry past 55 s.
    assert.ok(h.clock.time - 1_000_000 > 55000 && h.clock.time - 1_000_000 <= 58000);
    assert.equal(h.clock.pending, 0);
  });

  test("the browser coming back online reconnects at once when a token is held", async () => {
    const h = harness();
    const { socket } = await connected(h);
    h.connection.online();
    assert.equal(socket.closed, true);
    h.clock.advance(1500);
    assert.equal(FakeSocket.instances.length, 2);
  });
});

describe("keep-alive and renewal", () => {
  test("ping every 15 s as the exact text; 45 s without pong reconnects", async () => {
    const h = harness();
    const { socket } = await connected(h);
    h.clock.advance(15000);
    assert.equal(socket.sent.at(-1), '{"type":"ping"}');
    socket.receive({ type: "pong" });
    h.clock.advance(30000);
    assert.equal(socket.sent.filter((text) => text === '{"type":"ping"}').length, 3);
    assert.equal(socket.closed, false);
    h.clock.advance(15000);
    h.clock.advance(15000);
    assert.equal(socket.closed, true, "more than 45 s since the last pong");
  });

  test("no heartbeat for a provider other than cloudflare", async () => {
    const h = harness();
    const { socket } = await approved(h, ready({ provider: "other" }));
    h.clock.advance(60000);
    assert.ok(!socket.sent.includes('{"type":"ping"}'));
  });

  test("renew 45 minutes after ready; renew-later retries after 60 s", async () => {
    const h = harness();
    const { socket } = await connected(h);
    const renews = () => socket.types.filter((t) => t === "renew").length;
    // Keep the heartbeat happy while the clock runs.
    for (let minute = 0; minute < 45; minute++) {
      h.clock.advance(30000);
      socket.receive({ type: "pong" });
      h.clock.advance(30000);
      socket.receive({ type: "pong" });
    }
    assert.equal(renews(), 1);
    socket.receive({ type: "renew-later" });
    h.clock.advance(59999);
    socket.receive({ type: "pong" });
    assert.equal(renews(), 1);
    h.clock.advance(1);
    assert.equal(renews(), 2);
    socket.receive({ type: "credential-not-needed" });
    assert.equal(h.connection.closed, false, "credential-not-needed is ignored");
  });
});
