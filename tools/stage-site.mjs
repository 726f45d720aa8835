#!/usr/bin/env node
// Stages the public site: the files the relay serves and the bridge publishes, gathered from
// their one source each (the site's own folder, the local page's shared files, jsQR from npm).
//
//   node tools/stage-site.mjs [FOLDER]     default: build/site
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const repositoryRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

const publicFolder = path.join(repositoryRoot, "setup", "public");
const localPage = path.join(repositoryRoot, "assets");
const jsqr = path.join(repositoryRoot, "node_modules", "jsqr");

// Site path (without the leading "/") → source file. The order is the site bundle's.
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
  [".well-known/assetlinks.json", path.join(publicFolder, ".well-known", "assetlinks.json")],
];

function sameBytes(file, bytes) {
  try {
    return fs.readFileSync(file).equals(bytes);
  } catch {
    return false;
  }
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

/**
 * Writes the site into `folder`: every file replaced atomically and only when it changed, so
 * a relay serving the folder meanwhile never sees half a file; anything else there is removed.
 * Throws, naming the file, when a source is missing.
 */
export function stageSite(folder = path.join(repositoryRoot, "build", "site")) {
  const missing = siteFiles.filter(([, source]) => !fs.existsSync(source)).map(([, source]) => source);
  if (missing.length) {
    const hint = missing.some((file) => file.startsWith(jsqr)) ? " (run scripts/deps to install the npm packages)" : "";
    throw new Error("site source missing: " + missing.join(", ") + hint);
  }
  fs.mkdirSync(folder, { recursive: true });
  const wanted = new Set(siteFiles.map(([name]) => name));
  for (const [name, source] of siteFiles) {
    const target = path.join(folder, name);
    const bytes = fs.readFileSync(source);
    if (sameBytes(target, bytes)) continue;
    fs.mkdirSync(path.dirname(target), { recursive: true });
    const temporary = `${target}.${process.pid}.tmp`;
    fs.writeFileSync(temporary, bytes);
    fs.renameSync(temporary, target);
  }
  for (const name of listFiles(folder)) {
    // Another stager's file in flight is left to it.
    if (!wanted.has(name) && !name.endsWith(".tmp")) fs.rmSync(path.join(folder, name), { force: true });
  }
  return folder;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    const folder = stageSite(process.argv[2] ? path.resolve(process.argv[2]) : undefined);
    console.log("site: " + folder);
  } catch (error) {
    console.error("stage-site: " + error.message);
    process.exit(1);
  }
}
