// A stand-in for the parts of Cloudflare that the bridge's website setup talks to: the client API
// (/client/v4), the Realtime TURN API (/v1) and the published site itself. It holds one account,
// checks every call against what the bridge must send, records each call and every deviation,
// and, once a Worker has been uploaded and its address turned on, runs the uploaded worker.mjs
// with the uploaded assets in workerd, reachable as https://<worker>.<subdomain>.<domain>.
//
//   const fake = await startFakeCloudflare({ workers: { old: { migrationTag: "v1" } } });
//   spawn(bridge, { env: { ...process.env, ...fake.env } });   // API bases, workers domain, CA file
//   fake.fail("script", { status: 500, errors: [{ code: 10021 }] });
//   ... assert.deepEqual(fake.violations, []); await fake.close();
//
// fake.calls: { listener, step, method, path, headers, body (parsed), rawBody, status, injected }
// for every call, the published sites' included (step "health" or "site"). fake.violations:
// { call, step, kind, message }. fake.account: the account, changed by successful calls only.
// fake.siteAddress(worker) is the address the bridge forms; fake.siteOrigin(worker) adds the
// port unless the sites listen on 443; fake.lookup resolves site names for Node clients. With
// { sitePort: 443, hostsFile: true } under `unshare -n -m`, the system's resolver finds the sites.
import { execFileSync } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import dns from "node:dns";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import tls from "node:tls";
import { Miniflare } from "miniflare";
import { compatibilityDate as localCompatibilityDate } from "../../tools/local-relay.mjs";
import { typicalAnswer } from "../relay/support/fake-turn.mjs";

export const ACCOUNT_ID = "0123456789abcdef0123456789abcdef";
export const API_TOKEN = "cf-api-token-for-tests-0001";
export const SUBDOMAIN = "tester";
export const TURN_KEY_ID = "turn-key-for-tests";
export const TURN_TOKEN = "turn-api-token-for-tests";
export const SITE_VERSION = "1.3-rc8";
export const MAX_ENVELOPE_BYTES = 2 * 1024 * 1024;
// Cloudflare's static hosting takes no single file above 25 MiB.
export const MAX_ASSET_BYTES = 25 * 1024 * 1024;
// Cloudflare documents the limit but not the code it refuses a larger file with (its own tools
// refuse such a file before asking); this one is the fake's own.
export const ASSET_TOO_LARGE_CODE = 10413;

/** The site paths of a complete bundle, as the bridge must list them in its manifest. */
export const SITE_PATHS = [
  "index.html", "i18n.js", "desktop-input.js", "brand-theme.css", "style.css", "settings-ui.css",
  "settings-ui.js", "viewer.js", "media.js", "portal.js", "logo.svg", "developer-logo.jpg",
  "share-ui.js", "host.js", "host.css", "qr-scan.js", "qr-decoder.js", "qr-decoder.LICENSE.txt",
  ".well-known/assetlinks.json",
].map((name) => "/" + name).concat(["/downloads/Oxa-bridge.zip", "/downloads/Oxa.apk", "/downloads.json"]);

/** Step names of one deployment, in their order; `fail` and the records use them. */
export const STEPS = ["subdomain", "service", "turn", "upload-session", "upload", "script", "enable", "health"];

const TYPES = {
  html: "text/html; charset=utf-8",
  js: "text/javascript; charset=utf-8",
  css: "text/css; charset=utf-8",
  json: "application/json",
  svg: "image/svg+xml",
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  apk: "application/vnd.android.package-archive",
};
const ASSETS_CONFIG = { html_handling: "auto-trailing-slash", not_found_handling: "none", run_worker_first: true };
const ENABLE_BODY = '{"enabled":true,"previews_enabled":false}';
const TURN_BODY = '{"ttl":60}';
const MAX_REQUEST_BYTES = 128 * 1024 * 1024;

/** The extension of a name's last path segment (after its last "."), without the dot. */
export function extensionOf(name) {
  const segment = name.slice(name.lastIndexOf("/") + 1);
  const dot = segment.lastIndexOf(".");
  return dot < 0 ? "" : segment.slice(dot + 1);
}

export function contentTypeFor(name) {
  return TYPES[extensionOf(name)] ?? "application/octet-stream";
}

/** The manifest hash: SHA-256 over Base64(data) followed by the extension, first 32 hex digits. */
export function assetHash(name, data) {
  return createHash("sha256").update(Buffer.from(data).toString("base64") + extensionOf(name)).digest("hex").slice(0, 32);
}

/** Compact JSON with object members sorted at every level. */
export function canonicalJSON(value) {
  if (Array.isArray(value)) return "[" + value.map(canonicalJSON).join(",") + "]";
  if (value && typeof value === "object") {
    return "{" + Object.keys(value).sort().map((key) => JSON.stringify(key) + ":" + canonicalJSON(value[key])).join(",") + "}";
  }
  return JSON.stringify(value);
}

/** The script metadata that a correct bridge sends. */
export function expectedMetadata({ jwt, serverKey, turn = null, newWorker }) {
  const bindings = [
    { class_name: "CorvaneHub", name: "HUB", type: "durable_object_namespace" },
    { name: "ASSETS", type: "assets" },
    { name: "SERVER_KEY", text: serverKey, type: "secret_text" },
  ];
  if (turn) {
    bindings.push({ name: "TURN_KEY_ID", text: turn.keyId, type: "secret_text" });
    bindings.push({ name: "TURN_KEY_API_TOKEN", text: turn.token, type: "secret_text" });
  }
  const metadata = {
    assets: { config: ASSETS_CONFIG, jwt },
    bindings,
    compatibility_date: "2026-11-03",
    keep_bindings: ["secret_text"],
    main_module: "worker.mjs",
    observability: { enabled: false },
  };
  if (newWorker) metadata.migrations = { new_tag: "v1", steps: [{ new_sqlite_classes: ["CorvaneHub"] }] };
  return canonicalJSON(metadata);
}

