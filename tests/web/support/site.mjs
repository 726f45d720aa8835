// The site as the build stages it (tools/stage-site.mjs), in a temporary folder of its own.
// `missing` names the message of a staging that could not run because sources are not there
// (the npm packages before scripts/deps, say).
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { repositoryRoot, stageSite as stage } from "../../../tools/stage-site.mjs";

export { repositoryRoot };

export function stageSite() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "corvane-site-"));
  const missing = [];
  try {
    stage(folder);
  } catch (error) {
    if (!/site source missing/.test(error.message)) throw error;
    missing.push(error.message);
  }
  return { folder, missing, remove: () => fs.rmSync(folder, { recursive: true, force: true }) };
}
