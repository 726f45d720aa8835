// The shipped bridge's approval prompt (zenity on a private X screen) goes away with the
// request it asks about: when sharing is stopped on the local page, when the bridge quits
// on SIGTERM and (not yet) when the viewer leaves. Its window leaves the screen and its
// process ends, so no late answer can be given to a request that is gone.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { artifactsFolder, hostReport, CHROMIUM, connect, openViewer, repositoryRoot, startHost, startWorld,
  waitUntil } from "./harness.mjs";
import { onPath, startDisplay } from "./x_screen.mjs";

const BRIDGE = process.env.OXAE_BRIDGE_BINARY || path.join(repositoryRoot, "build", "asan", "bin", "oxae-bridge");
// No language file yet, so the native texts are English.
const PROMPT_TITLE = "^Corvane \\(Confirmation [0-9a-f]{8}\\)$";

const missing = [CHROMIUM, BRIDGE].find((file) => !fs.existsSync(file)) ||
  ["Xvfb", "xdotool", "zenity"].find((tool) => !onPath(tool));

// Ended, or a zombie nobody reaped (once the bridge is gone, its children belong to init).
function ended(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/stat`, "utf8").replace(/^.*\) /s, "").startsWith("Z");
  } catch {
    return true;
  }
}

describe("the approval prompt of the shipped bridge", { skip: missing ? `${missing} is missing` : false }, () => {
  let world;
  let display;
  let host;
  let artifacts;

  const explain = () => hostReport(world, host);

  before(async () => {
    artifacts = artifactsFolder("e2e-prompt-close");
    display = await startDisplay({ width: 1024, height: 768 });
    world = await startWorld();
    host = await startHost(world, { binary: BRIDGE, env: { DISPLAY: display.name } });
  });

  after(async () => {
    await host?.stop().catch(() => null);
    if (host) fs.writeFileSync(path.join(artifacts, "bridge-output.txt"), host.output);
    await world?.close();
    display?.close();
  });

  // Starts sharing and lets a viewer ask: the prompt on screen, its zenity process and the page.
  async function openPrompt() {
    assert.deepEqual(await display.windows(PROMPT_TITLE), [], "a prompt left over from an earlier test");
    const sharing = await host.share();
    const page = await openViewer(world);
    await connect(page, sharing);
    const window = await display.window(PROMPT_TITLE, explain);
    const { stdout } = await display.x("xdotool", ["getwindowpid", window]);
    assert.equal((await host.sharing()).state, "approval");
    return { page, pid: Number(stdout.trim()) };
  }

  async function assertClosed(prompt, cause) {
    await waitUntil(async () => (await display.windows(PROMPT_TITLE)).length === 0,
      async () => `the prompt to leave the screen after ${cause}; ${await explain()}`, 15000);
    await waitUntil(() => ended(prompt.pid), `zenity (${prompt.pid}) to end after ${cause}`, 5000);
  }

  test("a stop on the local page closes it", async () => {
    const prompt = await openPrompt();
    const stopped = await host.local("stop", {});
    assert.equal(stopped.status, 200);
    await assertClosed(prompt, "the stop");
    assert.equal((await host.sharing()).state, "stopped");
    await prompt.page.context().close();
  });

  test("the bridge quitting on SIGTERM closes it", async () => {
    const prompt = await openPrompt();
    host.child.kill("SIGTERM");
    const exit = await Promise.race([host.exited,
      new Promise((resolve) => setTimeout(() => resolve("still running"), 30000))]);
    // Leaks and sanitizer reports end the process with a failure status.
    assert.deepEqual(exit, { code: 0, signal: null }, host.output.slice(-4000));
    await assertClosed(prompt, "the bridge quit");
    await prompt.page.context().close();
  });
});