/** Splits a multipart/form-data body; throws with the reason when it is malformed. */
export function parseMultipart(body, contentType) {
  const match = /^multipart\/form-data;\s*boundary=(?:"([^"]+)"|([^\s;]+))$/i.exec(contentType ?? "");
  if (!match) throw new Error(`not multipart/form-data with a boundary: ${contentType}`);
  const boundary = match[1] ?? match[2];
  const delimiter = Buffer.from("--" + boundary);
  const separator = Buffer.from("\r\n--" + boundary);
  if (!body.subarray(0, delimiter.length).equals(delimiter)) throw new Error("the body does not start with the boundary");
  const parts = [];
  let at = delimiter.length;
  for (;;) {
    const after = body.subarray(at, at + 2).toString("latin1");
    if (after === "--") break;
    if (after !== "\r\n") throw new Error("a boundary is not followed by a line break");
    const headerEnd = body.indexOf("\r\n\r\n", at + 2);
    if (headerEnd < 0) throw new Error("a part's headers do not end");
    const headers = {};
    for (const line of body.subarray(at + 2, headerEnd).toString("utf8").split("\r\n")) {
      const colon = line.indexOf(":");
      if (colon < 0) throw new Error(`a malformed part header: ${line}`);
      headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
    }
    const end = body.indexOf(separator, headerEnd + 4);
    if (end < 0) throw new Error("a part is not closed by the boundary");
    const disposition = headers["content-disposition"] ?? "";
    parts.push({
      disposition,
      name: /\bname="([^"]*)"/.exec(disposition)?.[1] ?? null,
      filename: /\bfilename="([^"]*)"/.exec(disposition)?.[1] ?? null,
      contentType: headers["content-type"] ?? null,
      headers,
      data: body.subarray(headerEnd + 4, end),
    });
    at = end + separator.length;
  }
  return parts;
}

function openssl(args, cwd) {
  execFileSync("openssl", args, { cwd, stdio: ["ignore", "ignore", "pipe"] });
}

/** A throwaway CA and one server certificate for loopback and every site under the subdomain. */
function issueCertificates(folder, siteDomain) {
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"];
  openssl(["req", "-x509", ...ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "30",
    "-subj", "/CN=Oxae-bridge fake Cloudflare CA",
    "-addext", "basicConstraints=critical,CA:TRUE,pathlen:0",
    "-addext", "keyUsage=critical,keyCertSign,cRLSign"], folder);
  openssl(["req", "-new", ...ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"], folder);
  fs.writeFileSync(path.join(folder, "server.ext"), [
    "basicConstraints=critical,CA:FALSE",
    "keyUsage=critical,digitalSignature",
    "extendedKeyUsage=serverAuth",
    `subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost,DNS:*.${siteDomain}`,
    "",
  ].join("\n"));
  openssl(["x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
    "-set_serial", "0x" + randomBytes(16).toString("hex"), "-days", "30",
    "-extfile", "server.ext", "-out", "server.pem"], folder);
  // Nothing may mint further certificates under this CA.
  fs.rmSync(path.join(folder, "ca.key"));
  return {
    caFile: path.join(folder, "ca.pem"),
    certFile: path.join(folder, "server.pem"),
    keyFile: path.join(folder, "server.key"),
  };
}

/** True when this process has a mount namespace of its own (unshare -m), so /etc/hosts can be replaced privately. */
export function inPrivateMountNamespace() {
  const own = fs.readlinkSync("/proc/self/ns/mnt");
  let pid = process.ppid;
  while (pid > 1) {
    let namespace = "";
    try {
      namespace = fs.readlinkSync(`/proc/${pid}/ns/mnt`);
    } catch {
      return false;
    }
    if (namespace !== own) return true;
    const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
    pid = Number(/^PPid:\s*(\d+)/m.exec(status)?.[1] ?? 0);
  }
  return false;
}

function envelope(result) {
  return { success: true, errors: [], messages: [], result };
}

function refusal(code, message) {
  return { success: false, errors: [{ code, message }], messages: [], result: null };
}

function readBody(request) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    request.on("data", (chunk) => {
      size += chunk.length;
      if (size > MAX_REQUEST_BYTES) request.destroy(new Error("request body too large"));
      else chunks.push(chunk);
    });
    request.on("end", () => resolve(Buffer.concat(chunks)));
    request.on("error", reject);
  });
}

function isCanonicalBase64(text) {
  return /^[A-Za-z0-9+/]*={0,2}$/.test(text) && text.length % 4 === 0 &&
    Buffer.from(text, "base64").toString("base64") === text;
}

/**
 * Starts the fake. Options (all optional):
 *   accountId, apiToken, subdomain (null: none chosen yet, so its lookup answers "not found"),
 *   workersDomain ("localhost"), turn ({ keyId, token }, or null
 *   for an account without a TURN key), workers ({ name: { migrationTag, namedHandlers, secrets } }
 *   for Workers that exist already), assets ([[sitePath, bytes], ...] the account holds already:
 *   their hashes are not asked for), bucketSize (hashes per upload batch, 10), checkSitePaths (the
 *   manifest must list exactly SITE_PATHS, true), sitePort (0; 443 inside a network namespace),
 *   hostsFile (bind-mount a hosts file naming the sites over /etc/hosts; only in a private mount
 *   namespace), siteBindings (extra Worker settings for the published sites; by default
 *   TURN_API_BASE points at this fake's plain-HTTP TURN endpoint).
 */
export async function startFakeCloudflare(options = {}) {
  const fake = new FakeCloudflare(options);
  try {
    await fake.start();
  } catch (error) {
    await fake.close().catch(() => {});
    throw error;
  }
  return fake;
}

