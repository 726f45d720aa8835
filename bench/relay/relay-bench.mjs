#!/usr/bin/env node
// Signaling throughput through one hub and join→ready latency, against the real Worker in
// workerd over loopback TLS.   node bench/relay/relay-bench.mjs [rooms] [messages]
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import WebSocket from "ws";
import { ensureCertificates, startRelay, workerScript } from "../../tools/local-relay.mjs";
import { percentile } from "../support/stats.mjs";

const rooms = Number(process.argv[2] ?? 40);
const messages = Number(process.argv[3] ?? 20000);
const serverKey = "b".repeat(64);
let serial = 0;

// The host stands in for the bridge, whose WebSocket client asks for no compression; the viewer
// asks for permessage-deflate as browsers do.
function connect(url, ca, { deflate }) {
  serial += 1;
  const socket = new WebSocket(url, {
    ca,
    perMessageDeflate: deflate,
    headers: { "CF-Connecting-IP": `2001:db8:b::${serial.toString(16)}` },
  });
  const queue = [];
  const waiters = [];
  socket.on("message", (data) => {
    const message = JSON.parse(data.toString("utf8"));
    const waiter = waiters.shift();
    if (waiter) waiter(message);
    else queue.push(message);
  });
  const next = () => (queue.length ? Promise.resolve(queue.shift()) : new Promise((resolve) => waiters.push(resolve)));
  const send = (message) => socket.send(JSON.stringify(message));
  return new Promise((resolve, reject) => {
    socket.once("open", () => resolve({ socket, next, send }));
    socket.once("error", reject);
  });
}

async function approvedPair(wsUrl, ca) {
  const host = await connect(wsUrl, ca, { deflate: false });
  host.send({ type: "register", serverKey });
  const { id, code } = await host.next();
  const viewer = await connect(wsUrl, ca, { deflate: true });
  const started = process.hrtime.bigint();
  viewer.send({ type: "join", id, code, label: "bench" });
  await viewer.next(); // waiting
  await host.next(); // request
  host.send({ type: "approve", allow: true });
  await host.next(); // ready
  await viewer.next(); // ready
  const elapsed = Number(process.hrtime.bigint() - started) / 1e6;
  return { host, viewer, elapsed };
}

const folder = fs.mkdtempSync(path.join(os.tmpdir(), "relay-bench-"));
try {
  const tls = ensureCertificates(folder);
  const ca = fs.readFileSync(tls.caFile);
  const relay = await startRelay({ entry: workerScript, port: 0, tls, bindings: { SERVER_KEY: serverKey } });
  const wsUrl = relay.url.replace(/^https/, "wss") + "/ws";
  try {
    const latencies = [];
    for (let i = 0; i < rooms; i++) {
      const pair = await approvedPair(wsUrl, ca);
      latencies.push(pair.elapsed);
      pair.host.send({ type: "stop" });
      pair.viewer.socket.terminate();
      pair.host.socket.terminate();
    }
    latencies.sort((a, b) => a - b);
    console.log(`join→ready over ${rooms} rooms: p50 ${percentile(latencies, 50).toFixed(2)} ms, ` +
      `p95 ${percentile(latencies, 95).toFixed(2)} ms, max ${latencies.at(-1).toFixed(2)} ms`);

    const { host, viewer } = await approvedPair(wsUrl, ca);
    const candidate = { type: "candidate", candidate: { candidate: "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host", sdpMid: "0", sdpMLineIndex: 0 } };
    let received = 0;
    const done = new Promise((resolve) => {
      host.socket.on("message", () => {
        received += 1;
        if (received === messages) resolve();
      });
    });
    const started = process.hrtime.bigint();
    for (let i = 0; i < messages; i++) viewer.send(candidate);
    await done;
    const seconds = Number(process.hrtime.bigint() - started) / 1e9;
    console.log(`relayed ${messages} candidate messages viewer→host in ${seconds.toFixed(2)} s: ` +
      `${Math.round(messages / seconds)} messages/s through one hub`);
    host.socket.terminate();
    viewer.socket.terminate();
  } finally {
    await relay.mf.dispose();
  }
} finally {
  fs.rmSync(folder, { recursive: true, force: true });
}
