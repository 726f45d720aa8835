// The fake Cloudflare account that the bridge's website setup is tested against: a scripted
// client that deploys the way the bridge must passes cleanly and gets a working site; mistakes
// are recorded; every kind of injected failure answers as asked.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import {
  ACCOUNT_ID, API_TOKEN, ASSET_TOO_LARGE_CODE, MAX_ASSET_BYTES, MAX_ENVELOPE_BYTES, SITE_PATHS, TURN_KEY_ID, TURN_TOKEN,
  assetHash, startFakeCloudflare,
} from "../support/fake-cloudflare.mjs";
import { deploy, send, SERVER_KEY, siteFiles } from "./support/scripted-deploy.mjs";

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
    fake = await startFakeCloudflare({
      workers: { oldrelay: { migrationTag: "v1", secrets: { TURN_KEY_ID: "k", TURN_KEY_API_TOKEN: "t" } } },
      assets: [...siteFiles()],
    });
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
    // The account holds every file already: nothing is asked for.
    assert.deepEqual((await deploy(fake, { worker: "oldrelay", forceNew: true })).buckets, []);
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

  test("wrong hashes, sizes, part types and bodies are reported", async () => {
    const cases = [
      ["hash-input", (value) => value.replace(/[a-z]+$/, ""), /does not hash to its name/],
      ["size", (value) => value + 1, /the manifest says/],
      ["asset-type", (value) => (value === "image/svg+xml" ? "text/plain" : value), /\/logo\.svg\) typed text\/plain/],
      ["script-type", () => "application/javascript", /the second part is/],
      ["enable-body", () => '{"previews_enabled":false,"enabled":true}', /expected \{"enabled":true/],
    ];
    for (const [what, change, pattern] of cases) {
      fake.violations.length = 0;
      // Fresh content each time, so every file is uploaded again.
      const files = siteFiles(Object.fromEntries(SITE_PATHS.map((sitePath) => [sitePath, `${what} ${sitePath}`])));
      await deploy(fake, { worker: "oldrelay", files, tamper: (at, value) => (at === what ? change(value) : value) });
      assert.ok(fake.violations.length > 0, what);
      for (const violation of fake.violations) assert.match(violation.message, pattern, what);
    }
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

describe("it answers as Cloudflare does where the bridge has to cope", () => {
  test("an account without a workers.dev subdomain: the lookup answers not found, code 10007", async () => {
    for (const subdomain of [null, ""]) {
      const fake = await startFakeCloudflare({ subdomain });
      try {
        const answer = await send(fake, {
          url: `${fake.apiBase}/accounts/${ACCOUNT_ID}/workers/subdomain`, token: API_TOKEN, contentType: "application/json",
        });
        assert.equal(answer.status, 404, answer.text);
        assert.equal(answer.json.success, false);
        assert.equal(answer.json.errors[0].code, 10007);
        assert.deepEqual(fake.violations, []);
      } finally {
        await fake.close();
      }
    }
  });

  test("no file above 25 MiB is taken, whether the manifest lists it or a batch carries it", async () => {
    const fake = await startFakeCloudflare({ checkSitePaths: false });
    try {
      const account = `${fake.apiBase}/accounts/${ACCOUNT_ID}/workers`;
      const open = (manifest) => send(fake, {
        method: "POST", url: `${account}/scripts/big/assets-upload-session`, token: API_TOKEN,
        contentType: "application/json", body: JSON.stringify({ manifest }),
      });
      const upload = (jwt, hash, data) => {
        const boundary = "limit-test-boundary";
        const body = Buffer.concat([
          Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="${hash}"; filename="${hash}"\r\n` +
            "Content-Type: application/vnd.android.package-archive\r\n\r\n"),
          Buffer.from(data.toString("base64")), Buffer.from(`\r\n--${boundary}--\r\n`),
        ]);
        return send(fake, {
          method: "POST", url: `${account}/assets/upload?base64=true`, token: jwt,
          contentType: `multipart/form-data; boundary=${boundary}`, body, timeout: 60_000,
        });
      };
      const largest = Buffer.alloc(MAX_ASSET_BYTES, 7);
      const over = Buffer.alloc(MAX_ASSET_BYTES + 1, 7);

      const listed = await open({ "/downloads/Oxa.apk": { hash: assetHash("Oxa.apk", over), size: over.length } });
      assert.equal(listed.status, 413, listed.text);
      assert.equal(listed.json.success, false);
      assert.equal(listed.json.errors[0].code, ASSET_TOO_LARGE_CODE);

      // A manifest that understates the size: the batch itself is refused.
      const understated = await open({ "/downloads/Oxa.apk": { hash: assetHash("Oxa.apk", over), size: MAX_ASSET_BYTES } });
      assert.equal(understated.status, 200, understated.text);
      const carried = await upload(understated.json.result.jwt, understated.json.result.buckets[0][0], over);
      assert.equal(carried.status, 413, carried.text);
      assert.equal(carried.json.errors[0].code, ASSET_TOO_LARGE_CODE);

      const fits = await open({ "/downloads/Oxa.apk": { hash: assetHash("Oxa.apk", largest), size: largest.length } });
      assert.equal(fits.status, 200, fits.text);
      const taken = await upload(fits.json.result.jwt, fits.json.result.buckets[0][0], largest);
      assert.equal(taken.status, 201, taken.text);
    } finally {
      await fake.close();
    }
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

  test("a refused script upload leaves no Worker behind, and the rerun skips the files already held", async () => {
    fake.violations.length = 0;
    const turn = { keyId: TURN_KEY_ID, token: TURN_TOKEN };
    fake.fail("script", { status: 500, errors: [{ code: 10013 }] });
    await assert.rejects(deploy(fake, { worker: "retry", turn }), /500/);
    assert.equal(fake.account.workers.has("retry"), false);
    const rerun = await deploy(fake, { worker: "retry", turn });
    assert.equal(rerun.newWorker, true);
    assert.deepEqual(rerun.buckets, []);
    assert.deepEqual(fake.violations, []);
    await fake.siteReady("retry");
    assert.equal((await send(fake, { url: `${fake.siteOrigin("retry")}/health` })).json.ready, true);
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

describe("a published site at its bare address", () => {
  const root = process.getuid?.() === 0;
  test("inside its own network and mount namespace it answers on 443 through the system's resolver", { skip: !root && "needs root for unshare" }, () => {
    const script = fileURLToPath(new URL("./support/namespace-site.mjs", import.meta.url));
    const run = spawnSync("unshare", ["-n", "-m", "sh", "-c", 'ip link set lo up && exec node "$0"', script], {
      encoding: "utf8", timeout: 120_000,
    });
    assert.equal(run.status, 0, run.stderr);
    const report = JSON.parse(run.stdout);
    const health = { ready: true, provider: "cloudflare", relayConfigured: true, version: "1.3-rc8" };
    assert.equal(report.site, "https://nsrelay.tester.localhost");
    assert.equal(report.origin, report.site);
    assert.deepEqual(report.getent, ["127.0.0.1", "nsrelay.tester.localhost"]);
    assert.deepEqual(report.lookup, { address: "127.0.0.1", family: 4 });
    assert.deepEqual(report.node, { status: 200, body: health });
    assert.deepEqual(report.curl, health);
    assert.deepEqual(report.violations, []);
    // The name never reached this machine's own /etc/hosts.
    assert.notEqual(spawnSync("getent", ["hosts", "nsrelay.tester.localhost"]).status, 0);
  });
});
