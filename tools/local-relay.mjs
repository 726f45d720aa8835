#!/usr/bin/env node
// Runs the relay Worker and the viewer site in workerd (through Miniflare) over HTTPS on
// loopback, so the bridge and the viewer work on this machine without a Cloudflare account.
//
//   node tools/local-relay.mjs        RELAY_PORT (default 8443), SERVER_KEY, TURN_KEY_ID,
//                                     TURN_KEY_API_TOKEN, STUN_URL, STUN_HOST, TURN_HOST,
//                                     TURN_API_BASE are taken from the environment.
import { execFileSync } from "node:child_process";
import { randomBytes, X509Certificate } from "node:crypto";
import fs from "node:fs";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import net from "node:net";
import { Miniflare } from "miniflare";
import { stageSite, withMirrorOrigin } from "./stage-site.mjs";

export const repositoryRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
export const workerScript = path.join(repositoryRoot, "setup", "worker.mjs");
// Must not be newer than the workerd that the pinned Miniflare bundles.
export const compatibilityDate = "2026-04-20";

const DEFAULT_PORT = 8443;
const HEALTH_DEADLINE_MS = 10_000;
const SERVER_CERT_DAYS = 397;
const CA_DAYS = 3650;
const RENEW_BEFORE_MS = 30 * 24 * 3600 * 1000;
const PASSED_SETTINGS = [
  "TURN_KEY_ID", "TURN_KEY_API_TOKEN", "STUN_URL", "STUN_HOST", "TURN_HOST", "TURN_API_BASE",
];

/** The folder that keeps the local relay's CA, certificate and server key. */
export function dataFolder(env = process.env) {
  const configured = env.XDG_DATA_HOME;
  const base = configured && path.isAbsolute(configured)
    ? configured
    : path.join(os.homedir(), ".local", "share");
  return path.join(base, "Oxa-bridge", "local-relay");
}

/** The site folder to serve: staged afresh from its sources, so an edit shows at the next start. */
export function siteFolder() {
  return stageSite();
}

let servedCopies = null;

/**
 * A private copy of a site folder whose page names `origin` as the mirror-site origin: a bridge
 * pointed at this relay puts that origin into its pairing QR codes, so the page's scanner must
 * take it. The given folder is shared (other relays, the build) and stays as it is. A folder
 * whose page has no origin tag (a test fixture) is served as it is.
 */
function servedCopy(site, origin) {
  if (!servedCopies) {
    servedCopies = fs.mkdtempSync(path.join(os.tmpdir(), "oxae-relay-site-"));
    const folder = servedCopies;
    process.once("exit", () => fs.rmSync(folder, { recursive: true, force: true }));
  }
  const copy = fs.mkdtempSync(path.join(servedCopies, "site-"));
  fs.cpSync(site, copy, { recursive: true });
  const page = path.join(copy, "index.html");
  const text = fs.existsSync(page) ? fs.readFileSync(page, "utf8") : "";
  if (text.includes('<meta name="corvane-mirror-origin"')) fs.writeFileSync(page, withMirrorOrigin(text, origin));
  return copy;
}

