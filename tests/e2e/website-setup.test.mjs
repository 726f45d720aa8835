// The website setup end to end: the test host, acting as the Windows build, publishes the
// relay and the site into a fake Cloudflare account through its local API, and the
// published site answers at the address the bridge stored. Needs a private network and
// mount namespace (`unshare -n -m`): the fake's sites listen on 443 under names that a
// private /etc/hosts sends to 127.0.0.1.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { startHost, TESTHOST, waitUntil } from "./harness.mjs";
import {
  ACCOUNT_ID, API_TOKEN, STEPS, TURN_KEY_ID, TURN_TOKEN, inPrivateMountNamespace, startFakeCloudflare,
} from "../support/fake-cloudflare.mjs";

const WORKER = "corvane-e2e";

const skip = !fs.existsSync(TESTHOST) ? `no test host at ${TESTHOST}`
  : !inPrivateMountNamespace() ? "needs its own mount namespace (unshare -n -m)" : false;

// Stand-ins shaped like the real downloads: a zip holding an Android manifest, and a
// Windows executable of a plausible size.
function standIns(folder) {
  const apk = path.join(folder, "Oxa.apk");
  execFileSync("python3", ["-c", `
import sys, zipfile, os
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("AndroidManifest.xml", b"\\x03\\x00\\x08\\x00" + os.urandom(2000))
    z.writestr("classes.dex", b"dex\\n035\\x00" + os.urandom(3000))
`, apk]);
  const exe = path.join(folder, "Oxae-bridge.exe");
  fs.writeFileSync(exe, Buffer.concat([Buffer.from("MZ"), Buffer.alloc(200_000, 0x90)]));
  return { apk, exe };
}

function siteHealth(site, ca) {
  return new Promise((resolve, reject) => {
    https.get(`${site}/health`, { ca, timeout: 10_000 }, (response) => {
      let body = "";
      response.setEncoding("utf8");
      response.on("data", (chunk) => { body += chunk; });
      response.on("end", () => resolve({ status: response.statusCode, body: JSON.parse(body) }));
    }).on("error", reject);
  });
}

test("a first website setup publishes the site and stores a ready profile", { skip, timeout: 300_000 }, async () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "oxae-setup-e2e-"));
  fs.mkdirSync(path.join(root, "run"), { mode: 0o700 });
  const fake = await startFakeCloudflare({ sitePort: 443, hostsFile: true });
  let host;
  try {
    const { apk, exe } = standIns(root);
    const world = { root, relay: { url: "https://127.0.0.1:9" }, tls: { caFile: fake.caFile } };
    host = await startHost(world, {
      env: { ...fake.env, OXAE_TEST_WINDOWS_BUILD: "1", OXAE_TEST_ANDROID_APK: apk, OXAE_TEST_EXECUTABLE: exe },
    });

    const input = {
      accountID: ACCOUNT_ID, apiToken: API_TOKEN, workerName: WORKER,
      turnID: TURN_KEY_ID, turnToken: TURN_TOKEN, publish: true,
    };
    const started = await host.local("cloudflare/start", input);
    assert.equal(started.status, 202, JSON.stringify(started.body));
    assert.equal(started.body.running, true);
    assert.equal(started.body.state, "working");
    assert.equal(started.body.message, "Memulai penyiapan native…");

    const again = await host.local("cloudflare/start", input);
    assert.deepEqual(again, { status: 400, body: { error: "Penyiapan sedang berlangsung" } });

    const final = await waitUntil(async () => {
      const { body } = await host.local("cloudflare/status");
      return body.running ? null : body;
    }, "the end of the setup", 240_000);

    const report = JSON.stringify({ final, violations: fake.violations, output: host.output.slice(-2000) }, null, 1);
    assert.deepEqual(final, {
      running: false, state: "ready", server: fake.siteAddress(WORKER),
      message: "Website siap. Profil PC tersimpan terenkripsi; Anda dapat mulai berbagi.",
    }, report);
    assert.deepEqual(fake.violations, [], report);

    // Each step of the deployment, in order, once the site answered its health test.
    const steps = [];
    for (const call of fake.calls) {
      if (STEPS.includes(call.step) && steps.at(-1) !== call.step) steps.push(call.step);
    }
    assert.deepEqual(steps, STEPS, report);
    const healthCalls = fake.calls.filter((call) => call.step === "health");
    assert.equal(healthCalls.at(-1).status, 200, report);

    const profile = await host.local("profile");
    assert.deepEqual(profile.body, {
      configured: true, pending: false, server: fake.siteAddress(WORKER), workerName: WORKER, accountID: ACCOUNT_ID,
    });
    const site = await siteHealth(fake.siteAddress(WORKER), fake.ca);
    assert.equal(site.status, 200);
    assert.equal(site.body.ready, true);
    assert.equal(site.body.relayConfigured, true);
    assert.equal(site.body.version, "1.3-rc8");
  } finally {
    if (host) await host.stop();
    await fake.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
});
