import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { openRelay, siteFixture } from "./support/harness.mjs";

const CSP = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; " +
  "media-src 'self' blob:; connect-src 'self' http://127.0.0.1:8876; frame-ancestors 'none'; " +
  "base-uri 'none'; form-action 'self'";

function assertStaticHeaders(headers) {
  assert.equal(headers["cache-control"], "no-store");
  assert.equal(headers["x-content-type-options"], "nosniff");
  assert.equal(headers["referrer-policy"], "no-referrer");
  assert.equal(headers["content-security-policy"], CSP);
}

function assertJSONHeaders(headers) {
  assert.equal(headers["content-type"], "application/json");
  assert.equal(headers["cache-control"], "no-store");
  assert.equal(headers["x-content-type-options"], "nosniff");
}

describe("HTTP routes of an activated relay", () => {
  let relay;
  before(async () => { relay = await openRelay(); });
  after(() => relay.close());

  test("/health reports readiness, provider, relay configuration and version for any method", async () => {
    for (const method of ["GET", "POST", "DELETE"]) {
      const answer = await relay.request("/health?x=1", { method });
      assert.equal(answer.status, 200);
      assertJSONHeaders(answer.headers);
      assert.deepEqual(JSON.parse(answer.body), {
        ready: true, provider: "cloudflare", relayConfigured: false, version: "1.3-rc8",
      });
    }
  });

  test("the root serves the site's index page with the static headers", async () => {
    const answer = await relay.request("/");
    assert.equal(answer.status, 200);
    assert.equal(answer.body, fs.readFileSync(path.join(siteFixture, "index.html"), "utf8"));
    assert.match(answer.headers["content-type"], /^text\/html/);
    assertStaticHeaders(answer.headers);
  });

  test("a query string does not change which file is served", async () => {
    const answer = await relay.request("/viewer.js?v=rc20");
    assert.equal(answer.status, 200);
    assert.equal(answer.body, fs.readFileSync(path.join(siteFixture, "viewer.js"), "utf8"));
    assertStaticHeaders(answer.headers);
  });

  test("paths outside the site list, /index.html and other methods answer 404 JSON", async () => {
    const cases = [
      ["GET", "/index.html"],
      ["GET", "/notes.txt"],
      ["GET", "/viewer.js/"],
      ["GET", "/nothing-here"],
      ["POST", "/viewer.js"],
      ["PUT", "/"],
      ["DELETE", "/downloads/Oxa.apk"],
    ];
    for (const [method, pathname] of cases) {
      const answer = await relay.request(pathname, { method });
      assert.equal(answer.status, 404, `${method} ${pathname}`);
      assertJSONHeaders(answer.headers);
      assert.deepEqual(JSON.parse(answer.body), { error: "Not found" }, `${method} ${pathname}`);
    }
  });

  test("downloads are attachments with their own type and file names", async () => {
    const zip = await relay.request("/downloads/Oxa-bridge.zip");
    assert.equal(zip.status, 200);
    assert.equal(zip.headers["content-disposition"], 'attachment; filename="Oxa-bridge.zip"');
    assert.equal(zip.headers["content-type"], "application/zip");
    assert.equal(zip.body, fs.readFileSync(path.join(siteFixture, "downloads", "Oxa-bridge.zip"), "utf8"));
    assertStaticHeaders(zip.headers);

    const apk = await relay.request("/downloads/Oxa.apk");
    assert.equal(apk.status, 200);
    assert.equal(apk.headers["content-disposition"], "attachment; filename=\"Oxa.apk\"; filename*=UTF-8''Oxae.apk");
    assert.equal(apk.headers["content-type"], "application/vnd.android.package-archive");
    assertStaticHeaders(apk.headers);
  });

  test("a HEAD of a download has the download headers and no body", async () => {
    const answer = await relay.request("/downloads/Oxa.apk", { method: "HEAD" });
    assert.equal(answer.status, 200);
    assert.equal(answer.body, "");
    assert.equal(answer.headers["content-disposition"], "attachment; filename=\"Oxa.apk\"; filename*=UTF-8''Oxae.apk");
    assert.equal(answer.headers["content-type"], "application/vnd.android.package-archive");
    assertStaticHeaders(answer.headers);
  });

  test("a site path missing from the bundle keeps the asset answer's status", async () => {
    const answer = await relay.request("/host.js");
    assert.equal(answer.status, 404);
    assertStaticHeaders(answer.headers);
  });

  test("/ws without a WebSocket upgrade answers 426", async () => {
    const answer = await relay.request("/ws");
    assert.equal(answer.status, 426);
    assertJSONHeaders(answer.headers);
    assert.deepEqual(JSON.parse(answer.body), { error: "WebSocket required" });
  });
});

describe("activation", () => {
  test("without public hosts, a server key shorter than 32 characters leaves the relay unready", async () => {
    const relay = await openRelay({ SERVER_KEY: "s".repeat(31) });
    try {
      assert.equal(JSON.parse((await relay.request("/health")).body).ready, false);
      const answer = await relay.upgrade();
      assert.equal(answer.status, 503);
      assertJSONHeaders(answer.headers);
      assert.deepEqual(answer.body, { error: "Server not activated" });
    } finally {
      await relay.close();
    }
  });

  test("public hosts make the relay ready without a server key; TURN keys make it relay-configured", async () => {
    const relay = await openRelay({
      SERVER_KEY: undefined, PUBLIC_HOSTS: "true", TURN_KEY_ID: "id", TURN_KEY_API_TOKEN: "token",
    });
    try {
      const health = JSON.parse((await relay.request("/health")).body);
      assert.equal(health.ready, true);
      assert.equal(health.relayConfigured, true);
      const answer = await relay.upgrade();
      assert.ok(answer.client);
    } finally {
      await relay.close();
    }
  });

  test("one TURN key part alone does not configure the relay", async () => {
    const relay = await openRelay({ TURN_KEY_ID: "id" });
    try {
      assert.equal(JSON.parse((await relay.request("/health")).body).relayConfigured, false);
    } finally {
      await relay.close();
    }
  });
});