class FakeCloudflare {
  constructor(options) {
    this.options = options;
    this.workersDomain = options.workersDomain ?? "localhost";
    this.account = {
      id: options.accountId ?? ACCOUNT_ID,
      apiToken: options.apiToken ?? API_TOKEN,
      // null or "": an account that has not chosen its workers.dev subdomain yet.
      subdomain: options.subdomain === undefined ? SUBDOMAIN : options.subdomain,
      turn: options.turn === undefined ? { keyId: TURN_KEY_ID, token: TURN_TOKEN } : options.turn,
      workers: new Map(),
      // hash → { data: Buffer, type }
      assets: new Map(),
    };
    for (const [name, worker] of Object.entries(options.workers ?? {})) {
      this.account.workers.set(name, {
        migrationTag: worker.migrationTag ?? "v1",
        namedHandlers: worker.namedHandlers ?? ["CorvaneHub"],
        secrets: { ...(worker.secrets ?? {}) },
        script: null,
        site: new Map(),
        enabled: false,
      });
    }
    for (const [sitePath, data] of options.assets ?? []) {
      this.account.assets.set(assetHash(sitePath, data), { data: Buffer.from(data), type: contentTypeFor(sitePath) });
    }
    this.bucketSize = options.bucketSize ?? 10;
    this.checkSitePaths = options.checkSitePaths ?? true;
    /** Every call to the API, the TURN API and the sites, in arrival order. */
    this.calls = [];
    /** Deviations from the protocol: { call (index into calls, or null), step, kind, message }. */
    this.violations = [];
    /** Problems of the fake's own (a site that would not start). */
    this.errors = [];
    this.failures = new Map();
    this.holds = new Map();
    this.releases = new Set();
    this.sequence = this.freshSequence();
    this.sites = new Map();
    this.sockets = new Set();
    this.stalled = new Set();
    this.servers = [];
    this.folder = fs.mkdtempSync(path.join(os.tmpdir(), "fake-cloudflare-"));
    this.hostsMounted = false;
  }

  get siteDomain() {
    return `${this.account.subdomain}.${this.workersDomain}`;
  }

  async start() {
    this.tls = issueCertificates(this.folder, this.siteDomain);
    this.ca = fs.readFileSync(this.tls.caFile);
    const credentials = { key: fs.readFileSync(this.tls.keyFile), cert: fs.readFileSync(this.tls.certFile) };
    const api = https.createServer(credentials, (request, response) => this.onApi(request, response, "api"));
    const turn = http.createServer((request, response) => this.onApi(request, response, "site-turn"));
    const front = https.createServer(credentials, (request, response) => this.onSite(request, response));
    front.on("upgrade", (request, socket, head) => this.onSiteUpgrade(request, socket, head));
    for (const server of [api, turn, front]) {
      server.on("connection", (socket) => this.track(socket));
      server.on("secureConnection", (socket) => this.track(socket));
      this.servers.push(server);
    }
    const listen = (server, port) => new Promise((resolve, reject) => {
      server.once("error", reject);
      server.listen(port, "127.0.0.1", () => resolve(server.address().port));
    });
    const apiPort = await listen(api, 0);
    const turnPort = await listen(turn, 0);
    this.sitePort = await listen(front, this.options.sitePort ?? 0);
    this.apiBase = `https://127.0.0.1:${apiPort}/client/v4`;
    this.turnApiBase = `https://127.0.0.1:${apiPort}/v1`;
    this.siteTurnApiBase = `http://127.0.0.1:${turnPort}/v1`;
    this.caFile = this.tls.caFile;
    this.env = {
      CLOUDFLARE_API_BASE: this.apiBase,
      CLOUDFLARE_TURN_API_BASE: this.turnApiBase,
      CLOUDFLARE_WORKERS_DOMAIN: this.workersDomain,
      OXAE_CA_FILE: this.caFile,
    };
    if (this.options.hostsFile) this.mountHosts();
  }

  track(socket) {
    if (this.sockets.has(socket)) return;
    this.sockets.add(socket);
    socket.on("close", () => this.sockets.delete(socket));
  }

  /** The site address as the bridge forms it: no port, no trailing slash. */
  siteAddress(worker) {
    return `https://${worker}.${this.siteDomain}`;
  }

  /** Where a client on this machine reaches the site: the address, with the port unless it is 443. */
  siteOrigin(worker) {
    return this.sitePort === 443 ? this.siteAddress(worker) : `${this.siteAddress(worker)}:${this.sitePort}`;
  }

  /** A `lookup` for Node's http(s) clients that sends every site name to 127.0.0.1. */
  get lookup() {
    return (hostname, options, callback) => {
      if (typeof options === "function") [callback, options] = [options, {}];
      if (!hostname.endsWith("." + this.siteDomain)) return dns.lookup(hostname, options, callback);
      if (options?.all) return callback(null, [{ address: "127.0.0.1", family: 4 }]);
      return callback(null, "127.0.0.1", 4);
    };
  }

  /** Makes the next `times` calls of a step answer with the given failure instead. */
  fail(step, failure, { times = 1 } = {}) {
    const name = typeof step === "number" ? STEPS[step - 1] : step;
    if (!STEPS.includes(name)) throw new Error(`no such step: ${step}`);
    const queue = this.failures.get(name) ?? [];
    for (let i = 0; i < times; i += 1) queue.push(failure);
    this.failures.set(name, queue);
  }

  clearFailures() {
    this.failures.clear();
    this.holds.clear();
  }

  /**
   * Holds the next call of a step before it is answered, so a test can look at the caller while
   * it waits. Returns { reached (resolves when the call arrives), release() }; the held call is
   * then answered as usual. Held calls are let go when the fake closes.
   */
  hold(step) {
    if (!STEPS.includes(step)) throw new Error(`no such step: ${step}`);
    let arrived;
    let release;
    const held = {
      reached: new Promise((resolve) => { arrived = resolve; }),
      released: new Promise((resolve) => { release = resolve; }),
    };
    held.arrive = arrived;
    held.release = release;
    const queue = this.holds.get(step) ?? [];
    queue.push(held);
    this.holds.set(step, queue);
    return { reached: held.reached, release };
  }

