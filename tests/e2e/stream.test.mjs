// What the viewer draws, end to end: the synthetic screen's pixels on the viewer's canvas, and
// the settings dialog changing the frame size the bridge sends.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { artifactsFolder, missingTool, startWorld, viewerState as state, waitUntil } from "./harness.mjs";
import { pair, readCanvas, withViewer } from "./viewer-session.mjs";

const missing = missingTool();
// A hung step fails its test rather than the whole run.
const LIMIT = 90000;

// Where the synthetic screen puts its red square in frame n of a width × height picture, and
// the gradient background it paints below it (the test host's pattern).
function square(n, width, height) {
  const side = Math.max(4, Math.floor(height / 4));
  const left = (n * Math.max(1, Math.floor(width / 64))) % Math.max(1, width - side);
  const top = Math.floor(height / 2) - Math.floor(side / 2);
  return { x: left + Math.floor(side / 2), y: top + Math.floor(side / 2) };
}
function background(n, width, height, x, y) {
  return [(n * 3) & 0x3f, 48 + Math.floor((y * 96) / height), 64 + Math.floor((x * 128) / width)];
}

function assertColour(actual, expected, what, tolerance = 20) {
  assert.ok(actual.every((value, i) => Math.abs(value - expected[i]) <= tolerance),
    `${what}: expected about ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
}

// Reads the canvas and checks it against the pattern of the frame number it shows: every
// cell plainly black or white (so the row really is a number, not noise), the background
// gradient of that frame, and the red square where that frame has it. Returns the number.
async function checkPicture(page, width, height) {
  const probe = [Math.floor(width * 0.75), Math.floor(height * 0.9)];
  const shown = await readCanvas(page, [probe]);
  assert.deepEqual([shown.width, shown.height], [width, height]);
  assert.ok(shown.cells.every((value) => value < 60 || value > 195), "frame-number cells: " + JSON.stringify(shown.cells));
  assert.ok(shown.frame > 0 && shown.frame < 100000, "frame number " + shown.frame);
  assertColour(shown.samples[0], background(shown.frame, width, height, ...probe), `background of frame ${shown.frame}`);
  // The square moves every frame: read where the current frame has it, and keep the sample
  // only when the frame did not change in between.
  const red = await waitUntil(async () => {
    const now = await readCanvas(page);
    const centre = square(now.frame, width, height);
    const read = await readCanvas(page, [[centre.x, centre.y]]);
    return read.frame === now.frame ? read.samples[0] : null;
  }, "two reads of the same frame");
  assertColour(red, [230, 40, 40], `the red square at ${width}×${height}`);
  return shown.frame;
}

describe("viewer picture end to end", { skip: missing ? `${missing} is missing` : false }, () => {
  let world;
  let artifacts;

  before(async () => {
    world = await startWorld();
    artifacts = artifactsFolder("e2e");
  });

  after(async () => {
    await world?.close();
  });

  test("the canvas shows the synthetic screen with a rising frame number", { timeout: LIMIT }, async () => {
    await withViewer(world, {}, async ({ page }) => {
      const { frameWidth: width, frameHeight: height } = await state(page);
      assert.deepEqual([width, height], [1600, 900]);

      const first = await checkPicture(page, width, height);
      await sleep(600);
      const second = await checkPicture(page, width, height);
      assert.ok(second > first, `frame ${second} after ${first}`);
      await page.screenshot({ path: path.join(artifacts, "picture.png") });
      assert.deepEqual(page.problems, []);
    });
  });

  test("the settings dialog changes the frame size and the choice survives a reload", { timeout: LIMIT }, async () => {
    await withViewer(world, {}, async ({ page, host }) => {

      // As a person would: open the dialog from the session bar, pick from the list, close it.
      const choose = async (text) => {
        await page.click("#sessionSettings");
        await page.waitForSelector("#settingsDialog[open]");
        await page.click("#resolutionButton");
        await page.locator("#resolutionOptions [role=option]", { hasText: text }).click();
        await page.click("#closeSettings");
        await page.waitForSelector("#settingsDialog:not([open])", { state: "attached" });
      };

      for (const [text, width, height] of [["1280 × 720", 1280, 720], ["960 × 540", 960, 540]]) {
        await choose(text);
        await waitUntil(async () => {
          const now = await state(page);
          return now.frameWidth === width && now.frameHeight === height;
        }, async () => `${width}×${height} frames, state: ` + JSON.stringify(await state(page)));
        const drawn = (await state(page)).framesDrawn;
        await waitUntil(async () => (await state(page)).framesDrawn > drawn + 3, "frames after the change");
        await checkPicture(page, width, height);
        assert.equal((await state(page)).status, "Pengaturan diterapkan");
        assert.equal((await host.sharing()).state, "connected");
      }
      const stored = JSON.parse(await page.evaluate(() => localStorage.getItem("corvane.viewer")));
      assert.equal(stored.version, 2);
      assert.equal(stored.resolution, "960,540");
      await page.screenshot({ path: path.join(artifacts, "settings-960.png") });

      // Leaving the page ends the session; the stored choice is what the next one asks for.
      await page.reload({ waitUntil: "load" });
      await page.waitForFunction(() => window.CorvaneViewer && window.CorvaneViewer.page);
      assert.equal((await state(page)).settings.resolution, "960,540");
      await waitUntil(async () => (await host.sharing()).state === "stopped", "the bridge to see the viewer leave");
      await pair(page, host, await host.share());
      const now = await state(page);
      assert.deepEqual([now.frameWidth, now.frameHeight], [960, 540]);
      assert.deepEqual(page.problems, []);
    });
  });
});
