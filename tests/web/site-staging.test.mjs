// The staged site: exactly the published files, each from its one source, a page that refers
// to nothing outside them, the mirror-site origin and the app's certificate written in, and a
// stager that never touches a folder holding anything but the site.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { ensureCertificates, startRelay } from "../../tools/local-relay.mjs";
import {
  assetLinks, defaultMirrorOrigin, repositoryRoot, siteFiles, stageSite,
} from "../../tools/stage-site.mjs";

const stager = path.join(repositoryRoot, "tools", "stage-site.mjs");
const published = ["index.html", "i18n.js", "desktop-input.js", "brand-theme.css", "style.css", "settings-ui.css",
  "settings-ui.js", "viewer.js", "media.js", "portal.js", "logo.svg", "developer-logo.jpg", "share-ui.js", "host.js",
  "host.css", "qr-scan.js", "qr-decoder.js", "qr-decoder.LICENSE.txt", ".well-known/assetlinks.json"];
// The stager's note of what it staged, beside the site (the relay serves only the site's paths).
const RECORD = ".staged-site";
const CERTIFICATE = "3f:a0:5C:7e:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:01:02:03:04:05:06:07:08:09:0a:0b:0c";
const CERTIFICATE_FORM = "3F:A0:5C:7E:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:01:02:03:04:05:06:07:08:09:0A:0B:0C";

function filesUnder(folder, prefix = "") {
  return fs.readdirSync(folder, { withFileTypes: true }).flatMap((entry) => entry.isDirectory()
    ? filesUnder(path.join(folder, entry.name), prefix + entry.name + "/")
    : [prefix + entry.name]);
}

function snapshot(folder) {
  return Object.fromEntries(filesUnder(folder).sort().map((name) => [name, fs.readFileSync(path.join(folder, name), "utf8")]));
}

function withFolder(work) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "oxae-site-"));
  try {
    return work(folder);
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

function mirrorOriginIn(page) {
  const found = [...page.matchAll(/<meta name="corvane-mirror-origin" content="([^"]*)">/g)];
  assert.equal(found.length, 1, "one mirror-origin tag");
  return found[0][1];
}

test("a new or empty folder gets exactly the published files", () => {
  withFolder((folder) => {
    stageSite(path.join(folder, "new", "site"));
    assert.deepEqual(filesUnder(path.join(folder, "new", "site")).sort(), [...published, RECORD].sort());
  });
  withFolder((folder) => {
    stageSite(folder);
    assert.deepEqual(filesUnder(folder).sort(), [...published, RECORD].sort());
  });
});

test("restaging removes what an earlier staging left that is no longer part of the site", () => withFolder((folder) => {
  stageSite(folder);
  // As if an older list had named a page that the site no longer has.
  fs.writeFileSync(path.join(folder, "old-page.html"), "stale");
  fs.appendFileSync(path.join(folder, RECORD), "old-page.html\n");
  // Another stager's file in flight is left to it.
  fs.writeFileSync(path.join(folder, "index.html.4242.tmp"), "half");
  stageSite(folder);
  assert.deepEqual(filesUnder(folder).sort(), [...published, RECORD, "index.html.4242.tmp"].sort());
}));

test("a folder holding anything but the site is refused and left as it was", () => {
  const cases = [
    ["a file of someone else's", { "notes.txt": "mine" }],
    ["a working tree", { "package.json": "{}", "index.html": "<p>mine</p>" }],
    ["a file in a site subfolder", { ".well-known/other.json": "{}" }],
    ["a temporary file that is not a stager's", { "draft.tmp": "mine", "index.html.tmp": "mine" }],
  ];
  for (const [what, files] of cases) {
    withFolder((folder) => {
      for (const [name, text] of Object.entries(files)) {
        fs.mkdirSync(path.dirname(path.join(folder, name)), { recursive: true });
        fs.writeFileSync(path.join(folder, name), text);
      }
      const before = snapshot(folder);
      assert.throws(() => stageSite(folder), /refusing to stage into .*not the site's/, what);
      assert.deepEqual(snapshot(folder), before, what);
    });
  }
  withFolder((folder) => {
    fs.writeFileSync(path.join(folder, "site"), "a file");
    assert.throws(() => stageSite(path.join(folder, "site")), /is not a folder/);
  });
});

test("from the command line, the current folder of a working tree is refused", () => withFolder((folder) => {
  fs.writeFileSync(path.join(folder, "README.md"), "# mine\n");
  const run = spawnSync(process.execPath, [stager, "."], { cwd: folder, encoding: "utf8" });
  assert.equal(run.status, 1, run.stdout);
  assert.match(run.stderr, /^stage-site: refusing to stage into .*README\.md/);
  assert.deepEqual(filesUnder(folder), ["README.md"]);
  const staged = spawnSync(process.execPath, [stager, "site", "--mirror-origin=https://mirror.test/",
    `--android-certificate=${CERTIFICATE}`], { cwd: folder, encoding: "utf8" });
  assert.equal(staged.status, 0, staged.stderr);
  assert.equal(mirrorOriginIn(fs.readFileSync(path.join(folder, "site", "index.html"), "utf8")), "https://mirror.test");
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(folder, "site", ".well-known", "assetlinks.json"), "utf8"))[0]
    .target.sha256_cert_fingerprints, [CERTIFICATE_FORM]);
}));

