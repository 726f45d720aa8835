// The public site in Chromium as the person at the PC meets it: a browser that hands
// corvane: links to the desktop (a stand-in xdg-open that only writes them down), the second
// start of the bridge program that the desktop would make with such a link, and the
// accessibility audit (axe-core) of whatever the page shows.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { CHROMIUM, CHROMIUM_ARGS, repositoryRoot, waitUntil } from "./harness.mjs";
import { trustKeyOf } from "../support/chromium.mjs";
import { track, exited, stopProcess } from "../support/system.mjs";
import { desktopStandIns } from "../support/desktop_stand_ins.mjs";

export { desktopStandIns };

export const BRIDGE = process.env.OXAE_BRIDGE_BINARY || path.join(repositoryRoot, "build", "asan", "bin", "oxae-bridge");
export const AXE = path.join(repositoryRoot, "node_modules", "axe-core", "axe.min.js");
export const PHONE = { width: 390, height: 844 };
export const DESKTOP = { width: 1280, height: 800 };
export const LINK = /^corvane:\/\/open\?state=[0-9a-f]{64}$/;

// Chromium with a profile of its own in which the site's origin may open corvane: links
// without asking (the choice a person makes once in the browser's prompt), so a click on
// the site's link button reaches the desktop's xdg-open. Playwright's own browser cannot
// carry such a preference, hence a persistent context.
export async function launchLinkingBrowser(world, desktop, { viewport = DESKTOP, args = [] } = {}) {
  const profile = fs.mkdtempSync(path.join(world.root, "profile-"));
  fs.mkdirSync(path.join(profile, "Default"));
  fs.writeFileSync(path.join(profile, "Default", "Preferences"), JSON.stringify({
    protocol_handler: { allowed_origin_protocol_pairs: { [world.relay.url]: { corvane: true } } },
  }));
  const { chromium } = await import("playwright-core");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM, args: [...CHROMIUM_ARGS, trustKeyOf(world.tls.certFile), ...args],
    ignoreHTTPSErrors: true, viewport, env: { ...process.env, PATH: desktop.path },
  });
  return context;
}

// The desktop handing a link to the program: a second start of the real executable with
// the link as its one argument and the first one's environment. It must hand the link
// over and end by itself.
export async function secondStart(host, link, { binary = BRIDGE, limitMs = 30000 } = {}) {
  const child = track(spawn(binary, [link], { env: host.env, stdio: ["ignore", "pipe", "pipe"] }));
  let output = "";
  child.stdout.on("data", (chunk) => { output += chunk; });
  child.stderr.on("data", (chunk) => { output += chunk; });
  const status = await exited(child, limitMs);
  if (status === null) {
    await stopProcess(child);
    return { status: null, output, timedOut: true };
  }
  return { status, output, timedOut: false };
}

// The link the page handed to the desktop after `before` earlier ones.
export function nextLink(desktop, before, limitMs = 15000) {
  return waitUntil(() => {
    const opened = desktop.opened();
    return opened.length > before ? opened[before] : null;
  }, () => "the page to hand a corvane: link to xdg-open; the desktop saw " + JSON.stringify(desktop.calls()), limitMs)
    .then((args) => {
      if (args.length !== 1) throw new Error("xdg-open was given " + JSON.stringify(args));
      return args[0];
    });
}

// axe-core's findings on the page as it stands (all default rules), in a form that reads
// well in a failure: rule, impact, why, and each element with axe's own summary.
export async function audit(page, { exclude = [] } = {}) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.addScriptTag({ path: AXE });
  const result = await page.evaluate(async (excluded) => {
    // Colours are judged as they settle, not halfway through a fade.
    await Promise.all(document.getAnimations()
      .filter((animation) => Number.isFinite(animation.effect?.getComputedTiming().endTime))
      .map((animation) => animation.finished.catch(() => {})));
    // The default rules, and one still marked experimental: a control's accessible name
    // must contain its visible text (speech users say what they see).
    const found = await window.axe.run({ exclude: excluded.map((selector) => [selector]) },
      { resultTypes: ["violations"], rules: { "label-content-name-mismatch": { enabled: true } } });
    return found.violations.map((v) => ({
      id: v.id, impact: v.impact, help: v.help,
      nodes: v.nodes.map((n) => ({ target: n.target.join(" "), html: n.html.slice(0, 200), summary: n.failureSummary })),
    }));
  }, exclude);
  return result;
}

export function describeViolations(where, violations) {
  return violations.map((v) => `[${where}] ${v.id} (${v.impact}): ${v.help}\n` + v.nodes.map((n) =>
    `    ${n.target}\n      ${n.html}\n      ${(n.summary || "").replaceAll("\n", "\n      ")}`).join("\n")).join("\n");
}
