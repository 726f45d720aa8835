#!/usr/bin/env node
// Stages the public site: the files the relay serves and the bridge publishes, gathered from
// their one source each (the site's own folder, the local page's shared files, jsQR from npm),
// with the two values that differ per site written in: the mirror-site origin the page's QR
// scanner accepts, and the Android app's signing certificate for the app-link file.
//
//   node tools/stage-site.mjs [FOLDER] [--mirror-origin=ORIGIN] [--android-certificate=SHA256]
//
// FOLDER (default build/site) must be new, empty, or a folder this stager filled before: it
// removes whatever it staged there that is no longer part of the site, and refuses a folder
// holding anything else.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const repositoryRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
export const defaultSiteFolder = path.join(repositoryRoot, "build", "site");
// The bridge's CORVANE_MIRROR_ORIGIN default: pairing QR codes carry it.
export const defaultMirrorOrigin = "https://corvane.oxae.id";
export const androidPackage = "app.ombrix.desktopmirror";

const publicFolder = path.join(repositoryRoot, "setup", "public");
const localPage = path.join(repositoryRoot, "assets");
const jsqr = path.join(repositoryRoot, "node_modules", "jsqr");
// What this stager put into a folder, so that a later run removes only its own files.
const RECORD = ".staged-site";

// Site path (without the leading "/") → source file, or null for a file made here. The order is
// the site bundle's. Each entry sits on a line of its own: the build reads the names from them.
export const siteFiles = [
  ["index.html", path.join(publicFolder, "index.html")],
  ["i18n.js", path.join(publicFolder, "i18n.js")],
  ["desktop-input.js", path.join(publicFolder, "desktop-input.js")],
  ["brand-theme.css", path.join(publicFolder, "brand-theme.css")],
  ["style.css", path.join(publicFolder, "style.css")],
  ["settings-ui.css", path.join(publicFolder, "settings-ui.css")],
  ["settings-ui.js", path.join(publicFolder, "settings-ui.js")],
  ["viewer.js", path.join(publicFolder, "viewer.js")],
  ["media.js", path.join(publicFolder, "media.js")],
  ["portal.js", path.join(publicFolder, "portal.js")],
  ["logo.svg", path.join(publicFolder, "logo.svg")],
  ["developer-logo.jpg", path.join(localPage, "developer-logo.jpg")],
  ["share-ui.js", path.join(localPage, "share-ui.js")],
  ["host.js", path.join(publicFolder, "host.js")],
  ["host.css", path.join(publicFolder, "host.css")],
  ["qr-scan.js", path.join(publicFolder, "qr-scan.js")],
  ["qr-decoder.js", path.join(jsqr, "dist", "jsQR.js")],
  ["qr-decoder.LICENSE.txt", path.join(jsqr, "LICENSE")],
  [".well-known/assetlinks.json", null],
];

const ORIGIN_META = /<meta name="corvane-mirror-origin" content="[^"]*">/g;

