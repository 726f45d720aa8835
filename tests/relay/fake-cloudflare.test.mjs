// The fake Cloudflare account that the bridge's website setup is tested against: a scripted
// client that deploys the way the bridge must passes cleanly and gets a working site; mistakes
// are recorded; every kind of injected failure answers as asked.
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import fs from "node:fs";
import https from "node:https";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { repositoryRoot } from "../../tools/local-relay.mjs";
import {
  ACCOUNT_ID, API_TOKEN, MAX_ENVELOPE_BYTES, SITE_PATHS, TURN_KEY_ID, TURN_TOKEN, startFakeCloudflare,
} from "../support/fake-cloudflare.mjs";

const WORKER_SCRIPT = fs.readFileSync(path.join(repositoryRoot, "setup", "worker.mjs"));
const SERVER_KEY = "ab".repeat(32);

function send(fake, { method = "GET", url, token, contentType, body, timeout = 15_000 }) {
  return new Promise((resolve, reject) => {
    const headers = {};
    if (token) headers.Authorization = `Bearer ${token}`;
    if (contentType) headers["Content-Type"] = contentType;
    const payload = body === undefined ? Buffer.alloc(0) : Buffer.from(body);
    headers["Content-Length"] = payload.length;
    const request = https.request(url, { method, headers, ca: fake.ca, lookup: fake.lookup, timeout }, (response) => {
      const chunks = [];
      response.on("data", (chunk) => chunks.push(chunk));
      response.on("end", () => {
        const text = Buffer.concat(chunks).toString("utf8");
        let json = null;
        try {
          json = JSON.parse(text);
        } catch {
          // Not every answer is JSON.
        }
        resolve({ status: response.statusCode, headers: response.headers, text, json });
      });
    });
    request.on("timeout", () => request.destroy(new Error("timed out")));
    request.on("error", reject);
    request.end(payload);
  });
}

function multipart(parts) {
  const boundary = "b" + randomBytes(12).toString("hex");
  const chunks = [];
  for (const { name, filename, type, data } of parts) {
    const disposition = filename ? `form-data; name="${name}"; filename="${filename}"` : `form-data; name="${name}"`;
    chunks.push(Buffer.from(`--${boundary}\r\nContent-Disposition: ${disposition}\r\nContent-Type: ${type}\r\n\r\n`));
    chunks.push(Buffer.from(data));
    chunks.push(Buffer.from("\r\n"));
  }
  chunks.push(Buffer.from(`--${boundary}--\r\n`));
  return { body: Buffer.concat(chunks), contentType: `multipart/form-data; boundary=${boundary}` };
}

const TYPES = {
  html: "text/html; charset=utf-8", js: "text/javascript; charset=utf-8", css: "text/css; charset=utf-8",
  json: "application/json", svg: "image/svg+xml", jpg: "image/jpeg", apk: "application/vnd.android.package-archive",
};

function extension(sitePath) {
  const last = sitePath.split("/").pop();
  return last.includes(".") ? last.slice(last.lastIndexOf(".") + 1) : "";
}

/** A small complete site; `changes` replaces some files. */
function siteFiles(changes = {}) {
  const files = new Map();
  for (const sitePath of SITE_PATHS) files.set(sitePath, Buffer.from(`content of ${sitePath}\n`));
  files.set("/index.html", Buffer.from("<!doctype html><title>Fake site</title>\n"));
  files.set("/qr-decoder.js", Buffer.from(`content of /qr-decoder.js\n`));
  for (const [sitePath, text] of Object.entries(changes)) files.set(sitePath, Buffer.from(text));
  return files;
}

function metadataText({ jwt, serverKey, turn, newWorker }) {
  let text = '{"assets":{"config":{"html_handling":"auto-trailing-slash","not_found_handling":"none",' +
    `"run_worker_first":true},"jwt":${JSON.stringify(jwt)}},` +
    '"bindings":[{"class_name":"CorvaneHub","name":"HUB","type":"durable_object_namespace"},' +
    `{"name":"ASSETS","type":"assets"},{"name":"SERVER_KEY","text":${JSON.stringify(serverKey)},"type":"secret_text"}`;
  if (turn) {
    text += `,{"name":"TURN_KEY_ID","text":${JSON.stringify(turn.keyId)},"type":"secret_text"}` +
      `,{"name":"TURN_KEY_API_TOKEN","text":${JSON.stringify(turn.token)},"type":"secret_text"}`;
  }
  text += '],"compatibility_date":"2026-11-03","keep_bindings":["secret_text"],"main_module":"worker.mjs"';
  if (newWorker) text += ',"migrations":{"new_tag":"v1","steps":[{"new_sqlite_classes":["CorvaneHub"]}]}';
  return text + ',"observability":{"enabled":false}}';
}

