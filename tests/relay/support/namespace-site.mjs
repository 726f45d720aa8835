// Run inside `unshare -n -m`: publishes a site on port 443 with the fake's private hosts file,
// then reports how the system's own resolver and TLS clients reach it at its bare address.
import { execFile } from "node:child_process";
import dns from "node:dns/promises";
import https from "node:https";
import { startFakeCloudflare, TURN_KEY_ID, TURN_TOKEN } from "../../support/fake-cloudflare.mjs";
import { deploy } from "./scripted-deploy.mjs";

// Asynchronous: the fake answers from this same process.
function run(command, args) {
  return new Promise((resolve) => {
    execFile(command, args, { encoding: "utf8" }, (error, stdout, stderr) => resolve({ status: error ? error.code ?? 1 : 0, stdout, stderr }));
  });
}

function health(url, ca) {
  return new Promise((resolve, reject) => {
    https.get(`${url}/health`, { ca, timeout: 10_000 }, (response) => {
      let body = "";
      response.setEncoding("utf8");
      response.on("data", (chunk) => { body += chunk; });
      response.on("end", () => resolve({ status: response.statusCode, body: JSON.parse(body) }));
    }).on("error", reject);
  });
}

const fake = await startFakeCloudflare({ sitePort: 443, hostsFile: true });
const report = {};
try {
  const { site } = await deploy(fake, { worker: "nsrelay", turn: { keyId: TURN_KEY_ID, token: TURN_TOKEN } });
  await fake.siteReady("nsrelay");
  const host = new URL(site).hostname;
  report.site = site;
  report.origin = fake.siteOrigin("nsrelay");
  report.getent = (await run("getent", ["hosts", host])).stdout.trim().split(/\s+/);
  report.lookup = await dns.lookup(host);
  report.node = await health(site, fake.ca);
  const curl = await run("curl", ["-sS", "--max-time", "10", "--cacert", fake.caFile, `${site}/health`]);
  report.curl = curl.status === 0 ? JSON.parse(curl.stdout) : curl.stderr;
  report.violations = fake.violations;
} finally {
  await fake.close();
}
process.stdout.write(JSON.stringify(report));
