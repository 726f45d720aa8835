// The staged site: exactly the published files, each from its one source, and a page that
// refers to nothing outside them.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { repositoryRoot, siteFiles, stageSite } from "../../tools/stage-site.mjs";

const published = ["index.html", "i18n.js", "desktop-input.js", "brand-theme.css", "style.css", "settings-ui.css",
  "settings-ui.js", "viewer.js", "media.js", "portal.js", "logo.svg", "developer-logo.jpg", "share-ui.js", "host.js",
  "host.css", "qr-scan.js", "qr-decoder.js", "qr-decoder.LICENSE.txt", ".well-known/assetlinks.json"];

function filesUnder(folder, prefix = "") {
  return fs.readdirSync(folder, { withFileTypes: true }).flatMap((entry) => entry.isDirectory()
    ? filesUnder(path.join(folder, entry.name), prefix + entry.name + "/")
    : [prefix + entry.name]);
}

function withFolder(work) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "oxae-site-"));
  try {
    return work(folder);
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

test("the staged site holds exactly the published files, leftovers removed", () => withFolder((folder) => {
  fs.writeFileSync(path.join(folder, "old-page.html"), "stale");
  fs.mkdirSync(path.join(folder, ".well-known"));
  fs.writeFileSync(path.join(folder, ".well-known", "other.json"), "{}");
  stageSite(folder);
  assert.deepEqual(filesUnder(folder).sort(), [...published].sort());
}));

test("shared files have one source each and the QR decoder is jsQR unchanged", () => withFolder((folder) => {
  stageSite(folder);
  const sources = {
    "share-ui.js": path.join(repositoryRoot, "assets", "share-ui.js"),
    "developer-logo.jpg": path.join(repositoryRoot, "assets", "developer-logo.jpg"),
    "qr-decoder.js": path.join(repositoryRoot, "node_modules", "jsqr", "dist", "jsQR.js"),
    "qr-decoder.LICENSE.txt": path.join(repositoryRoot, "node_modules", "jsqr", "LICENSE"),
  };
  for (const [name, source] of Object.entries(sources)) {
    assert.ok(fs.readFileSync(path.join(folder, name)).equals(fs.readFileSync(source)), name);
  }
  for (const name of Object.keys(sources)) {
    assert.equal(fs.existsSync(path.join(repositoryRoot, "setup", "public", name)), false, `${name} has a second copy`);
  }
  assert.match(fs.readFileSync(path.join(folder, "qr-decoder.LICENSE.txt"), "utf8"), /Apache License/);
}));

test("every file the page loads is part of the site", () => withFolder((folder) => {
  stageSite(folder);
  const page = fs.readFileSync(path.join(folder, "index.html"), "utf8");
  const references = [...page.matchAll(/\b(?:src|href)="(\/[^"#?]*)"/g)].map((match) => match[1])
    .filter((reference) => reference !== "/" && !reference.startsWith("/downloads"));
  assert.ok(references.length > 0);
  for (const reference of references) {
    assert.ok(fs.existsSync(path.join(folder, reference.slice(1))), `${reference} is not staged`);
  }
}));

test("the app-link file is a statement list for the Android app", () => withFolder((folder) => {
  stageSite(folder);
  const statements = JSON.parse(fs.readFileSync(path.join(folder, ".well-known", "assetlinks.json"), "utf8"));
  assert.equal(statements.length, 1);
  assert.deepEqual(statements[0].relation, ["delegate_permission/common.handle_all_urls"]);
  assert.equal(statements[0].target.namespace, "android_app");
  assert.equal(statements[0].target.package_name, "app.ombrix.desktopmirror");
  for (const fingerprint of statements[0].target.sha256_cert_fingerprints) {
    assert.match(fingerprint, /^[0-9A-F]{2}(:[0-9A-F]{2}){31}$/);
  }
}));

test("a missing source stops the staging and names the file", () => withFolder((folder) => {
  const entry = siteFiles.find(([name]) => name === "qr-scan.js");
  const saved = entry[1];
  entry[1] = path.join(folder, "absent", "qr-scan.js");
  try {
    assert.throws(() => stageSite(path.join(folder, "site")), /site source missing: .*absent\/qr-scan\.js/);
  } finally {
    entry[1] = saved;
  }
}));
