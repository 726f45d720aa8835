import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { afterEach, beforeEach, describe, test } from "node:test";
import { SERVER_KEY, hostToken, newAddress, openRelay } from "./support/harness.mjs";

const sha256 = (text) => createHash("sha256").update(text).digest("hex");

/** Upgrades once and closes the socket again; returns the refusal when there was one. */
async function attempt(relay, address, headers) {
  const answer = await relay.upgrade(address, headers);
  if (answer.client) {
    await answer.client.close();
    return null;
  }
  return { status: answer.status, body: answer.body };
}

/** Runs `count` calls of `work(i)`, `width` at a time. */
async function inBatches(count, width, work) {
  const results = [];
  for (let start = 0; start < count; start += width) {
    const batch = [];
    for (let i = start; i < Math.min(count, start + width); i++) batch.push(work(i));
    results.push(...(await Promise.all(batch)));
  }
  return results;
}

describe("admission of WebSocket upgrades", () => {
  let relay;
  beforeEach(async () => { relay = await openRelay(); });
  afterEach(() => relay.close());

  test("the 13th upgrade from one address in a minute gets 429 and the window restarts 60 s after its first attempt", async () => {
    const address = newAddress();
    for (let i = 0; i < 12; i++) assert.equal(await attempt(relay, address), null, `attempt ${i + 1}`);
    const tooMany = { status: 429, body: { error: "Too many attempts; wait one minute" } };
    assert.deepEqual(await attempt(relay, address), tooMany);
    assert.equal(await attempt(relay, newAddress()), null, "another address is not limited");

    await relay.advance(59_000);
    assert.deepEqual(await attempt(relay, address), tooMany, "refusals do not move the window");
    await relay.advance(1_000);
    assert.equal(await attempt(relay, address), null);
    const { storage } = await relay.inspect();
    assert.equal(storage["rate:" + sha256(address)].count, 1, "a new window started");
  });

  test("a client-sent X-Rate-Key does not choose the rate key", async () => {
    const address = newAddress();
    for (let i = 0; i < 12; i++) {
      assert.equal(await attempt(relay, address, { "X-Rate-Key": `forged-${i}` }), null);
    }
    const refused = await attempt(relay, address, { "X-Rate-Key": "forged-last" });
    assert.equal(refused.status, 429);
    const { storage } = await relay.inspect();
    assert.ok(!Object.keys(storage).some((key) => key.includes("forged")));
  });

  test("the rate table keeps 512 addresses; a new one is refused as Busy until entries expire", async () => {
    const addresses = Array.from({ length: 512 }, () => newAddress());
    const results = await inBatches(512, 16, (i) => attempt(relay, addresses[i]));
    assert.ok(results.every((r) => r === null));

    assert.deepEqual(await attempt(relay, newAddress()), { status: 429, body: { error: "Busy" } });
    assert.equal(await attempt(relay, addresses[7]), null, "a known address still counts in its window");

    await relay.advance(60_000);
    assert.equal((await relay.runAlarm()).ran, true);
    const { storage } = await relay.inspect();
    assert.equal(Object.keys(storage).filter((key) => key.startsWith("rate:")).length, 0);
    assert.equal(await attempt(relay, newAddress()), null);
  });

  test("with 128 open sockets the next upgrade gets 503 Busy, and the attempt still counts", async () => {
    const clients = await inBatches(128, 16, () => relay.connect());
    const address = newAddress();
    assert.deepEqual(await attempt(relay, address), { status: 503, body: { error: "Busy" } });
    let { storage } = await relay.inspect();
    assert.equal(storage["rate:" + sha256(address)].count, 1);

    await clients[0].close();
    assert.equal(await attempt(relay, address), null);
    ({ storage } = await relay.inspect());
    assert.equal(storage["rate:" + sha256(address)].count, 2);
  });

  test("a new socket has 10 s for its first message: later ones are refused, silent ones closed by the alarm", async () => {
    const late = await relay.connect();
    const silent = await relay.connect();
    await relay.advance(10_001);
    late.send({ type: "register", serverKey: SERVER_KEY, hostResume: hostToken() });
    await late.expectRefused();

    assert.equal((await relay.runAlarm()).ran, true);
    await silent.expectClosed();
    assert.equal(silent.queue.length, 0, "closed without a message");
  });

  test("first messages that are not a valid object of a first-message type are refused", async () => {
    const register = { type: "register", serverKey: SERVER_KEY, hostResume: hostToken() };
    const cases = [
      ["binary", (c) => c.sendBinary(Buffer.from(JSON.stringify(register)))],
      ["over 100000 characters", (c) => c.send(JSON.stringify({ ...register, pad: "x".repeat(100_000) }))],
      ["an array", (c) => c.send("[]")],
      ["a number", (c) => c.send("1")],
      ["null", (c) => c.send("null")],
      ["a string", (c) => c.send('"register"')],
      ["not JSON", (c) => c.send("{type: register}")],
      ["no type", (c) => c.send("{}")],
      ["ping with a line break", (c) => c.send('{"type":"ping"}\n')],
      ["ping with spaces", (c) => c.send('{ "type": "ping" }')],
      ["offer first", (c) => c.send({ type: "offer", sdp: "v=0" })],
      ["stop first", (c) => c.send({ type: "stop" })],
      ["approve first", (c) => c.send({ type: "approve", allow: true })],
    ];
    for (const [name, sendIt] of cases) {
      const client = await relay.connect();
      sendIt(client);
      await client.expectRefused().catch((error) => assert.fail(`${name}: ${error.message}`));
    }
  });

  test("a message of exactly 100000 characters is accepted", async () => {
    const message = { type: "register", serverKey: SERVER_KEY, hostResume: hostToken(), pad: "" };
    message.pad = "x".repeat(100_000 - JSON.stringify(message).length);
    const text = JSON.stringify(message);
    assert.equal(text.length, 100_000);
    const host = await relay.connect();
    host.send(text);
    assert.equal((await host.next()).type, "registered");
  });

  test("the exact ping text gets a pong on pending and attached sockets; other spellings do not", async () => {
    const client = await relay.connect();
    client.send('{"type":"ping"}');
    assert.equal(await client.nextText(), '{"type":"pong"}');
    client.send({ type: "register", serverKey: SERVER_KEY, hostResume: hostToken() });
    assert.equal((await client.next()).type, "registered", "the pong left the socket pending");

    for (const variant of ['{"type":"ping"}\n', '{"type": "ping"}', ' {"type":"ping"}', '{"type":"ping","x":1}']) {
      client.send(variant);
      await client.silent(200);
    }
    client.send('{"type":"ping"}');
    assert.equal(await client.nextText(), '{"type":"pong"}');
  });
});