  async heldBack(step) {
    const held = this.holds.get(step)?.shift();
    if (!held) return;
    held.arrive();
    this.releases.add(held.release);
    await held.released;
    this.releases.delete(held.release);
  }

  /** The recorded calls of one step. */
  callsOf(step) {
    return this.calls.filter((call) => call.step === step);
  }

  /** Resolves once the published site of a Worker runs (rejects if it could not start). */
  siteReady(worker) {
    const site = this.sites.get(worker);
    if (!site) return Promise.reject(new Error(`no site is published for ${worker}`));
    return site.ready.then(() => undefined);
  }

  freshSequence() {
    return { last: null, worker: null, workerIsNew: null, turn: null, session: null };
  }

  violation(call, kind, message) {
    this.violations.push({ call: call ? this.calls.indexOf(call) : null, step: call?.step ?? null, kind, message });
  }

  // ---- API ----

  async onApi(request, response, listener) {
    const body = await readBody(request).catch(() => null);
    if (body === null) return;
    const url = new URL(request.url, "https://fake");
    const call = {
      listener,
      step: null,
      method: request.method,
      path: url.pathname + url.search,
      headers: request.headers,
      rawBody: body,
      body: null,
      status: null,
      injected: null,
    };
    this.calls.push(call);
    const route = this.route(url, request.method);
    if (listener === "site-turn") {
      // The published relay asking for ICE servers: not part of a deployment.
      call.step = "site-turn";
      if (route?.step !== "turn") return this.answer(call, response, 404, { error: "not found" });
      return this.answer(call, response, ...this.turnAnswer(call, route, false));
    }
    if (!route) {
      this.violation(call, "unknown", `${request.method} ${call.path} is not a call of the deployment`);
      this.sequence = this.freshSequence();
      return this.answer(call, response, 404, refusal(7003, "Could not route to " + url.pathname));
    }
    call.step = route.step;
    this.checkOrder(call, route);
    await this.heldBack(route.step);
    // A caller that gave up while held changes nothing.
    if (response.destroyed || request.socket.destroyed) {
      call.status = "abandoned";
      this.sequence = this.freshSequence();
      return undefined;
    }
    let answer;
    try {
      answer = this[route.handler](call, route, request);
    } catch (error) {
      this.violation(call, "fake", `the fake failed: ${error.stack}`);
      answer = [500, refusal(10013, "internal error")];
    }
    const injected = this.failures.get(route.step)?.shift();
    if (injected) {
      call.injected = injected;
      this.sequence = this.freshSequence();
      return this.sendFailure(call, response, injected);
    }
    // A failed call leaves the account as it was.
    answer.commit?.();
    if (answer.refused) this.sequence = this.freshSequence();
    else this.sequence.last = route.step;
    return this.answer(call, response, answer[0], answer[1]);
  }

  route(url, method) {
    const turn = /^\/v1\/turn\/keys\/([^/]+)\/credentials\/generate-ice-servers$/.exec(url.pathname);
    if (turn) return method === "POST" ? { step: "turn", handler: "onTurn", keyId: decodeURIComponent(turn[1]) } : null;
    const match = /^\/client\/v4\/accounts\/([^/]+)\/workers\/(.+)$/.exec(url.pathname);
    if (!match) return null;
    const [, accountId, rest] = match;
    const table = [
      [/^subdomain$/, "GET", "subdomain", "onSubdomain"],
      [/^services\/([^/]+)$/, "GET", "service", "onService"],
      [/^scripts\/([^/]+)\/assets-upload-session$/, "POST", "upload-session", "onUploadSession"],
      [/^assets\/upload$/, "POST", "upload", "onUpload"],
      [/^scripts\/([^/]+)$/, "PUT", "script", "onScript"],
      [/^scripts\/([^/]+)\/subdomain$/, "POST", "enable", "onEnable"],
    ];
    for (const [pattern, expectedMethod, step, handler] of table) {
      const found = pattern.exec(rest);
      if (found && method === expectedMethod) {
        return { step, handler, accountId, worker: found[1] ? decodeURIComponent(found[1]) : null, query: url.search };
      }
    }
    return null;
  }

  checkOrder(call, route) {
    const sequence = this.sequence;
    if (route.step === "subdomain") {
      this.sequence = this.freshSequence();
      return;
    }
    const session = sequence.session;
    const allowed = {
      service: ["subdomain"],
      turn: ["service"],
      "upload-session": ["service", "turn"],
      upload: session && session.next < session.buckets.length ? ["upload-session", "upload"] : [],
      script: session && session.next === session.buckets.length ? ["upload-session", "upload"] : [],
      enable: ["script"],
    }[route.step];
    if (!allowed.includes(sequence.last)) {
      this.violation(call, "order", `${route.step} came after ${sequence.last ?? "nothing"}`);
    }
    if (route.worker && sequence.worker && route.worker !== sequence.worker) {
      this.violation(call, "order", `${route.step} names Worker ${route.worker}, the deployment is for ${sequence.worker}`);
    }
  }

  checkAccount(call, route) {
    if (route.accountId !== this.account.id) {
      this.violation(call, "account", `account ${route.accountId} is not ${this.account.id}`);
      return false;
    }
    return true;
  }

  checkBearer(call, expected) {
    const header = call.headers.authorization;
    if (header === `Bearer ${expected}`) return true;
    this.violation(call, "auth", header === undefined ? "no Authorization header" : `wrong bearer: ${header}`);
    return false;
  }

  checkContentType(call, expected) {
    const type = call.headers["content-type"];
    if (type !== expected) this.violation(call, "content-type", `Content-Type ${type ?? "(none)"}, expected ${expected}`);
  }