test("the page carries the mirror-site origin it was staged with", () => withFolder((folder) => {
  const cases = [
    [undefined, defaultMirrorOrigin],
    ["https://127.0.0.1:8443", "https://127.0.0.1:8443"],
    ["https://Mirror.Example/", "https://mirror.example"],
  ];
  for (const [given, expected] of cases) {
    stageSite(folder, given === undefined ? {} : { mirrorOrigin: given });
    assert.equal(mirrorOriginIn(fs.readFileSync(path.join(folder, "index.html"), "utf8")), expected, String(given));
  }
  assert.equal(defaultMirrorOrigin, "https://corvane.oxae.id");
  for (const refused of ["http://mirror.example", "https://mirror.example/site", "https://mirror.example/?x",
    "https://user@mirror.example", "mirror.example", ""]) {
    assert.throws(() => stageSite(folder, { mirrorOrigin: refused }), /mirror-site origin/, refused);
  }
  // The source page carries the default, so a page read straight from the sources behaves as published.
  assert.equal(mirrorOriginIn(fs.readFileSync(path.join(repositoryRoot, "setup", "public", "index.html"), "utf8")),
    defaultMirrorOrigin);
}));

test("the app-link file names the app's certificate, or makes no statement without one", () => withFolder((folder) => {
  const links = () => JSON.parse(fs.readFileSync(path.join(folder, ".well-known", "assetlinks.json"), "utf8"));
  stageSite(folder);
  assert.deepEqual(links(), []);
  for (const given of [CERTIFICATE, CERTIFICATE.replaceAll(":", ""), CERTIFICATE_FORM.toLowerCase()]) {
    stageSite(folder, { androidCertificate: given });
    assert.deepEqual(links(), [{
      relation: ["delegate_permission/common.handle_all_urls"],
      target: { namespace: "android_app", package_name: "app.ombrix.desktopmirror", sha256_cert_fingerprints: [CERTIFICATE_FORM] },
    }], given);
  }
  for (const refused of ["00", CERTIFICATE + ":0D", CERTIFICATE.replace("3f", "3g"), "SHA256:" + CERTIFICATE]) {
    assert.throws(() => assetLinks(refused), /SHA-256 certificate fingerprint/, refused);
  }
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
  for (const name of [...Object.keys(sources), ".well-known/assetlinks.json"]) {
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

test("the local relay serves the site with its own origin and leaves the given folder as it was", async () => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "oxae-relay-site-"));
  let relay;
  try {
    const site = stageSite(path.join(folder, "site"));
    const before = snapshot(site);
    const tls = ensureCertificates(path.join(folder, "tls"));
    relay = await startRelay({ site, port: 0, tls, bindings: { PUBLIC_HOSTS: "true", SERVER_KEY: "s".repeat(40) } });
    const page = await new Promise((resolve, reject) => {
      https.get(relay.url + "/", { ca: fs.readFileSync(tls.caFile) }, (response) => {
        let body = "";
        response.setEncoding("utf8");
        response.on("data", (chunk) => { body += chunk; });
        response.on("end", () => resolve({ status: response.statusCode, body }));
      }).on("error", reject);
    });
    assert.equal(page.status, 200);
    assert.match(relay.url, /^https:\/\/127\.0\.0\.1:\d+$/);
    assert.equal(mirrorOriginIn(page.body), relay.url);
    assert.deepEqual(snapshot(site), before);
  } finally {
    await relay?.mf.dispose();
    fs.rmSync(folder, { recursive: true, force: true });
  }
});

test("the build reads the site's names from the stager's list", () => {
  // tools/CMakeLists.txt takes every list line: two spaces, then ["name",
  const text = fs.readFileSync(stager, "utf8");
  const names = [...text.matchAll(/\n {2}\["([^"]+)",/g)].map((match) => match[1]);
  assert.deepEqual(names, siteFiles.map(([name]) => name));
});