/**
 * Deploys the way the bridge must. `editMetadata` changes the metadata text before it is sent,
 * `forceNew` sends migrations whatever the lookup said. Returns what was learnt along the way.
 */
async function deploy(fake, { worker, turn = null, files = siteFiles(), editMetadata = (text) => text, forceNew = false }) {
  const account = `${fake.apiBase}/accounts/${ACCOUNT_ID}`;
  const json = (method, url, value) => send(fake, {
    method, url, token: API_TOKEN, contentType: "application/json", body: value === undefined ? undefined : JSON.stringify(value),
  });
  const subdomain = await json("GET", `${account}/workers/subdomain`);
  assert.equal(subdomain.status, 200, subdomain.text);
  const site = `https://${worker}.${subdomain.json.result.subdomain}.${fake.workersDomain}`;
  const service = await json("GET", `${account}/workers/services/${worker}`);
  const newWorker = service.status === 404 && service.json.errors[0].code === 10090;
  if (!newWorker) assert.equal(service.status, 200, service.text);
  if (turn) {
    const answer = await send(fake, {
      method: "POST", url: `${fake.turnApiBase}/turn/keys/${turn.keyId}/credentials/generate-ice-servers`,
      token: turn.token, contentType: "application/json", body: '{"ttl":60}',
    });
    assert.equal(answer.status, 201, answer.text);
    assert.ok(answer.json.iceServers.length > 0);
  }
  const assets = new Map();
  const manifest = {};
  for (const [sitePath, data] of files) {
    const base64 = data.toString("base64");
    const hash = createHash("sha256").update(base64 + extension(sitePath)).digest("hex").slice(0, 32);
    assets.set(hash, { base64, type: TYPES[extension(sitePath)] ?? "application/octet-stream" });
    manifest[sitePath] = { hash, size: data.length };
  }
  const session = await json("POST", `${account}/workers/scripts/${worker}/assets-upload-session`, { manifest });
  assert.equal(session.status, 200, session.text);
  let completion = session.json.result.buckets.length ? null : session.json.result.jwt;
  for (const bucket of session.json.result.buckets) {
    const { body, contentType } = multipart(bucket.map((hash) => ({
      name: hash, filename: hash, type: assets.get(hash).type, data: assets.get(hash).base64,
    })));
    const upload = await send(fake, {
      method: "POST", url: `${account}/workers/assets/upload?base64=true`, token: session.json.result.jwt, contentType, body,
    });
    assert.ok(upload.status >= 200 && upload.status < 300, upload.text);
    if (upload.json.result?.jwt) completion = upload.json.result.jwt;
  }
  assert.ok(completion, "the upload never completed");
  const metadata = editMetadata(metadataText({ jwt: completion, serverKey: SERVER_KEY, turn, newWorker: newWorker || forceNew }));
  const script = multipart([
    { name: "metadata", type: "application/json", data: metadata },
    { name: "worker.mjs", filename: "worker.mjs", type: "application/javascript+module", data: WORKER_SCRIPT },
  ]);
  const put = await send(fake, { method: "PUT", url: `${account}/workers/scripts/${worker}`, token: API_TOKEN, ...script });
  assert.equal(put.status, 200, put.text);
  const enable = await send(fake, {
    method: "POST", url: `${account}/workers/scripts/${worker}/subdomain`, token: API_TOKEN,
    contentType: "application/json", body: '{"enabled":true,"previews_enabled":false}',
  });
  assert.equal(enable.status, 200, enable.text);
  return { site, newWorker, buckets: session.json.result.buckets };
}