  /** Common checks of a JSON call to the account; returns a refusal answer or null. */
  checkJsonCall(call, route, { bodyless }) {
    const accountOk = this.checkAccount(call, route);
    const authOk = this.checkBearer(call, this.account.apiToken);
    this.checkContentType(call, "application/json");
    if (bodyless && call.rawBody.length) this.violation(call, "body", "a GET with a body");
    if (!bodyless) {
      try {
        call.body = JSON.parse(call.rawBody.toString("utf8"));
      } catch {
        this.violation(call, "body", "the body is not JSON");
      }
    }
    if (!accountOk) return refused(404, refusal(7003, "Could not route to account"));
    if (!authOk) return refused(400, refusal(10000, "Authentication error"));
    return null;
  }

  onSubdomain(call, route) {
    const refusedAnswer = this.checkJsonCall(call, route, { bodyless: true });
    if (refusedAnswer) return refusedAnswer;
    // Without a subdomain the API answers "not found", not an empty subdomain.
    if (!this.account.subdomain) return refused(404, refusal(10007, "workers.api.error.not_found"));
    return [200, envelope({ subdomain: this.account.subdomain })];
  }

  onService(call, route) {
    const refusedAnswer = this.checkJsonCall(call, route, { bodyless: true });
    if (refusedAnswer) return refusedAnswer;
    this.sequence.worker = route.worker;
    const worker = this.account.workers.get(route.worker);
    this.sequence.workerIsNew = !worker;
    // An unknown Worker is an expected answer, not the end of the deployment.
    if (!worker) return [404, refusal(10090, "This Worker does not exist on your account.")];
    return [200, envelope({
      id: route.worker,
      default_environment: {
        environment: "production",
        script: {
          id: route.worker,
          migration_tag: worker.migrationTag,
          named_handlers: worker.namedHandlers.map((name) => ({ name, handlers: ["class"] })),
        },
      },
    })];
  }

  onTurn(call, route) {
    return this.turnAnswer(call, route, true);
  }

  turnAnswer(call, route, deployment) {
    const turn = this.account.turn;
    // The published relay asks for credentials of its own lifetime; only the bridge's check is fixed.
    if (deployment && call.rawBody.toString("utf8") !== TURN_BODY) {
      this.violation(call, "body", `the TURN body is ${JSON.stringify(call.rawBody.toString("utf8"))}, expected ${TURN_BODY}`);
    }
    try {
      call.body = JSON.parse(call.rawBody.toString("utf8"));
    } catch {
      // Recorded above.
    }
    this.checkContentType(call, "application/json");
    const header = call.headers.authorization;
    if (deployment && header === `Bearer ${this.account.apiToken}`) {
      this.violation(call, "auth", "the Cloudflare API token was sent to the TURN API");
    }
    if (!turn || route.keyId !== turn.keyId || header !== `Bearer ${turn.token}`) {
      // A refused key is the user's input, not a fault of the caller.
      return refused(401, { error: "unauthorized" });
    }
    if (deployment) this.sequence.turn = { keyId: route.keyId, token: turn.token };
    return [201, typicalAnswer(this.calls.length).body];
  }

  onUploadSession(call, route) {
    const refusedAnswer = this.checkJsonCall(call, route, { bodyless: false });
    if (refusedAnswer) return refusedAnswer;
    if (this.sequence.workerIsNew && !this.sequence.turn) {
      this.violation(call, "order", "a new Worker's files are uploaded without a TURN check");
    }
    const manifest = call.body?.manifest;
    const entries = manifest && typeof manifest === "object" && !Array.isArray(manifest) ? Object.entries(manifest) : [];
    if (!entries.length) this.violation(call, "body", "the body has no manifest");
    if (call.body && Object.keys(call.body).join() !== "manifest") this.violation(call, "body", "the body has members besides manifest");
    const byHash = new Map();
    for (const [sitePath, entry] of entries) {
      const valid = sitePath.startsWith("/") && entry && typeof entry === "object" &&
        Object.keys(entry).sort().join() === "hash,size" && /^[0-9a-f]{32}$/.test(entry.hash) &&
        Number.isSafeInteger(entry.size) && entry.size >= 0;
      if (!valid) {
        this.violation(call, "body", `manifest entry ${sitePath}: ${JSON.stringify(entry)}`);
        continue;
      }
      const known = byHash.get(entry.hash);
      if (known && extensionOf(known.path) !== extensionOf(sitePath)) {
        this.violation(call, "body", `${sitePath} and ${known.path} share a hash across extensions`);
      }
      if (!known) byHash.set(entry.hash, { path: sitePath, size: entry.size });
    }
    const tooLarge = entries.filter(([, entry]) => Number.isSafeInteger(entry?.size) && entry.size > MAX_ASSET_BYTES);
    if (tooLarge.length) {
      return refused(413, refusal(ASSET_TOO_LARGE_CODE,
        `Asset too large: ${tooLarge.map(([sitePath]) => sitePath).join(", ")} (at most ${MAX_ASSET_BYTES} bytes per file)`));
    }
    if (this.checkSitePaths) {
      const listed = entries.map(([sitePath]) => sitePath).sort();
      const expected = [...SITE_PATHS].sort();
      if (listed.join("\n") !== expected.join("\n")) {
        this.violation(call, "body", `the manifest lists ${listed.join(", ")}; expected ${expected.join(", ")}`);
      }
    }
    const needed = [...byHash.keys()].filter((hash) => !this.account.assets.has(hash));
    const buckets = [];
    for (let i = 0; i < needed.length; i += this.bucketSize) buckets.push(needed.slice(i, i + this.bucketSize));
    const jwt = "session-" + randomBytes(12).toString("hex");
    this.sequence.session = {
      worker: route.worker,
      jwt,
      byHash,
      site: new Map(entries.filter(([, entry]) => entry?.hash).map(([sitePath, entry]) => [sitePath, entry.hash])),
      buckets,
      next: 0,
      completion: buckets.length ? "complete-" + randomBytes(12).toString("hex") : jwt,
    };
    if (!this.sequence.worker) this.sequence.worker = route.worker;
    return [200, envelope({ jwt, buckets })];
  }

