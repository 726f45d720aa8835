import assert from "node:assert/strict";
import { after, afterEach, before, beforeEach, describe, mock, test } from "node:test";
import { issueCloudflareIce } from "../../setup/worker.mjs";
import { KEY_ID, KEY_TOKEN, startFakeTurn, typicalAnswer } from "./support/fake-turn.mjs";
import { openRelay } from "./support/harness.mjs";

const STUN = { urls: ["stun:stun.cloudflare.com:3478"] };
const ENV = { TURN_KEY_ID: KEY_ID, TURN_KEY_API_TOKEN: KEY_TOKEN, TURN_API_BASE: "https://turn.test/v1/" };

function answering(status, body) {
  const calls = [];
  const fetchStub = async (url, init) => {
    calls.push({ url, init });
    return new Response(typeof body === "string" ? body : JSON.stringify(body), { status });
  };
  return { calls, fetchStub };
}

function filteredTypical(serial) {
  return [
    { urls: ["stun:stun.cloudflare.com:3478"] },
    {
      urls: [
        "turn:turn.cloudflare.com:3478?transport=udp",
        "turns:turn.cloudflare.com:5349?transport=tcp",
        "turns:turn.cloudflare.com:443?transport=tcp",
        "turn:turn.cloudflare.com:80?transport=tcp",
      ],
      username: `user-${serial}`,
      credential: `secret-${serial}`,
    },
  ];
}

describe("issueCloudflareIce", () => {
  test("posts a one-hour request to the key's endpoint and keeps only the expected URL shapes", async () => {
    const { calls, fetchStub } = answering(201, typicalAnswer(1).body);
    assert.deepEqual(await issueCloudflareIce(ENV, fetchStub), filteredTypical(1));
    assert.equal(calls.length, 1);
    const { url, init } = calls[0];
    assert.equal(url, "https://turn.test/v1/turn/keys/key%2Fid%20with%20space/credentials/generate-ice-servers");
    assert.equal(init.method, "POST");
    assert.equal(init.headers.Authorization, `Bearer ${KEY_TOKEN}`);
    assert.equal(init.headers["Content-Type"], "application/json");
    assert.deepEqual(JSON.parse(init.body), { ttl: 3600 });
  });

  test("URL shapes outside stun/turn/turns on the service's hosts and four ports are dropped", async () => {
    const offered = [
      "turn:turn.cloudflare.com:3478",
      "turn:turn.cloudflare.com:53",
      "turn:turn.cloudflare.com:3478?transport=tls",
      "turn:turn.cloudflare.com:3478?transport=udp&x=1",
      "turn:TURN.cloudflare.com:3478",
      "turn:turnXcloudflare.com:3478",
      "turn:turn.cloudflare.com.example.net:3478",
      "turn:stun.cloudflare.com:3478",
      "stun:turn.cloudflare.com:3478",
      "turns:turn.cloudflare.com:443",
      " turn:turn.cloudflare.com:80",
      "turn:turn.cloudflare.com:80\n",
      "turn:turn.cloudflare.com:5349?transport=tcp",
    ];
    const body = { iceServers: [{ urls: offered, username: "u", credential: "c" }] };
    const { fetchStub } = answering(201, body);
    const [entry] = await issueCloudflareIce(ENV, fetchStub);
    assert.deepEqual(entry.urls, [
      "turn:turn.cloudflare.com:3478",
      "turns:turn.cloudflare.com:443",
      "turn:turn.cloudflare.com:5349?transport=tcp",
    ]);
  });

  test("a single URL text counts as a list, and the host names follow the Worker variables", async () => {
    const env = { ...ENV, STUN_HOST: "stun.relay.test", TURN_HOST: "turn.relay.test" };
    const body = {
      iceServers: [
        { urls: "stun:stun.relay.test:3478" },
        { urls: "turn:turn.relay.test:443?transport=tcp", username: "u", credential: "c" },
        { urls: "turn:turn.cloudflare.com:443?transport=tcp", username: "u", credential: "c" },
      ],
    };
    const { fetchStub } = answering(201, body);
    assert.deepEqual(await issueCloudflareIce(env, fetchStub), [
      { urls: ["stun:stun.relay.test:3478"] },
      { urls: ["turn:turn.relay.test:443?transport=tcp"], username: "u", credential: "c" },
    ]);
  });

  test("answers that cannot give a TURN server fail", async () => {
    const turnEntry = { urls: ["turn:turn.cloudflare.com:3478"], username: "u", credential: "c" };
    const cases = [
      ["status 200", 200, { iceServers: [turnEntry] }],
      ["status 500", 500, { iceServers: [turnEntry] }],
      ["an empty list", 201, { iceServers: [] }],
      ["no list", 201, { servers: [turnEntry] }],
      ["a list that is not an array", 201, { iceServers: turnEntry }],
      ["STUN only", 201, { iceServers: [STUN] }],
      ["only foreign TURN hosts", 201, { iceServers: [{ ...turnEntry, urls: ["turn:turn.example.net:3478"] }] }],
      ["TURN without a credential", 201, { iceServers: [{ urls: turnEntry.urls, username: "u" }] }],
      ["a numeric username", 201, { iceServers: [{ ...turnEntry, username: 7 }] }],
      ["not JSON", 201, "<html>"],
      ["an oversized answer", 201, { iceServers: [turnEntry], pad: "x".repeat(70_000) }],
    ];
    for (const [name, status, body] of cases) {
      const { fetchStub } = answering(status, body);
      await assert.rejects(issueCloudflareIce(ENV, fetchStub), `${name} was accepted`);
    }
  });

  test("without both TURN key parts nothing is requested", async () => {
    for (const env of [{}, { TURN_KEY_ID: KEY_ID }, { TURN_KEY_API_TOKEN: KEY_TOKEN }, { ...ENV, TURN_KEY_ID: "" }]) {
      const { calls, fetchStub } = answering(201, typicalAnswer(1).body);
      await assert.rejects(issueCloudflareIce(env, fetchStub));
      assert.equal(calls.length, 0);
    }
  });

  test("a TURN API that does not answer is aborted after 10 s", async () => {
    mock.timers.enable({ apis: ["setTimeout"] });
    try {
      const hung = (url, init) => new Promise((resolve, reject) => {
        init.signal.addEventListener("abort", () => reject(init.signal.reason));
      });
      let settled = false;
      const issued = issueCloudflareIce(ENV, hung).finally(() => { settled = true; });
      issued.catch(() => {});
      mock.timers.tick(9_999);
      await new Promise((resolve) => setImmediate(resolve));
      assert.equal(settled, false, "gave up before 10 s");
      mock.timers.tick(1);
      await assert.rejects(issued);
    } finally {
      mock.timers.reset();
    }
  });
});

