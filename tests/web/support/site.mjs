// The site as the build stages it: setup/public plus the files that have one source elsewhere
// (the shared share card and developer logo from assets/, jsQR from node_modules), copied into
// a temporary folder. `missing` names sources that are not there (yet).
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const repositoryRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "..");

const FROM_PUBLIC = ["index.html", "i18n.js", "desktop-input.js", "brand-theme.css", "style.css", "settings-ui.css",
  "settings-ui.js", "viewer.js", "media.js", "portal.js", "logo.svg", "host.js", "host.css", "qr-scan.js",
  ".well-known/assetlinks.json"];
const ELSEWHERE = {
  "share-ui.js": "assets/share-ui.js",
  "developer-logo.jpg": "assets/developer-logo.jpg",
  "qr-decoder.js": "node_modules/jsqr/dist/jsQR.js",
  "qr-decoder.LICENSE.txt": "node_modules/jsqr/LICENSE",
};

export function stageSite() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "corvane-site-"));
  const missing = [];
  const sources = [...FROM_PUBLIC.map((name) => [name, path.join("setup", "public", name)]), ...Object.entries(ELSEWHERE)];
  for (const [name, source] of sources) {
    const from = path.join(repositoryRoot, source);
    if (!fs.existsSync(from)) {
      missing.push(source);
      continue;
    }
    fs.mkdirSync(path.dirname(path.join(folder, name)), { recursive: true });
    fs.copyFileSync(from, path.join(folder, name));
  }
  return { folder, missing, remove: () => fs.rmSync(folder, { recursive: true, force: true }) };
}