  onUpload(call, route) {
    const session = this.sequence.session;
    const accountOk = this.checkAccount(call, route);
    if (route.query !== "?base64=true") this.violation(call, "query", `query ${route.query}, expected ?base64=true`);
    const authOk = session ? this.checkBearer(call, session.jwt) : false;
    if (!session) this.violation(call, "order", "an upload without a session");
    let parts = [];
    try {
      parts = parseMultipart(call.rawBody, call.headers["content-type"]);
    } catch (error) {
      this.violation(call, "body", error.message);
    }
    call.body = parts.map(({ name, filename, contentType, data }) => ({ name, filename, contentType, size: data.length }));
    if (!accountOk) return refused(404, refusal(7003, "Could not route to account"));
    if (!authOk) return refused(401, refusal(10000, "Authentication error"));
    const expected = session.buckets[session.next] ?? [];
    const names = parts.map((part) => part.name);
    if (names.join() !== expected.join()) {
      this.violation(call, "body", `the batch holds ${names.join(", ")}; expected ${expected.join(", ")}`);
    }
    const received = [];
    for (const part of parts) {
      const listed = session.byHash.get(part.name);
      if (part.disposition !== `form-data; name="${part.name}"; filename="${part.name}"`) {
        this.violation(call, "body", `part disposition ${part.disposition}`);
      }
      if (!listed) {
        this.violation(call, "body", `part ${part.name} is not in the manifest`);
        continue;
      }
      const type = contentTypeFor(listed.path);
      if (part.contentType !== type) this.violation(call, "body", `part ${part.name} (${listed.path}) typed ${part.contentType}, expected ${type}`);
      const text = part.data.toString("latin1");
      if (!isCanonicalBase64(text)) {
        this.violation(call, "body", `part ${part.name} is not standard Base64`);
        continue;
      }
      const data = Buffer.from(text, "base64");
      if (data.length > MAX_ASSET_BYTES) {
        return refused(413, refusal(ASSET_TOO_LARGE_CODE, `Asset too large: ${listed.path} (at most ${MAX_ASSET_BYTES} bytes per file)`));
      }
      if (assetHash(listed.path, data) !== part.name) this.violation(call, "body", `part ${part.name} does not hash to its name`);
      if (data.length !== listed.size) this.violation(call, "body", `part ${part.name} has ${data.length} bytes, the manifest says ${listed.size}`);
      received.push([part.name, { data, type }]);
    }
    const next = session.next + 1;
    const answer = next < session.buckets.length ? [202, envelope({})] : [201, envelope({ jwt: session.completion })];
    answer.commit = () => {
      for (const [hash, asset] of received) this.account.assets.set(hash, asset);
      session.next = next;
    };
    return answer;
  }

  onScript(call, route) {
    const accountOk = this.checkAccount(call, route);
    const authOk = this.checkBearer(call, this.account.apiToken);
    let parts = [];
    try {
      parts = parseMultipart(call.rawBody, call.headers["content-type"]);
    } catch (error) {
      this.violation(call, "body", error.message);
    }
    call.body = parts.map(({ name, filename, contentType, data }) => ({
      name, filename, contentType, size: data.length, text: name === "metadata" ? data.toString("utf8") : undefined,
    }));
    if (!accountOk) return refused(404, refusal(7003, "Could not route to account"));
    if (!authOk) return refused(400, refusal(10000, "Authentication error"));
    const [metadataPart, scriptPart] = parts;
    if (parts.length !== 2) this.violation(call, "body", `${parts.length} parts, expected metadata and worker.mjs`);
    if (metadataPart && (metadataPart.disposition !== 'form-data; name="metadata"' || metadataPart.contentType !== "application/json")) {
      this.violation(call, "body", `the first part is ${metadataPart.disposition} (${metadataPart.contentType}), expected metadata as application/json without a file name`);
    }
    if (scriptPart && (scriptPart.disposition !== 'form-data; name="worker.mjs"; filename="worker.mjs"' ||
        scriptPart.contentType !== "application/javascript+module")) {
      this.violation(call, "body", `the second part is ${scriptPart.disposition} (${scriptPart.contentType}), expected worker.mjs as application/javascript+module`);
    }
    let metadata = null;
    try {
      metadata = JSON.parse(metadataPart?.data.toString("utf8"));
    } catch {
      this.violation(call, "metadata", "the metadata is not JSON");
    }
    if (metadata) this.checkMetadata(call, route, metadataPart.data.toString("utf8"), metadata);
    if (!scriptPart?.data.length) this.violation(call, "body", "no Worker script");
    const answer = [200, envelope({ id: route.worker, etag: randomBytes(8).toString("hex") })];
    answer.commit = () => {
      if (metadata && scriptPart) this.storeWorker(route.worker, metadata, scriptPart.data);
    };
    return answer;
  }

  checkMetadata(call, route, text, metadata) {
    const sequence = this.sequence;
    const bindings = Array.isArray(metadata.bindings) ? metadata.bindings : [];
    const serverKey = bindings.find((binding) => binding?.name === "SERVER_KEY")?.text;
    if (typeof serverKey !== "string" || serverKey.length < 32 || serverKey.length > 200) {
      this.violation(call, "metadata", "SERVER_KEY is missing or not 32–200 characters");
    }
    const newWorker = sequence.workerIsNew ?? !this.account.workers.has(route.worker);
    const expected = expectedMetadata({
      jwt: sequence.session?.completion ?? null,
      serverKey: typeof serverKey === "string" ? serverKey : "",
      turn: sequence.turn,
      newWorker,
    });
    if (text === expected) return;
    const hints = [];
    if (!newWorker && "migrations" in metadata) hints.push("migrations sent for an existing Worker");
    if (newWorker && !("migrations" in metadata)) hints.push("no migrations for a new Worker");
    if (canonicalJSON(metadata) !== text) hints.push("not compact JSON with sorted members");
    if (metadata.assets?.jwt !== sequence.session?.completion) hints.push("assets.jwt is not the upload's completion token");
    const at = [...expected].findIndex((character, index) => text[index] !== character);
    const where = at < 0 ? expected.length : at;
    hints.push(`first difference at byte ${where}: got ${JSON.stringify(text.slice(where, where + 60))}, expected ${JSON.stringify(expected.slice(where, where + 60))}`);
    this.violation(call, "metadata", hints.join("; "));
  }

