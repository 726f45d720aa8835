// Runs the relay in workerd over real TCP and TLS and drives it with WebSocket clients, each
// with an address of its own in CF-Connecting-IP.
import assert from "node:assert/strict";
import fs from "node:fs";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import WebSocket from "ws";
import { ensureCertificates, repositoryRoot, startRelay } from "../../../tools/local-relay.mjs";

export const REFUSAL = "Pairing unavailable. Check the server key or generate a new code on the PC.";
export const SERVER_KEY = "k".repeat(40);
export const clockEntry = path.join(repositoryRoot, "tests", "relay", "support", "clock-entry.mjs");
export const siteFixture = path.join(repositoryRoot, "tests", "relay", "fixtures", "site");
const WAIT_MS = 5000;

let tls;
function testTls() {
  if (!tls) {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), "relay-tls-"));
    process.on("exit", () => fs.rmSync(folder, { recursive: true, force: true }));
    tls = ensureCertificates(folder);
  }
  return tls;
}

let addressSerial = 0;
/** A fresh client address (documentation prefix; only ever a header value). */
export function newAddress() {
  addressSerial += 1;
  return `2001:db8::${addressSerial.toString(16)}`;
}

export function hostToken() {
  return Array.from({ length: 64 }, () => "0123456789abcdef"[Math.floor(Math.random() * 16)]).join("");
}

/** Starts a relay with the test entry; bindings with an undefined value are left out. */
export async function openRelay(bindings = {}) {
  const all = Object.fromEntries(
    Object.entries({ SERVER_KEY, ...bindings }).filter(([, value]) => value !== undefined),
  );
  const paths = testTls();
  const running = await startRelay({ entry: clockEntry, site: siteFixture, port: 0, tls: paths, bindings: all });
  return new Relay(running, fs.readFileSync(paths.caFile));
}

class Relay {
  constructor(running, ca) {
    this.mf = running.mf;
    this.url = running.url;
    this.ca = ca;
    this.clients = new Set();
  }

  request(pathname, { method = "GET", headers = {} } = {}) {
    return new Promise((resolve, reject) => {
      const request = https.request(new URL(pathname, this.url), { method, headers, ca: this.ca }, (response) => {
        const chunks = [];
        response.on("data", (chunk) => chunks.push(chunk));
        response.on("end", () => resolve({
          status: response.statusCode,
          headers: response.headers,
          body: Buffer.concat(chunks).toString("utf8"),
        }));
      });
      request.on("error", reject);
      request.end();
    });
  }

  async json(pathname) {
    const answer = await this.request(pathname);
    assert.equal(answer.status, 200, answer.body);
    return JSON.parse(answer.body);
  }

  /** Moves the Worker's clock forward. */
  advance(ms) {
    return this.json(`/__test/clock?advance=${ms}`);
  }

  /** Runs the hub's alarm when it is due, as the platform would. */
  runAlarm() {
    return this.json("/__test/alarm");
  }

  /**
   * Moves the clock to the hub's next alarm and runs it. Every event sets the alarm at least a
   * second ahead, so a window that has just passed is acted on a moment later.
   */
  async runNextAlarm() {
    const { alarm } = await this.inspect();
    assert.notEqual(alarm, null, "no alarm is set");
    const { now } = await this.advance(0);
    if (alarm > now) await this.advance(alarm - now);
    const result = await this.runAlarm();
    assert.equal(result.ran, true);
    return result;
  }

  /**
   * Makes the hub's next put or delete of a key starting with `prefix` fail without writing;
   * inspect() reports it under `failing` until a write has used it.
   */
  failNextWrite(method, prefix) {
    return this.json(`/__test/fail-write?method=${method}&prefix=${encodeURIComponent(prefix)}`);
  }

  /** Drops everything the hub holds in memory, as the platform's eviction does. */
  evict() {
    return this.json("/__test/evict");
  }

  /** Storage entries, socket attachments, how often the hub was constructed, any armed write failure. */
  inspect() {
    return this.json("/__test/inspect");
  }

  /**
   * Opens /ws as the given address. Resolves with { client } when upgraded, or with
   * { status, body } when the relay answered without upgrading.
   */
  upgrade(address = newAddress(), headers = {}) {
    return new Promise((resolve, reject) => {
      const requestHeaders = { ...headers };
      if (address !== null) requestHeaders["CF-Connecting-IP"] = address;
      const socket = new WebSocket(this.url.replace(/^https/, "wss") + "/ws", { ca: this.ca, headers: requestHeaders });
      const client = new Client(socket);
      socket.once("open", () => {
        this.clients.add(client);
        resolve({ client });
      });
      socket.once("unexpected-response", (request, response) => {
        const chunks = [];
        response.on("data", (chunk) => chunks.push(chunk));
        response.on("end", () => {
          const body = Buffer.concat(chunks).toString("utf8");
          resolve({ status: response.statusCode, body: JSON.parse(body), headers: response.headers });
          request.destroy();
        });
      });
      socket.once("error", (error) => {
        if (socket.readyState !== WebSocket.OPEN) reject(error);
      });
    });
  }