describe("a deployment against the fake account", () => {
  let fake;
  before(async () => { fake = await startFakeCloudflare({ bucketSize: 5 }); });
  after(() => fake.close());

  test("a first setup passes every check and publishes a working relay with its files", async () => {
    const { site, newWorker, buckets } = await deploy(fake, { worker: "myrelay", turn: { keyId: TURN_KEY_ID, token: TURN_TOKEN } });
    assert.equal(newWorker, true);
    assert.equal(site, "https://myrelay.tester.localhost");
    assert.equal(fake.siteAddress("myrelay"), site);
    // 22 distinct files in batches of five.
    assert.deepEqual(buckets.map((bucket) => bucket.length), [5, 5, 5, 5, 2]);
    assert.deepEqual(fake.calls.map((call) => call.step), [
      "subdomain", "service", "turn", "upload-session", "upload", "upload", "upload", "upload", "upload", "script", "enable",
    ]);
    assert.equal(fake.calls[1].status, 404);

    const origin = fake.siteOrigin("myrelay");
    const health = await send(fake, { url: `${origin}/health` });
    assert.equal(health.status, 200, health.text);
    assert.deepEqual(health.json, { ready: true, provider: "cloudflare", relayConfigured: true, version: "1.3-rc8" });
    const index = await send(fake, { url: `${origin}/` });
    assert.equal(index.status, 200);
    assert.equal(index.text, "<!doctype html><title>Fake site</title>\n");
    const links = await send(fake, { url: `${origin}/.well-known/assetlinks.json` });
    assert.equal(links.text, "content of /.well-known/assetlinks.json\n");
    assert.deepEqual(fake.violations, []);
    assert.deepEqual(fake.errors, []);

    const stored = fake.account.workers.get("myrelay");
    assert.equal(stored.migrationTag, "v1");
    assert.deepEqual(stored.secrets, { SERVER_KEY, TURN_KEY_ID, TURN_KEY_API_TOKEN: TURN_TOKEN });
  });

  test("an update without TURN keeps the TURN secrets, uploads only what changed and serves the new files", async () => {
    fake.calls.length = 0;
    const { newWorker, buckets } = await deploy(fake, { worker: "myrelay", files: siteFiles({ "/viewer.js": "viewer, second edition\n" }) });
    assert.equal(newWorker, false);
    assert.equal(buckets.length, 1);
    assert.equal(buckets[0].length, 1);
    await fake.siteReady("myrelay");
    const origin = fake.siteOrigin("myrelay");
    assert.equal((await send(fake, { url: `${origin}/viewer.js` })).text, "viewer, second edition\n");
    assert.equal((await send(fake, { url: `${origin}/health` })).json.relayConfigured, true);
    assert.deepEqual(fake.callsOf("health").map((call) => call.status), [200]);
    assert.deepEqual(fake.violations, []);
  });
});

describe("mistakes of the caller are recorded", () => {
  let fake;
  before(async () => {
    fake = await startFakeCloudflare({ workers: { oldrelay: { migrationTag: "v1", secrets: { TURN_KEY_ID: "k", TURN_KEY_API_TOKEN: "t" } } } });
  });
  after(() => fake.close());

  test("an existing Worker is described by its tag and handlers", async () => {
    const answer = await send(fake, {
      url: `${fake.apiBase}/accounts/${ACCOUNT_ID}/workers/services/oldrelay`, token: API_TOKEN, contentType: "application/json",
    });
    assert.equal(answer.status, 200);
    assert.equal(answer.json.success, true);
    assert.equal(answer.json.result.default_environment.script.migration_tag, "v1");
    assert.deepEqual(answer.json.result.default_environment.script.named_handlers.map((entry) => entry.name), ["CorvaneHub"]);
  });

  test("migrations on an update and unsorted metadata are each reported", async () => {
    fake.violations.length = 0;
    await deploy(fake, { worker: "oldrelay", forceNew: true });
    assert.equal(fake.violations.length, 1, JSON.stringify(fake.violations));
    assert.equal(fake.violations[0].kind, "metadata");
    assert.match(fake.violations[0].message, /migrations sent for an existing Worker/);

    fake.violations.length = 0;
    await deploy(fake, {
      worker: "oldrelay",
      editMetadata: (text) => text.replace('{"name":"ASSETS","type":"assets"}', '{"type":"assets","name":"ASSETS"}'),
    });
    assert.equal(fake.violations.length, 1, JSON.stringify(fake.violations));
    assert.match(fake.violations[0].message, /not compact JSON with sorted members/);

    fake.violations.length = 0;
    await deploy(fake, {
      worker: "oldrelay",
      editMetadata: (text) => text.replace(
        '{"class_name":"CorvaneHub","name":"HUB","type":"durable_object_namespace"},{"name":"ASSETS","type":"assets"}',
        '{"name":"ASSETS","type":"assets"},{"class_name":"CorvaneHub","name":"HUB","type":"durable_object_namespace"}'),
    });
    assert.equal(fake.violations.length, 1, JSON.stringify(fake.violations));
    assert.equal(fake.violations[0].kind, "metadata");
    // The update kept the TURN secrets the Worker already had.
    assert.deepEqual(fake.account.workers.get("oldrelay").secrets, { TURN_KEY_ID: "k", TURN_KEY_API_TOKEN: "t", SERVER_KEY });
  });

  test("a wrong bearer, a missing JSON type, a wrong TURN body and a call out of order are reported", async () => {
    fake.violations.length = 0;
    const account = `${fake.apiBase}/accounts/${ACCOUNT_ID}`;
    const wrong = await send(fake, { url: `${account}/workers/subdomain`, token: "not-the-token-000000000", contentType: "application/json" });
    assert.equal(wrong.status, 400);
    assert.equal(wrong.json.success, false);
    const untyped = await send(fake, { url: `${account}/workers/subdomain`, token: API_TOKEN });
    assert.equal(untyped.status, 200);
    const turn = await send(fake, {
      method: "POST", url: `${fake.turnApiBase}/turn/keys/${TURN_KEY_ID}/credentials/generate-ice-servers`,
      token: TURN_TOKEN, contentType: "application/json", body: '{"ttl": 60}',
    });
    assert.equal(turn.status, 201);
    const early = await send(fake, {
      method: "POST", url: `${account}/workers/scripts/oldrelay/subdomain`, token: API_TOKEN,
      contentType: "application/json", body: '{"enabled":true,"previews_enabled":false}',
    });
    assert.equal(early.status, 200);
    assert.deepEqual(fake.violations.map(({ kind, step }) => [kind, step]), [
      ["auth", "subdomain"], ["content-type", "subdomain"], ["order", "turn"], ["body", "turn"], ["order", "enable"],
    ]);
  });

  test("a refused TURN key is an answer, not a fault of the caller", async () => {
    fake.violations.length = 0;
    const answer = await send(fake, {
      method: "POST", url: `${fake.turnApiBase}/turn/keys/${TURN_KEY_ID}/credentials/generate-ice-servers`,
      token: API_TOKEN, contentType: "application/json", body: '{"ttl":60}',
    });
    assert.equal(answer.status, 401);
    assert.deepEqual(fake.violations.map(({ kind }) => kind), ["order", "auth"]);
  });
});

