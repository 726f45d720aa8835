// The shipped bridge binary end to end on a private X screen: its X11 capture and input,
// its zenity approval prompt answered by a hand on the keyboard (xdotool), and the viewer
// in Chromium against the local relay (see harness.mjs).
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { artifactsFolder, hostReport, connect, missingTool, openViewer, repositoryRoot, startHost, startWorld,
  viewerState as state, waitUntil } from "./harness.mjs";
import { pictureBox } from "./viewer-session.mjs";
import { onPath, startDisplay } from "./x_screen.mjs";

const BRIDGE = process.env.OXAE_BRIDGE_BINARY || path.join(repositoryRoot, "build", "asan", "bin", "oxae-bridge");
const SCREEN = { width: 1600, height: 900 };
const ROOT_COLOUR = [0x2b, 0x58, 0x76];
const SECOND_ROOT_COLOUR = [0xc0, 0x30, 0x40];
// A window with a solid background, so a spot of the picture can be told from the root.
const PANEL = { x: 1200, y: 560, size: 240, colour: [0xe0, 0xa0, 0x30] };
// No language file yet, so the native texts are English.
const PROMPT_TITLE = "^Corvane \\(Confirmation [0-9a-f]{8}\\)$";

const hex = ([r, g, b]) => "#" + [r, g, b].map((v) => v.toString(16).padStart(2, "0")).join("");

const tools = ["Xvfb", "xdotool", "zenity", "xsetroot", "xlogo", "xev"];
const missing = missingTool(BRIDGE) || tools.find((tool) => !onPath(tool));

// What zenity was asked to show, read from its command line.
async function promptOf(display, window) {
  const { stdout } = await display.x("xdotool", ["getwindowpid", window]);
  const argv = fs.readFileSync(`/proc/${stdout.trim()}/cmdline`, "utf8").split("\0");
  return { title: (await display.x("xdotool", ["getwindowname", window])).stdout.trim(),
    text: (argv.find((a) => a.startsWith("--text=")) || "").slice("--text=".length),
    defaultCancel: argv.includes("--default-cancel") };
}

async function answerPrompt(display, window, keys) {
  await display.x("xdotool", ["windowfocus", "--sync", window, "key", "--delay", "50", keys]);
}

// RGB of frame pixels, read from the viewer's canvas.
function pixels(page, points) {
  return page.evaluate((spots) => {
    const canvas = document.getElementById("video");
    const context = canvas.getContext("2d");
    return spots.map(([x, y]) => Array.from(context.getImageData(x, y, 1, 1).data.slice(0, 3)));
  }, points);
}

function near(actual, expected, tolerance = 12) {
  return actual.every((value, i) => Math.abs(value - expected[i]) <= tolerance);
}

// Page coordinates of a frame pixel.
async function pagePoint(page, x, y) {
  const box = await pictureBox(page);
  return { x: box.left + ((x + 0.5) / SCREEN.width) * box.width, y: box.top + ((y + 0.5) / SCREEN.height) * box.height };
}