function attributeText(text) {
  return text.replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

/** An https origin without path, query or credentials (one trailing "/" allowed); throws otherwise. */
export function mirrorOriginOf(text) {
  let url;
  try {
    url = new URL(text);
  } catch {
    throw new Error(`the mirror-site origin is not a URL: ${text}`);
  }
  if (url.protocol !== "https:" || url.username || url.password || url.pathname !== "/" || url.search || url.hash ||
      !/^https:\/\/[^/?#]+\/?$/i.test(text)) {
    throw new Error(`the mirror-site origin is not an https origin: ${text}`);
  }
  return url.origin;
}

/** The page with the mirror-site origin written into its one origin tag; throws without exactly one. */
export function withMirrorOrigin(page, origin) {
  const found = page.match(ORIGIN_META) ?? [];
  if (found.length !== 1) throw new Error(`index.html has ${found.length} mirror-origin tags, expected one`);
  return page.replace(ORIGIN_META, `<meta name="corvane-mirror-origin" content="${attributeText(mirrorOriginOf(origin))}">`);
}

/** A SHA-256 certificate fingerprint as 32 upper-case hexadecimal pairs joined by colons. */
export function fingerprintOf(text) {
  const hex = /^[0-9A-Fa-f]{64}$/.test(text) ? text
    : /^[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){31}$/.test(text) ? text.replaceAll(":", "") : null;
  if (!hex) throw new Error(`not a SHA-256 certificate fingerprint (64 hexadecimal digits, colons allowed): ${text}`);
  return hex.toUpperCase().match(/../g).join(":");
}

/**
 * The app-link file: one statement for the Android app signed with that certificate, or, without
 * one, no statement at all (an empty list), since a wrong fingerprint would only be a false claim.
 */
export function assetLinks(certificate = "") {
  if (!certificate) return "[]\n";
  const statement = {
    relation: ["delegate_permission/common.handle_all_urls"],
    target: {
      namespace: "android_app",
      package_name: androidPackage,
      sha256_cert_fingerprints: [fingerprintOf(certificate)],
    },
  };
  return JSON.stringify([statement], null, 2) + "\n";
}

function listFiles(folder, prefix = "") {
  const found = [];
  for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
    const name = prefix + entry.name;
    if (entry.isDirectory()) found.push(...listFiles(path.join(folder, entry.name), name + "/"));
    else found.push(name);
  }
  return found;
}

function sameBytes(file, bytes) {
  try {
    return fs.readFileSync(file).equals(bytes);
  } catch {
    return false;
  }
}

function writeIfChanged(target, bytes) {
  if (sameBytes(target, bytes)) return;
  fs.mkdirSync(path.dirname(target), { recursive: true });
  const temporary = `${target}.${process.pid}.tmp`;
  fs.writeFileSync(temporary, bytes);
  fs.renameSync(temporary, target);
}

function recordedNames(folder) {
  try {
    return new Set(fs.readFileSync(path.join(folder, RECORD), "utf8").split("\n").filter(Boolean));
  } catch {
    return new Set();
  }
}

/**
 * What may be in a folder before staging: site files, files an earlier staging put there, and
 * another stager's file in flight. Anything else is someone else's, and the folder is refused.
 */
function checkTarget(folder, wanted) {
  let stat;
  try {
    stat = fs.statSync(folder);
  } catch (error) {
    if (error.code === "ENOENT") return new Set();
    throw error;
  }
  if (!stat.isDirectory()) throw new Error(`refusing to stage into ${folder}: it is not a folder`);
  const recorded = recordedNames(folder);
  const ours = (name) => wanted.has(name) || recorded.has(name);
  const foreign = listFiles(folder).filter((name) => {
    if (name === RECORD || ours(name)) return false;
    const inFlight = /^(.+)\.\d+\.tmp$/.exec(name);
    return !(inFlight && ours(inFlight[1]));
  });
  if (foreign.length) {
    const shown = foreign.slice(0, 5).join(", ") + (foreign.length > 5 ? `, and ${foreign.length - 5} more` : "");
    throw new Error(`refusing to stage into ${folder}: it holds files that are not the site's (${shown}); ` +
      "stage into the build's site folder or a new, empty one");
  }
  return recorded;
}

/**
 * Writes the site into `folder`: every file replaced atomically and only when it changed, so a
 * relay serving the folder meanwhile never sees half a file; what an earlier staging left there
 * that is no longer part of the site is removed. Throws, naming the file, when a source is
 * missing, and refuses a folder that holds anything but the site (nothing is written then).
 */
export function stageSite(folder = defaultSiteFolder, { mirrorOrigin = defaultMirrorOrigin, androidCertificate = "" } = {}) {
  const missing = siteFiles.filter(([, source]) => source && !fs.existsSync(source)).map(([, source]) => source);
  if (missing.length) {
    const hint = missing.some((file) => file.startsWith(jsqr)) ? " (run scripts/deps to install the npm packages)" : "";
    throw new Error("site source missing: " + missing.join(", ") + hint);
  }
  const wanted = new Set(siteFiles.map(([name]) => name));
  const recorded = checkTarget(folder, wanted);
  const contents = siteFiles.map(([name, source]) => {
    if (name === ".well-known/assetlinks.json") return [name, Buffer.from(assetLinks(androidCertificate))];
    const bytes = fs.readFileSync(source);
    if (name === "index.html") return [name, Buffer.from(withMirrorOrigin(bytes.toString("utf8"), mirrorOrigin))];
    return [name, bytes];
  });
  fs.mkdirSync(folder, { recursive: true });
  for (const [name, bytes] of contents) writeIfChanged(path.join(folder, name), bytes);
  for (const name of recorded) {
    const target = path.resolve(folder, name);
    if (!wanted.has(name) && target.startsWith(path.resolve(folder) + path.sep)) fs.rmSync(target, { force: true });
  }
  writeIfChanged(path.join(folder, RECORD), Buffer.from([...wanted].join("\n") + "\n"));
  return folder;
}

function parseArguments(args) {
  const options = {};
  let folder;
  for (const argument of args) {
    const option = /^--(mirror-origin|android-certificate)=(.*)$/.exec(argument);
    if (option) options[option[1] === "mirror-origin" ? "mirrorOrigin" : "androidCertificate"] = option[2];
    else if (argument.startsWith("--") || folder !== undefined) throw new Error(`unexpected argument: ${argument}`);
    else folder = path.resolve(argument);
  }
  return { folder, options };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    const { folder, options } = parseArguments(process.argv.slice(2));
    console.log("site: " + stageSite(folder, options));
  } catch (error) {
    console.error("stage-site: " + error.message);
    process.exit(1);
  }
}