  storeWorker(name, metadata, script) {
    const existing = this.account.workers.get(name);
    const bindings = Array.isArray(metadata.bindings) ? metadata.bindings : [];
    const secrets = {};
    if (existing && Array.isArray(metadata.keep_bindings) && metadata.keep_bindings.includes("secret_text")) {
      Object.assign(secrets, existing.secrets);
    }
    for (const binding of bindings) {
      if (binding?.type === "secret_text" && typeof binding.name === "string") secrets[binding.name] = String(binding.text);
    }
    const classes = bindings.filter((binding) => binding?.type === "durable_object_namespace").map((binding) => binding.class_name);
    this.account.workers.set(name, {
      migrationTag: metadata.migrations?.new_tag ?? existing?.migrationTag ?? null,
      namedHandlers: classes,
      secrets,
      script: Buffer.from(script),
      bindings,
      assetsConfig: metadata.assets?.config ?? {},
      site: this.sequence.session?.site ?? existing?.site ?? new Map(),
      enabled: existing?.enabled ?? false,
    });
  }

  onEnable(call, route) {
    const refusedAnswer = this.checkJsonCall(call, route, { bodyless: false });
    if (refusedAnswer) return refusedAnswer;
    if (call.rawBody.toString("utf8") !== ENABLE_BODY) {
      this.violation(call, "body", `the body is ${call.rawBody.toString("utf8")}, expected ${ENABLE_BODY}`);
    }
    const worker = this.account.workers.get(route.worker);
    if (!worker?.script) return refused(404, refusal(10007, "This Worker does not exist on your account."));
    const answer = [200, envelope({ enabled: true, previews_enabled: false })];
    answer.commit = () => {
      worker.enabled = true;
      if (this.sequence.last === "script") this.publish(route.worker);
    };
    return answer;
  }

  answer(call, response, status, body) {
    call.status = status;
    const text = typeof body === "string" ? body : JSON.stringify(body);
    response.writeHead(status, { "Content-Type": "application/json" });
    response.end(text);
  }

  sendFailure(call, response, failure) {
    if (failure.stall) {
      call.status = "stalled";
      this.stalled.add(response);
      return;
    }
    let status = failure.status;
    let headers = { "Content-Type": "application/json" };
    let body;
    if (failure.redirect) {
      status ??= 302;
      headers = { Location: failure.redirect, "Content-Type": failure.body === undefined ? "text/html" : "application/json" };
      body = failure.body ?? "<html><body>Moved</body></html>";
    } else if (failure.html) {
      status ??= 404;
      headers = { "Content-Type": "text/html; charset=utf-8" };
      body = "<!DOCTYPE html><html><head><title>404 Not Found</title></head><body><h1>Not Found</h1></body></html>";
    } else if (failure.oversized) {
      status ??= 200;
      body = '{"success":true,"errors":[],"messages":[],"result":{"padding":"' + "x".repeat(MAX_ENVELOPE_BYTES + 1024) + '"}}';
    } else if (failure.successFalse) {
      status ??= 200;
      body = { success: false, errors: failure.errors ?? [], messages: [], result: null };
    } else if (failure.answer) {
      status = failure.answer.status;
      headers = failure.answer.headers ?? headers;
      body = failure.answer.body;
    } else {
      if (status === undefined) throw new Error("a failure needs a status or a kind");
      body = { success: false, errors: failure.errors ?? [], messages: [], result: null };
    }
    call.status = status;
    response.writeHead(status, headers);
    response.end(typeof body === "string" || Buffer.isBuffer(body) ? body : JSON.stringify(body));
  }

  // ---- Published sites ----

  publish(name) {
    const worker = this.account.workers.get(name);
    const previous = this.sites.get(name);
    const site = { worker: name, mf: null, url: null };
    site.ready = (async () => {
      if (previous) await previous.ready.catch(() => {}).then(() => previous.mf?.dispose());
      site.mf = await this.startSite(name, worker);
      site.url = (await site.mf.ready).href.replace(/\/$/, "");
      return site;
    })();
    site.ready.catch((error) => this.errors.push(`site ${name}: ${error.message}`));
    this.sites.set(name, site);
    this.writeHosts();
  }

