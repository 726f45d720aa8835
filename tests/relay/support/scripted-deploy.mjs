// A client that deploys to the fake Cloudflare account exactly the way the bridge must, with
// its own hashing and metadata (not the fake's), so the fake's checks are tested against it.
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import fs from "node:fs";
import https from "node:https";
import path from "node:path";
import { repositoryRoot } from "../../../tools/local-relay.mjs";
import { ACCOUNT_ID, API_TOKEN, SITE_PATHS } from "../../support/fake-cloudflare.mjs";

export const WORKER_SCRIPT = fs.readFileSync(path.join(repositoryRoot, "setup", "worker.mjs"));
export const SERVER_KEY = "ab".repeat(32);

export function send(fake, { method = "GET", url, token, contentType, body, timeout = 15_000 }) {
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
export function siteFiles(changes = {}) {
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
 * `forceNew` sends migrations whatever the lookup said, `tamper(what, value)` may change one
 * value ("hash-input", "asset-type", "size", "script-type", "enable-body"). Returns what was
 * learnt along the way.
 */
export async function deploy(fake, {
  worker, turn = null, files = siteFiles(), editMetadata = (text) => text, forceNew = false, tamper = (what, value) => value,
}) {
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
    const hash = createHash("sha256").update(tamper("hash-input", base64 + extension(sitePath))).digest("hex").slice(0, 32);
    assets.set(hash, { base64, type: tamper("asset-type", TYPES[extension(sitePath)] ?? "application/octet-stream") });
    manifest[sitePath] = { hash, size: tamper("size", data.length) };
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
    { name: "worker.mjs", filename: "worker.mjs", type: tamper("script-type", "application/javascript+module"), data: WORKER_SCRIPT },
  ]);
  const put = await send(fake, { method: "PUT", url: `${account}/workers/scripts/${worker}`, token: API_TOKEN, ...script });
  assert.equal(put.status, 200, put.text);
  const enable = await send(fake, {
    method: "POST", url: `${account}/workers/scripts/${worker}/subdomain`, token: API_TOKEN,
    contentType: "application/json", body: tamper("enable-body", '{"enabled":true,"previews_enabled":false}'),
  });
  assert.equal(enable.status, 200, enable.text);
  return { site, newWorker, buckets: session.json.result.buckets };
}
