// The relay fallback end to end: direct UDP between the peers is blocked by a firewall in
// the test's own network namespace, so the viewer gives up on the direct path, asks for the
// relay, the relay Worker fetches TURN credentials from a stand-in TURN API, and both peers
// reach each other through a real TURN server (coturn) on loopback.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { createHmac } from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { KEY_ID, KEY_TOKEN, startFakeTurn } from "../relay/support/fake-turn.mjs";
import { onlyLoopback, onPath } from "../support/system.mjs";
import { artifactsFolder, connect, missingTool, openViewer, startHost, startWorld, viewerState as state,
  waitUntil } from "./harness.mjs";

const TURN_PORT = 3478;
const RELAY_PORTS = { min: 49160, max: 49199 };
const TURN_SECRET = "shared-secret-of-the-test-turn-server";
const REALM = "relay.test";
const TURN_TTL_SECONDS = 3600;

// Firewall rules change the namespace they run in: only ever inside one that holds lo alone.
const missing = missingTool() || ["turnserver", "nft"].find((tool) => !onPath(tool))
  || (onlyLoopback() ? null : "a network namespace holding only lo");

// Time-limited credentials as a TURN REST service hands them out: the user name carries the
// expiry, the password is its HMAC under the secret the TURN server shares.
function turnCredentials(serial) {
  const username = `${Math.floor(Date.now() / 1000) + TURN_TTL_SECONDS}:peer-${serial}`;
  const credential = createHmac("sha1", TURN_SECRET).update(username).digest("base64");
  return { username, credential };
}

function startTurnServer(folder) {
  const server = spawn("turnserver", [
    "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1", `--listening-port=${TURN_PORT}`,
    `--min-port=${RELAY_PORTS.min}`, `--max-port=${RELAY_PORTS.max}`,
    "--use-auth-secret", `--static-auth-secret=${TURN_SECRET}`, `--realm=${REALM}`, "--fingerprint",
    "--no-tls", "--no-dtls", "--no-cli", "--allow-loopback-peers", "--no-multicast-peers",
    `--userdb=${path.join(folder, "turndb")}`, `--pidfile=${path.join(folder, "turnserver.pid")}`,
    "--log-file=stdout", "--simple-log", "--verbose",
  ], { stdio: ["ignore", "pipe", "pipe"] });
  const turn = { server, log: "" };
  server.stdout.on("data", (chunk) => { turn.log += chunk; });
  server.stderr.on("data", (chunk) => { turn.log += chunk; });
  return turn;
}

// The TCP ports something listens on now.
function listeningTcpPorts() {
  const listed = execFileSync("ss", ["-Htln"], { encoding: "utf8" });
  return [...new Set(listed.split("\n").map((line) => /:(\d+)\s/.exec(line.trim().split(/\s+/)[3] + " ")?.[1])
    .filter(Boolean))].map(Number);
}

// A firewall that lets only the relay through between the peers: UDP that neither goes to nor
// comes from the TURN server is dropped, and so are TCP connections to anything but the
// services listening before the session (the relay Worker, the bridge's local service, the
// TURN API), which keeps ICE over TCP from finding a direct path.
function blockDirectPaths() {
  const relay = `${RELAY_PORTS.min}-${RELAY_PORTS.max}`;
  const services = listeningTcpPorts().join(", ");
  const rules = `table inet e2e_turn {
  chain out {
    type filter hook output priority 0; policy accept;
    udp dport { ${TURN_PORT}, ${relay} } accept
    udp sport { ${TURN_PORT}, ${relay} } accept
    meta l4proto udp counter drop
    tcp flags & (syn | ack) == syn tcp dport != { ${services} } counter drop
  }
}
`;
  execFileSync("nft", ["-f", "-"], { input: rules });
}

function unblock() {
  try {
    execFileSync("nft", ["delete", "table", "inet", "e2e_turn"], { stdio: "ignore" });
  } catch {
    // Never made, or already gone with the namespace.
  }
}

function droppedPackets() {
  const listed = execFileSync("nft", ["list", "table", "inet", "e2e_turn"], { encoding: "utf8" });
  return [...listed.matchAll(/counter packets (\d+)/g)].reduce((sum, m) => sum + Number(m[1]), 0);
}

// Keeps every peer connection the page makes, so the test can read the pair it chose.
const KEEP_PEERS = () => {
  const Original = window.RTCPeerConnection;
  window.testPeers = [];
  window.RTCPeerConnection = function (...args) {
    const peer = new Original(...args);
    window.testPeers.push(peer);
    return peer;
  };
  window.RTCPeerConnection.prototype = Original.prototype;
};

// The candidate types of the pair the viewer's newest peer selected.
function viewerPair(page) {
  return page.evaluate(async () => {
    const peer = window.testPeers.at(-1);
    if (!peer) return null;
    const stats = await peer.getStats();
    let pair = null;
    stats.forEach((entry) => {
      if (entry.type === "transport" && entry.selectedCandidatePairId) pair = stats.get(entry.selectedCandidatePairId);
    });
    if (!pair) return null;
    return {
      local: stats.get(pair.localCandidateId)?.candidateType,
      remote: stats.get(pair.remoteCandidateId)?.candidateType,
      policy: peer.getConfiguration().iceTransportPolicy,
    };
  });
}