  async startSite(name, worker) {
    const folder = fs.mkdtempSync(path.join(this.folder, `site-${name}-`));
    const assets = path.join(folder, "assets");
    fs.mkdirSync(assets);
    for (const [sitePath, hash] of worker.site) {
      const stored = this.account.assets.get(hash);
      if (!stored) {
        this.errors.push(`site ${name}: no uploaded file for ${sitePath}`);
        continue;
      }
      const file = path.join(assets, ...sitePath.split("/").filter(Boolean));
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, stored.data);
    }
    fs.writeFileSync(path.join(folder, "worker.mjs"), worker.script);
    const bindings = { TURN_API_BASE: this.siteTurnApiBase, ...(this.options.siteBindings ?? {}), ...worker.secrets };
    const hub = worker.bindings.find((binding) => binding?.type === "durable_object_namespace");
    const assetsBinding = worker.bindings.find((binding) => binding?.type === "assets");
    const config = worker.assetsConfig;
    const mf = new Miniflare({
      name,
      modules: true,
      scriptPath: path.join(folder, "worker.mjs"),
      modulesRoot: folder,
      compatibilityDate: localCompatibilityDate,
      bindings,
      durableObjects: hub ? { [hub.name]: { className: hub.class_name, useSQLite: true } } : {},
      assets: assetsBinding ? {
        directory: assets,
        binding: assetsBinding.name,
        routerConfig: { invoke_user_worker_ahead_of_assets: config.run_worker_first === true, has_user_worker: true },
        assetConfig: { html_handling: config.html_handling, not_found_handling: config.not_found_handling },
      } : undefined,
      host: "127.0.0.1",
      port: 0,
      https: true,
      httpsKey: fs.readFileSync(this.tls.keyFile, "utf8"),
      httpsCert: fs.readFileSync(this.tls.certFile, "utf8"),
    });
    try {
      await mf.ready;
    } catch (error) {
      await mf.dispose().catch(() => {});
      throw error;
    }
    return mf;
  }

  siteFor(hostHeader) {
    const host = (hostHeader ?? "").replace(/:\d+$/, "").toLowerCase();
    const suffix = "." + this.siteDomain;
    if (!host.endsWith(suffix)) return null;
    return this.sites.get(host.slice(0, -suffix.length)) ?? null;
  }

  async onSite(request, response) {
    const url = new URL(request.url, "https://site");
    const call = {
      listener: "site",
      step: url.pathname === "/health" ? "health" : "site",
      method: request.method,
      path: url.pathname + url.search,
      headers: request.headers,
      rawBody: null,
      body: null,
      status: null,
      injected: null,
    };
    this.calls.push(call);
    if (call.step === "health") {
      await this.heldBack("health");
      if (request.headers.authorization !== undefined) this.violation(call, "auth", "the site test sent an Authorization header");
      if (request.method !== "GET") this.violation(call, "method", `${request.method} /health, expected GET`);
      const injected = this.failures.get("health")?.shift();
      if (injected) {
        call.injected = injected;
        request.resume();
        return this.sendFailure(call, response, injected);
      }
    }
    const site = this.siteFor(request.headers.host);
    if (!site) {
      call.status = 404;
      request.resume();
      response.writeHead(404, { "Content-Type": "text/plain" });
      return response.end("There is nothing here yet");
    }
    let origin;
    try {
      origin = new URL((await site.ready).url);
    } catch {
      call.status = 502;
      request.resume();
      response.writeHead(502, { "Content-Type": "text/plain" });
      return response.end("The site did not start");
    }
    const upstream = https.request({
      host: origin.hostname, port: origin.port, method: request.method, path: request.url,
      headers: request.headers, ca: this.ca, servername: "localhost",
    }, (answer) => {
      call.status = answer.statusCode;
      response.writeHead(answer.statusCode, answer.rawHeaders);
      answer.pipe(response);
    });
    upstream.on("error", () => {
      call.status = 502;
      if (!response.headersSent) response.writeHead(502);
      response.end();
    });
    request.pipe(upstream);
  }

  async onSiteUpgrade(request, socket, head) {
    this.calls.push({
      listener: "site", step: "site", method: request.method, path: request.url, headers: request.headers,
      rawBody: null, body: null, status: "upgrade", injected: null,
    });
    const site = this.siteFor(request.headers.host);
    let origin;
    try {
      origin = site && new URL((await site.ready).url);
    } catch {
      origin = null;
    }
    if (!origin) return socket.destroy();
    const upstream = tls.connect({ host: origin.hostname, port: Number(origin.port), ca: this.ca, servername: "localhost" }, () => {
      let lines = `${request.method} ${request.url} HTTP/1.1\r\n`;
      for (let i = 0; i < request.rawHeaders.length; i += 2) lines += `${request.rawHeaders[i]}: ${request.rawHeaders[i + 1]}\r\n`;
      upstream.write(lines + "\r\n");
      if (head.length) upstream.write(head);
      upstream.pipe(socket);
      socket.pipe(upstream);
    });
    this.track(upstream);
    upstream.on("error", () => socket.destroy());
    socket.on("error", () => upstream.destroy());
  }

  // ---- Names ----

  hostsText() {
    const names = new Set([...this.account.workers.keys(), ...this.sites.keys()].map((name) => `${name}.${this.siteDomain}`));
    return ["127.0.0.1 localhost", "::1 localhost", ...[...names].map((name) => `127.0.0.1 ${name}`), ""].join("\n");
  }

  mountHosts() {
    if (!inPrivateMountNamespace()) {
      throw new Error("hostsFile needs a mount namespace of its own (run under unshare -m)");
    }
    this.hostsPath = path.join(this.folder, "hosts");
    fs.writeFileSync(this.hostsPath, this.hostsText());
    execFileSync("mount", ["--bind", this.hostsPath, "/etc/hosts"], { stdio: ["ignore", "ignore", "pipe"] });
    this.hostsMounted = true;
  }

  /** Names a Worker in the private hosts file before it is published (a no-op without one). */
  addHostName(worker) {
    if (!this.account.workers.has(worker) && !this.sites.has(worker)) this.extraNames = [...(this.extraNames ?? []), worker];
    this.writeHosts();
  }

  writeHosts() {
    if (!this.hostsMounted) return;
    const extra = (this.extraNames ?? []).map((name) => `127.0.0.1 ${name}.${this.siteDomain}\n`).join("");
    // Written in place: the bind mount follows the file, not its name.
    fs.writeFileSync(this.hostsPath, this.hostsText() + extra);
  }

  async close() {
    for (const release of this.releases) release();
    for (const response of this.stalled) response.destroy();
    this.stalled.clear();
    for (const site of this.sites.values()) {
      await site.ready.catch(() => {});
      await site.mf?.dispose().catch(() => {});
    }
    for (const socket of this.sockets) socket.destroy();
    await Promise.all(this.servers.map((server) => new Promise((resolve) => server.close(() => resolve()))));
    if (this.hostsMounted) {
      execFileSync("umount", ["/etc/hosts"], { stdio: ["ignore", "ignore", "pipe"] });
      this.hostsMounted = false;
    }
    fs.rmSync(this.folder, { recursive: true, force: true });
  }
}

/** A refusal that ends the deployment (the caller stops there). */
function refused(status, body) {
  const answer = [status, body];
  answer.refused = true;
  return answer;
}