describe("injected failures answer as asked", () => {
  let fake;
  let url;
  before(async () => {
    fake = await startFakeCloudflare();
    url = `${fake.apiBase}/accounts/${ACCOUNT_ID}/workers/subdomain`;
  });
  after(() => fake.close());
  const get = () => send(fake, { url, token: API_TOKEN, contentType: "application/json" });

  test("status, envelope, HTML, redirect, oversized and unsuccessful 2xx", async () => {
    const cases = [
      [{ status: 403, errors: [{ code: 10000 }] }, (answer) => {
        assert.equal(answer.status, 403);
        assert.deepEqual(answer.json, { success: false, errors: [{ code: 10000 }], messages: [], result: null });
      }],
      [{ status: 500 }, (answer) => {
        assert.equal(answer.status, 500);
        assert.deepEqual(answer.json.errors, []);
      }],
      [{ html: true }, (answer) => {
        assert.equal(answer.status, 404);
        assert.match(answer.headers["content-type"], /^text\/html/);
        assert.equal(answer.json, null);
      }],
      [{ redirect: "https://elsewhere.invalid/login" }, (answer) => {
        assert.equal(answer.status, 302);
        assert.equal(answer.headers.location, "https://elsewhere.invalid/login");
        assert.equal(answer.json, null);
      }],
      [{ redirect: "/moved", status: 301, body: { success: false, errors: [{ code: 7 }] } }, (answer) => {
        assert.equal(answer.status, 301);
        assert.equal(answer.json.errors[0].code, 7);
      }],
      [{ oversized: true }, (answer) => {
        assert.equal(answer.status, 200);
        assert.ok(Buffer.byteLength(answer.text) > MAX_ENVELOPE_BYTES);
        assert.equal(answer.json.success, true);
      }],
      [{ successFalse: true, status: 201, errors: [{ code: 10021 }] }, (answer) => {
        assert.equal(answer.status, 201);
        assert.equal(answer.json.success, false);
        assert.equal(answer.json.errors[0].code, 10021);
      }],
    ];
    for (const [failure, check] of cases) {
      fake.fail("subdomain", failure);
      check(await get());
      // Only the next call fails.
      assert.equal((await get()).status, 200, JSON.stringify(failure));
    }
  });

  test("a stalled call never answers until the fake closes, and a step can be named by its number", async () => {
    const own = await startFakeCloudflare();
    own.fail(1, { stall: true });
    const pending = send(own, { url: `${own.apiBase}/accounts/${ACCOUNT_ID}/workers/subdomain`, token: API_TOKEN, contentType: "application/json", timeout: 60_000 });
    const early = await Promise.race([pending.then(() => "answered", () => "failed"), new Promise((resolve) => setTimeout(() => resolve("waiting"), 500))]);
    assert.equal(early, "waiting");
    await own.close();
    await assert.rejects(pending);
    assert.equal(own.calls[0].status, "stalled");
  });

  test("a failure can be repeated and the site's health can fail too", async () => {
    fake.fail("subdomain", { status: 429, errors: [{ code: 971 }] }, { times: 2 });
    assert.equal((await get()).status, 429);
    assert.equal((await get()).status, 429);
    assert.equal((await get()).status, 200);
    fake.fail("health", { status: 503 });
    const health = await send(fake, { url: `${fake.siteOrigin("nothing")}/health` });
    assert.equal(health.status, 503);
    assert.equal((await send(fake, { url: `${fake.siteOrigin("nothing")}/health` })).status, 404);
  });
});