/** A port nothing listens on now. Another process may take it before the relay does. */
function freePort(host) {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once("error", reject);
    probe.listen(0, host, () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function makeOwnerFolder(folder) {
  fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
  fs.chmodSync(folder, 0o700);
}

function writeOwnerFile(file, content) {
  const temporary = file + ".tmp";
  fs.rmSync(temporary, { force: true });
  fs.writeFileSync(temporary, content, { mode: 0o600, flag: "wx" });
  fs.renameSync(temporary, file);
}

function usableCertificates(paths) {
  try {
    const ca = new X509Certificate(fs.readFileSync(paths.caFile));
    const server = new X509Certificate(fs.readFileSync(paths.certFile));
    fs.readFileSync(paths.keyFile);
    const renewAt = Date.parse(server.validTo) - RENEW_BEFORE_MS;
    return Date.now() < renewAt && server.checkIssued(ca) && server.verify(ca.publicKey) &&
      server.checkIP("127.0.0.1") !== undefined;
  } catch {
    return false;
  }
}

function openssl(args, cwd) {
  execFileSync("openssl", args, { cwd, stdio: ["ignore", "ignore", "pipe"] });
}

/**
 * Makes (once) a CA and a loopback server certificate signed by it. The CA key is thrown away
 * after signing, so nothing on this machine can mint further certificates under that CA; a
 * renewal makes a new CA.
 */
export function ensureCertificates(folder) {
  makeOwnerFolder(folder);
  const paths = {
    caFile: path.join(folder, "ca.pem"),
    certFile: path.join(folder, "server.pem"),
    keyFile: path.join(folder, "server.key"),
  };
  if (!usableCertificates(paths)) {
    const work = fs.mkdtempSync(path.join(folder, "new-"));
    try {
      const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"];
      openssl(["req", "-x509", ...ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", String(CA_DAYS),
        "-subj", "/CN=Oxae-bridge local relay CA",
        "-addext", "basicConstraints=critical,CA:TRUE,pathlen:0",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign"], work);
      openssl(["req", "-new", ...ec, "-keyout", "server.key", "-out", "server.csr",
        "-subj", "/CN=127.0.0.1"], work);
      fs.writeFileSync(path.join(work, "server.ext"), [
        "basicConstraints=critical,CA:FALSE",
        "keyUsage=critical,digitalSignature",
        "extendedKeyUsage=serverAuth",
        "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost",
        "",
      ].join("\n"), { mode: 0o600 });
      openssl(["x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-set_serial", "0x" + randomBytes(16).toString("hex"), "-days", String(SERVER_CERT_DAYS),
        "-extfile", "server.ext", "-out", "server.pem"], work);
      writeOwnerFile(paths.keyFile, fs.readFileSync(path.join(work, "server.key")));
      writeOwnerFile(paths.certFile, fs.readFileSync(path.join(work, "server.pem")));
      writeOwnerFile(paths.caFile, fs.readFileSync(path.join(work, "ca.pem")));
    } finally {
      fs.rmSync(work, { recursive: true, force: true });
    }
  }
  for (const file of Object.values(paths)) fs.chmodSync(file, 0o600);
  return paths;
}

/** The server key of the local relay: from the environment, else one kept next to the CA. */
export function serverKey(folder, env = process.env) {
  if (env.SERVER_KEY) return env.SERVER_KEY;
  const file = path.join(folder, "server-key");
  try {
    const stored = fs.readFileSync(file, "utf8").trim();
    if (/^[a-f0-9]{64}$/.test(stored)) {
      fs.chmodSync(file, 0o600);
      return stored;
    }
  } catch {
    // Not made yet.
  }
  const key = randomBytes(32).toString("hex");
  writeOwnerFile(file, key + "\n");
  return key;
}

/** Miniflare options that run the Worker the way the deployment does. */
export function relayOptions({ entry = workerScript, site = siteFolder(), host = "127.0.0.1", port, tls, bindings }) {
  return {
    name: "corvane",
    modules: true,
    scriptPath: entry,
    modulesRoot: repositoryRoot,
    compatibilityDate,
    bindings,
    durableObjects: { HUB: { className: "CorvaneHub", useSQLite: true } },
    assets: {
      directory: site,
      binding: "ASSETS",
      // The Worker decides what is served, as with "run worker first" in the deployment.
      routerConfig: { invoke_user_worker_ahead_of_assets: true, has_user_worker: true },
    },
    host,
    port,
    https: true,
    httpsKey: fs.readFileSync(tls.keyFile, "utf8"),
    httpsCert: fs.readFileSync(tls.certFile, "utf8"),
  };
}

function getHealth(url, ca) {
  return new Promise((resolve, reject) => {
    const request = https.get(new URL("/health", url), { ca, timeout: 2000 }, (response) => {
      let body = "";
      response.setEncoding("utf8");
      response.on("data", (chunk) => { body += chunk; });
      response.on("end", () => {
        if (response.statusCode !== 200) return reject(new Error(`health answered ${response.statusCode}`));
        try {
          resolve(JSON.parse(body));
        } catch (error) {
          reject(error);
        }
      });
    });
    request.on("timeout", () => request.destroy(new Error("health timed out")));
    request.on("error", reject);
  });
}

/** Polls /health over TLS (trusting only our CA) until it answers. */
export async function waitForHealth(url, ca, deadlineMs = HEALTH_DEADLINE_MS) {
  const deadline = Date.now() + deadlineMs;
  for (;;) {
    try {
      return await getHealth(url, ca);
    } catch (error) {
      if (Date.now() >= deadline) throw new Error(`the relay did not answer /health: ${error.message}`);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
}

/**
 * Starts workerd with the relay and returns once /health answers. The site it serves names the
 * relay's own origin as the mirror-site origin, so the port is chosen before the start: with
 * port 0 a free one, and another if something takes it first.
 */
export async function startRelay(options) {
  const host = options.host ?? "127.0.0.1";
  const site = options.site ?? siteFolder();
  for (let attempt = 1; ; attempt += 1) {
    const port = options.port || await freePort(host);
    const url = `https://${host}:${port}`;
    const mf = new Miniflare(relayOptions({ ...options, host, port, site: servedCopy(site, url) }));
    try {
      await mf.ready;
      const health = await waitForHealth(url, fs.readFileSync(options.tls.caFile));
      return { mf, url, health };
    } catch (error) {
      await mf.dispose().catch(() => {});
      if (options.port || attempt >= 5 || !/address already in use/i.test(error.message)) throw error;
    }
  }
}

function relayPort(env) {
  const text = env.RELAY_PORT ?? String(DEFAULT_PORT);
  const port = Number(text);
  if (!/^\d+$/.test(text) || port < 1 || port > 65535) throw new Error(`RELAY_PORT is not a port: ${text}`);
  return port;
}

async function main() {
  const port = relayPort(process.env);
  const folder = dataFolder();
  const tls = ensureCertificates(folder);
  const bindings = { PUBLIC_HOSTS: "true", SERVER_KEY: serverKey(folder) };
  for (const name of PASSED_SETTINGS) {
    if (process.env[name]) bindings[name] = process.env[name];
  }
  // Registered before Miniflare's own handlers: exiting runs its exit hook, which kills workerd
  // and removes its temporary folder, and the relay ends with status 0.
  process.on("SIGINT", () => process.exit(0));
  process.on("SIGTERM", () => process.exit(0));
  const relay = await startRelay({ port, tls, bindings });
  console.log(`relay: ${relay.url}`);
  console.log(`ca: ${tls.caFile}`);
}

if (process.argv[1] && import.meta.url === pathToFileURL(path.resolve(process.argv[1])).href) {
  main().catch((error) => {
    const inUse = /address already in use/i.test(error.message);
    console.error(inUse
      ? `local relay: the port is already in use; set RELAY_PORT to another port (${error.message})`
      : `local relay: ${error.message}`);
    process.exit(1);
  });
}