describe("the shipped bridge on an X screen", { skip: missing ? `${missing} is missing` : false }, () => {
  let world;
  let display;
  let host;
  let keys;
  let artifacts;

  const explain = () => hostReport(world, host);

  before(async () => {
    artifacts = artifactsFolder("e2e-real");
    display = await startDisplay(SCREEN);
    await display.x("xsetroot", ["-solid", hex(ROOT_COLOUR)]);
    display.start("xlogo", ["-geometry", `${PANEL.size}x${PANEL.size}+${PANEL.x}+${PANEL.y}`, "-bg", hex(PANEL.colour)]);
    await display.window("^xlogo$");
    // Key presses that reach the root window, one event description per block.
    keys = { text: "" };
    const xev = display.start("xev", ["-root", "-event", "keyboard"]);
    xev.stdout.on("data", (chunk) => { keys.text += chunk; });
    world = await startWorld();
    host = await startHost(world, { binary: BRIDGE, env: { DISPLAY: display.name } });
  });

  after(async () => {
    const ended = await host?.stop().catch(() => null);
    if (host) fs.writeFileSync(path.join(artifacts, "bridge-output.txt"), host.output);
    await world?.close();
    display?.close();
    // Leaks and sanitizer reports end the process with a failure status.
    if (ended) assert.deepEqual(ended, { code: 0, signal: null }, host.output.slice(-4000));
  });

  test("approved at the prompt, the viewer sees the X screen and drives its pointer and keys", async (t) => {
    const sharing = await host.share();
    const page = await openViewer(world);
    await connect(page, sharing);

    const window = await display.window(PROMPT_TITLE, explain);
    const prompt = await promptOf(display, window);
    assert.match(prompt.text, /^Access request from Corvane Browser\.\n\nAllow this device to view your screen/);
    assert.ok(prompt.defaultCancel, "Enter must not approve");
    assert.equal((await host.sharing()).state, "approval");
    await answerPrompt(display, window, "alt+y");
    const approvedAt = Date.now();
    await waitUntil(async () => (await state(page)).connected, async () => "the viewer to connect: " +
      JSON.stringify(await state(page)) + "\n" + host.output.slice(-2000), 30000);
    t.diagnostic(`connected ${Date.now() - approvedAt} ms after the approval`);
    // The screen is still: the viewer acknowledges its one picture, which then is not sent again.
    await waitUntil(async () => (await state(page)).framesDrawn > 0, async () => "frames in the viewer: " +
      JSON.stringify(await state(page)) + "\n" + host.output.slice(-2000), 30000);
    const shown = await state(page);
    assert.equal(shown.frameWidth, SCREEN.width);
    assert.equal(shown.frameHeight, SCREEN.height);
    assert.equal((await host.sharing()).state, "connected");
    assert.equal((await host.sharing()).route, "internet-direct");

    const rootSpots = [[20, 20], [800, 450], [1580, 880], [20, 880]];
    // xlogo draws its black strokes into the corners; the middle of each edge keeps the panel colour.
    const panelSpots = [[PANEL.x + PANEL.size / 2, PANEL.y + 8], [PANEL.x + 8, PANEL.y + PANEL.size / 2]];
    const seen = await pixels(page, [...rootSpots, ...panelSpots]);
    await page.screenshot({ path: path.join(artifacts, "connected.png") });
    for (const [i, spot] of [...rootSpots, ...panelSpots].entries()) {
      const expected = i < rootSpots.length ? ROOT_COLOUR : PANEL.colour;
      assert.ok(near(seen[i], expected), `pixel at ${spot}: ${seen[i]}, expected ${expected}`);
    }

    // The picture follows the screen, not a first grab.
    await display.x("xsetroot", ["-solid", hex(SECOND_ROOT_COLOUR)]);
    await waitUntil(async () => near((await pixels(page, [[20, 20]]))[0], SECOND_ROOT_COLOUR),
      async () => "the new root colour, seen: " + (await pixels(page, [[20, 20]]))[0]);

    for (const target of [{ x: 400, y: 225 }, { x: 1310, y: 830 }]) {
      const point = await pagePoint(page, target.x, target.y);
      await page.mouse.click(point.x, point.y);
      await waitUntil(async () => {
        const at = await display.pointer();
        return Math.abs(at.x - target.x) <= 2 && Math.abs(at.y - target.y) <= 2;
      }, async () => `the X pointer at ${JSON.stringify(target)}, it is at ${JSON.stringify(await display.pointer())}`);
    }

    // The pointer rests on the root, so with no window manager its key events reach xev there.
    await page.keyboard.press("Enter");
    await waitUntil(() => /KeyPress event[\s\S]*?keysym 0xff0d, Return/.test(keys.text) &&
      /KeyRelease event[\s\S]*?keysym 0xff0d, Return/.test(keys.text), () => "Return on the X screen: " + keys.text);
    assert.deepEqual(page.problems, []);

    const stopped = await host.local("stop", {});
    assert.equal(stopped.body.sharing.state, "stopped");
    await waitUntil(async () => !(await state(page)).connected, "the viewer to see the end");
    await page.context().close();
  });

  test("a No at the prompt turns the viewer away", async () => {
    const sharing = await host.share();
    const page = await openViewer(world);
    await connect(page, sharing);
    const window = await display.window(PROMPT_TITLE, explain);
    await answerPrompt(display, window, "alt+n");
    await waitUntil(async () => (await state(page)).status === "Komputer menolak permintaan akses.",
      async () => "the refusal, status: " + JSON.stringify((await state(page)).status));
    assert.equal((await state(page)).framesDrawn, 0);
    await waitUntil(async () => (await host.sharing()).state === "stopped", "the bridge to end the session");
    await page.context().close();
  });
});