  async connect(address = newAddress()) {
    const answer = await this.upgrade(address);
    assert.ok(answer.client, `upgrade refused: ${answer.status} ${JSON.stringify(answer.body)}`);
    return answer.client;
  }

  /** A private host with a room; returns the host client, the room and its host token. */
  async registerHost({ address, allowRelay, hostResume = hostToken(), publicHost = false } = {}) {
    const host = await this.connect(address);
    const message = publicHost
      ? { type: "register-public", hostResume }
      : { type: "register", serverKey: SERVER_KEY, hostResume };
    if (allowRelay !== undefined) message.allowRelay = allowRelay;
    host.send(message);
    const registered = await host.next();
    assert.equal(registered.type, "registered", JSON.stringify(registered));
    return { host, id: registered.id, code: registered.code, hostResume, registered };
  }

  /** A viewer that entered the right code; the host has seen the request. */
  async joinViewer(room, { address, label = "Test phone" } = {}) {
    const viewer = await this.connect(address);
    viewer.send({ type: "join", id: room.id, code: room.code, label });
    assert.deepEqual(await viewer.next(), { type: "waiting" });
    const request = await room.host.next();
    assert.equal(request.type, "request");
    return viewer;
  }

  /** A room whose viewer was approved; both sides hold their first ready. */
  async approvedRoom(options = {}) {
    const room = await this.registerHost(options);
    room.viewer = await this.joinViewer(room);
    room.host.send({ type: "approve", allow: true });
    room.hostReady = await room.host.next();
    room.viewerReady = await room.viewer.next();
    assert.equal(room.hostReady.type, "ready");
    assert.equal(room.viewerReady.type, "ready");
    return room;
  }

  async close() {
    for (const client of this.clients) client.socket.terminate();
    await this.mf.dispose();
  }
}

export class Client {
  constructor(socket) {
    this.socket = socket;
    this.queue = [];
    this.waiters = [];
    this.closed = new Promise((resolve) => {
      socket.on("close", (code, reason) => resolve({ code, reason: reason.toString("utf8") }));
    });
    socket.on("message", (data, binary) => {
      const text = binary ? data : data.toString("utf8");
      const waiter = this.waiters.shift();
      if (waiter) waiter(text);
      else this.queue.push(text);
    });
  }

  send(message) {
    this.socket.send(typeof message === "string" ? message : JSON.stringify(message));
  }

  sendBinary(bytes) {
    this.socket.send(bytes, { binary: true });
  }

  /** The next message as text. */
  nextText(timeout = WAIT_MS) {
    if (this.queue.length) return Promise.resolve(this.queue.shift());
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(deliver), 1);
        reject(new Error("no message arrived"));
      }, timeout);
      const deliver = (text) => {
        clearTimeout(timer);
        resolve(text);
      };
      this.waiters.push(deliver);
    });
  }

  async next(timeout) {
    return JSON.parse(await this.nextText(timeout));
  }

  /** Asserts that nothing arrives for a while. */
  async silent(ms = 300) {
    const text = await this.nextText(ms).catch(() => null);
    assert.equal(text, null, `unexpected message ${text}`);
  }

  /**
   * Waits for the relay's close frame. Local workerd sometimes leaves the TCP connection open
   * after a close it started outside a socket event (from the alarm), so the received close
   * frame counts; the socket is then dropped on our side.
   */
  async expectClosed(timeout = WAIT_MS) {
    const deadline = Date.now() + timeout;
    let result = null;
    while (!result && Date.now() < deadline) {
      result = await Promise.race([
        this.closed,
        new Promise((resolve) => setTimeout(() => resolve(null), 20)),
      ]);
      if (!result && this.socket._closeFrameReceived) {
        result = { code: this.socket._closeCode, reason: this.socket._closeMessage.toString("utf8") };
        this.socket.terminate();
      }
    }
    assert.ok(result, "the relay did not close the socket");
    assert.deepEqual(result, { code: 1000, reason: "Session ended" });
  }

  /** The one refusal: the fixed error message, then the close. */
  async expectRefused() {
    assert.deepEqual(await this.next(), { type: "error", message: REFUSAL });
    await this.expectClosed();
  }

  /** Expects exactly this message type, then the close. */
  async expectEnded(type) {
    assert.deepEqual(await this.next(), { type });
    await this.expectClosed();
  }

  close() {
    this.socket.close(1000, "bye");
    return this.closed;
  }
}