describe("relay requests through the hub", () => {
  let turn;
  let relay;
  before(async () => {
    turn = await startFakeTurn();
    relay = await openRelay({
      PUBLIC_HOSTS: "true", TURN_KEY_ID: KEY_ID, TURN_KEY_API_TOKEN: KEY_TOKEN, TURN_API_BASE: turn.url,
    });
  });
  after(async () => {
    await relay.close();
    await turn.close();
  });
  beforeEach(() => turn.reset());

  test("relay gives host and viewer their own TURN credentials; renew issues fresh ones", async () => {
    const room = await relay.approvedRoom();
    assert.equal(room.viewerReady.relayAvailable, true);
    room.viewer.send({ type: "relay" });
    const hostReady = await room.host.next();
    const viewerReady = await room.viewer.next();
    for (const ready of [hostReady, viewerReady]) {
      assert.equal(ready.phase, "relay");
      assert.equal(ready.relayAvailable, true);
      assert.equal(ready.provider, "cloudflare");
      assert.deepEqual(ready.iceServers[0], STUN);
      assert.equal(ready.iceServers.length, 3);
      const serial = Number(ready.iceServers[2].username.replace("user-", ""));
      assert.deepEqual(ready.iceServers, [STUN, ...filteredTypical(serial)]);
    }
    assert.notEqual(hostReady.iceServers[2].username, viewerReady.iceServers[2].username);
    assert.equal(turn.requests.length, 2);
    for (const request of turn.requests) {
      assert.equal(request.method, "POST");
      assert.equal(request.url, `/v1/turn/keys/${encodeURIComponent(KEY_ID)}/credentials/generate-ice-servers`);
      assert.equal(request.headers.authorization, `Bearer ${KEY_TOKEN}`);
      assert.deepEqual(JSON.parse(request.body), { ttl: 3600 });
    }

    room.viewer.send({ type: "renew" });
    assert.equal((await room.host.next()).phase, "relay");
    const renewed = await room.viewer.next();
    assert.equal(renewed.phase, "relay");
    assert.notEqual(renewed.resume, viewerReady.resume);
    assert.equal(turn.requests.length, 4);
  });

  test("renew in the direct phase needs no credential; a room without relay gets relay-unavailable", async () => {
    const direct = await relay.approvedRoom();
    direct.viewer.send({ type: "renew" });
    assert.deepEqual(await direct.viewer.next(), { type: "credential-not-needed" });

    const noRelay = await relay.approvedRoom({ allowRelay: false });
    assert.equal(noRelay.viewerReady.relayAvailable, false);
    noRelay.viewer.send({ type: "relay" });
    assert.deepEqual(await noRelay.viewer.next(), { type: "relay-unavailable" });
    await noRelay.host.silent();
    assert.equal(turn.requests.length, 0);
  });

  test("a failed credential issue tells both sides and keeps the room in the direct phase", async () => {
    const failures = [
      () => ({ status: 200, body: typicalAnswer(1).body }),
      () => ({ status: 201, body: { iceServers: [] } }),
      () => ({ status: 201, body: { iceServers: [STUN] } }),
      () => ({ status: 201, body: "not json" }),
    ];
    const room = await relay.approvedRoom();
    for (const answer of failures) {
      turn.answer = answer;
      room.viewer.send({ type: "relay" });
      assert.deepEqual(await room.viewer.next(), { type: "relay-unavailable" });
      assert.deepEqual(await room.host.next(), { type: "relay-unavailable" });
    }
    room.viewer.send({ type: "renew" });
    assert.deepEqual(await room.viewer.next(), { type: "credential-not-needed" });
    room.viewer.send({ type: "offer", sdp: "the room goes on" });
    assert.equal((await room.host.next()).sdp, "the room goes on");
  });

  test("public rooms get one relay issue per 15 s and 60 per hour in all", async () => {
    const room = await relay.approvedRoom({ publicHost: true });
    room.viewer.send({ type: "relay" });
    let ready = await room.viewer.next();
    assert.equal(ready.phase, "relay");
    await room.host.next();
    room.viewer.send({ type: "renew" });
    assert.deepEqual(await room.viewer.next(), { type: "renew-later" });

    for (let issued = 1; issued < 60; issued++) {
      await relay.advance(15_000);
      room.viewer.send({ type: "renew" });
      ready = await room.viewer.next();
      assert.equal(ready.type, "ready", `issue ${issued + 1}`);
      await room.host.next();
    }
    await relay.advance(15_000);
    room.viewer.send({ type: "renew" });
    assert.deepEqual(await room.viewer.next(), { type: "renew-later" });
    room.viewer.send({ type: "relay" });
    assert.deepEqual(await room.viewer.next(), { type: "relay-unavailable" });
    assert.deepEqual(await room.host.next(), { type: "relay-unavailable" });

    // A resume in the relay phase needs credentials too: rate limited, the viewer is asked to retry.
    await room.viewer.close();
    assert.deepEqual(await room.host.next(), { type: "viewer-away" });
    const retry = await relay.connect();
    retry.send({ type: "resume", id: room.id, resume: ready.resume });
    await retry.expectEnded("recovery-pending");
  });

  test("a TURN API that hangs is given up after 10 s and both sides are told", async () => {
    const room = await relay.approvedRoom();
    turn.answer = () => "hang";
    const started = Date.now();
    room.viewer.send({ type: "relay" });
    assert.deepEqual(await room.viewer.next(15_000), { type: "relay-unavailable" });
    const waited = Date.now() - started;
    assert.ok(waited >= 9_500 && waited < 14_000, `gave up after ${waited} ms`);
    assert.deepEqual(await room.host.next(), { type: "relay-unavailable" });
  });
});