describe("relay fallback through a TURN server", { skip: missing ? `${missing} is missing` : false }, () => {
  let world;
  let host;
  let turn;
  let turnApi;
  let artifacts;

  before(async () => {
    artifacts = artifactsFolder("e2e-turn");
    turnApi = await startFakeTurn();
    let serial = 0;
    turnApi.answer = () => {
      serial += 1;
      return { status: 201, body: { iceServers: [
        { urls: [`stun:127.0.0.1:${TURN_PORT}`] },
        { urls: [`turn:127.0.0.1:${TURN_PORT}?transport=udp`], ...turnCredentials(serial) },
      ] } };
    };
    world = await startWorld({ relayBindings: {
      TURN_KEY_ID: KEY_ID, TURN_KEY_API_TOKEN: KEY_TOKEN, TURN_API_BASE: turnApi.url,
      STUN_URL: `stun:127.0.0.1:${TURN_PORT}`, STUN_HOST: "127.0.0.1", TURN_HOST: "127.0.0.1",
    } });
    assert.equal(world.relay.health.relayConfigured, true);
    turn = startTurnServer(world.root);
    await waitUntil(() => {
      if (turn.server.exitCode !== null) throw new Error("turnserver ended:\n" + turn.log);
      return /Total General servers|listener opened on/.test(turn.log);
    }, () => "turnserver to listen:\n" + turn.log, 15000);
    host = await startHost(world, { approve: true });
    blockDirectPaths();
  });

  after(async () => {
    unblock();
    await host?.stop().catch(() => {});
    if (turn) {
      fs.writeFileSync(path.join(artifacts, "turnserver.log"), turn.log);
      turn.server.kill("SIGTERM");
    }
    if (host) fs.writeFileSync(path.join(artifacts, "bridge-output.txt"), host.output);
    await world?.close();
    await turnApi?.close();
  });

  test("a blocked direct path falls back to the relay and the desktop arrives through it", async () => {
    const sharing = await host.share("auto");
    const page = await openViewer(world, { initScript: KEEP_PEERS });
    await connect(page, sharing);

    // Direct first; it cannot connect, so after its grace time the viewer asks for the relay.
    await waitUntil(async () => (await state(page)).phase === "relay",
      async () => "the relay phase, viewer: " + JSON.stringify(await state(page)), 40000);
    await waitUntil(async () => (await state(page)).framesDrawn > 2,
      async () => "frames through the relay, viewer: " + JSON.stringify(await state(page)) +
        "\nturnserver:\n" + turn.log.slice(-3000) + "\nbridge:\n" + host.output.slice(-3000), 40000);
    const shown = await state(page);
    assert.equal(shown.frameWidth, 1600);
    assert.equal(shown.frameHeight, 900);
    assert.ok(shown.relayRequested);
    assert.ok(droppedPackets() > 0, "the direct attempt never met the firewall");

    // The bridge reports the relayed route from its own selected pair.
    await waitUntil(async () => (await host.sharing()).route === "cloudflare-relay",
      async () => "the relayed route at the PC: " + JSON.stringify(await host.sharing()));
    assert.equal((await host.sharing()).state, "connected");
    const pair = await waitUntil(() => viewerPair(page), "the viewer's selected pair");
    assert.deepEqual(pair, { local: "relay", remote: "relay", policy: "relay" });

    // Each side got credentials of its own from the TURN API, and the TURN server gave out
    // allocations to both.
    assert.equal(turnApi.requests.length, 2);
    for (const request of turnApi.requests) {
      assert.equal(request.method, "POST");
      assert.equal(request.url, `/v1/turn/keys/${encodeURIComponent(KEY_ID)}/credentials/generate-ice-servers`);
      assert.equal(request.headers.authorization, `Bearer ${KEY_TOKEN}`);
    }
    const allocated = new Set([...turn.log.matchAll(/user <([^>]+)>: incoming packet ALLOCATE processed, success/g)]
      .map((m) => m[1].replace(/^\d+:/, "")));
    assert.deepEqual([...allocated].sort(), ["peer-1", "peer-2"], turn.log.slice(-3000));

    // Input still reaches the PC over the relayed control channel.
    const box = await page.locator("#video").boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await waitUntil(() => host.inputs().some((c) => c.action === "down"), "the click at the PC");
    await page.screenshot({ path: path.join(artifacts, "relayed.png") });
    assert.deepEqual(page.problems, []);

    await host.local("stop", {});
    await waitUntil(async () => !(await state(page)).connected, "the viewer to see the end");
    await page.context().close();
  });

  test("with the PC set to direct only, the blocked session ends with advice instead of relaying", async () => {
    const issued = turnApi.requests.length;
    const sharing = await host.share("direct");
    const page = await openViewer(world);
    await connect(page, sharing);
    const advice = "Koneksi langsung belum berhasil. Gunakan mode Otomatis di PC untuk mengizinkan relay.";
    await waitUntil(async () => (await state(page)).status === advice,
      async () => "the advice, viewer: " + JSON.stringify(await state(page)), 40000);
    const shown = await state(page);
    assert.equal(shown.relayAvailable, false);
    assert.equal(shown.framesDrawn, 0);
    assert.equal(turnApi.requests.length, issued, "no TURN credentials for a direct-only PC");
    await waitUntil(async () => (await host.sharing()).state === "stopped",
      async () => "the PC to see the end: " + JSON.stringify(await host.sharing()));
    await page.context().close();
  });
});
