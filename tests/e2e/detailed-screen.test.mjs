// A detailed screen on a narrow link: the bridge's real X11 capture of a root window drawn in
// one-pixel lines (a 1600 × 900 JPEG of about 600 KB, more than "frames" may hold at once),
// lo limited to 8 Mbit/s, the viewer in Chromium. The picture must arrive whole and soon, and
// once the viewer has it a still screen must cost next to nothing.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { onlyLoopback } from "../support/system.mjs";
import { artifactsFolder, connect, hostReport, missingTool, openViewer, shapeLoopback, startHost, startWorld,
  viewerState as state, waitUntil } from "./harness.mjs";
import { readCanvas } from "./viewer-session.mjs";
import { moduloRoot, onPath, startDisplay } from "./x_screen.mjs";

const SCREEN = { width: 1600, height: 900 };
const LINK_MBIT = 8;
// From the viewer's connection to the pattern on its canvas.
const FIRST_PICTURE_MS = 3000;
// What a still screen may cost on "frames" once the viewer shows it, and how long that is
// measured: longer than the once-a-second refresh an older viewer gets.
const STILL_BYTES_PER_SECOND = 60000;
const STILL_MEASURE_MS = 4000;

const missing = missingTool() || ["Xvfb", "xsetroot", "tc"].find((tool) => !onPath(tool)) ||
  (onlyLoopback() ? null : "a network namespace holding only lo");

// Runs in the page before its scripts: counts the bytes arriving on "frames", in all and per
// frame ID, and notes (in the page's own time, so a busy test runner adds nothing) when the
// peer connection first reported connected and when the canvas first got a picture.
function countFrames() {
  window.__framesBytes = 0;
  window.__frameBytes = {};
  window.__times = { connected: null, drawn: null };
  const stateHandler = Object.getOwnPropertyDescriptor(RTCPeerConnection.prototype, "onconnectionstatechange");
  Object.defineProperty(RTCPeerConnection.prototype, "onconnectionstatechange", {
    configurable: true,
    get() { return stateHandler.get.call(this); },
    set(fn) {
      stateHandler.set.call(this, fn && function (event) {
        if (this.connectionState === "connected" && window.__times.connected === null) window.__times.connected = performance.now();
        return fn.call(this, event);
      });
    },
  });
  const drawImage = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (...args) {
    const result = drawImage.apply(this, args);
    if (this.canvas.id === "video" && window.__times.drawn === null) window.__times.drawn = performance.now();
    return result;
  };
  const handler = Object.getOwnPropertyDescriptor(RTCDataChannel.prototype, "onmessage");
  Object.defineProperty(RTCDataChannel.prototype, "onmessage", {
    configurable: true,
    get() { return handler.get.call(this); },
    set(fn) {
      const channel = this;
      handler.set.call(this, fn && function (event) {
        if (channel.label === "frames" && event.data && event.data.byteLength >= 8) {
          const id = new DataView(event.data).getUint32(4, true);
          window.__framesBytes += event.data.byteLength;
          window.__frameBytes[id] = (window.__frameBytes[id] || 0) + event.data.byteLength;
        }
        return fn.call(this, event);
      });
    },
  });
}

// Spots of the screen across the whole picture: in the wide white cells of the tile and on
// its lines, both the two-pixel rows (tile rows 15 and 0) and the one-pixel columns.
function spots() {
  const points = [];
  for (let ty = 0; ty < 56; ty += 5) {
    for (let tx = 0; tx < 100; tx += 9) {
      const [x, y] = [tx * 16, ty * 16];
      points.push([x + 3, y + 2], [x + 10, y + 7], [x + 4, y + 12], [x + 3, y + 15], [x + 11, y + 16], [x + 7, y + 8]);
    }
  }
  return points.filter(([x, y]) => x < SCREEN.width && y < SCREEN.height);
}

describe("a detailed screen over a narrow link", { skip: missing ? `${missing} is missing` : false }, () => {
  let display;
  let world;
  let host;
  let page;
  let artifacts;
  let pattern;

  before(async () => {
    artifacts = artifactsFolder("e2e-detailed-screen");
    display = await startDisplay(SCREEN);
    pattern = moduloRoot(display, 7, 5);
    await pattern.set();
    world = await startWorld();
    host = await startHost(world, { env: { OXAE_TEST_SCREEN: "x11", DISPLAY: display.name } });
  });

  after(async () => {
    shapeLoopback(0);
    await page?.context().close().catch(() => {});
    const ended = await host?.stop().catch(() => null);
    if (host) fs.writeFileSync(path.join(artifacts, "bridge-output.txt"), host.output);
    await world?.close();
    display?.close();
    if (ended) assert.deepEqual(ended, { code: 0, signal: null }, host.output.slice(-4000));
  });

  test("the picture is drawn within 3 s, and a still screen then costs next to nothing", async (t) => {
    const sharing = await host.share();
    page = await openViewer(world, { initScript: countFrames });
    shapeLoopback(LINK_MBIT);
    await connect(page, sharing);
    const explain = async () => JSON.stringify(await state(page)) + "\n" + await hostReport(world, host);
    await waitUntil(async () => (await state(page)).connected, async () => "the viewer to connect: " + await explain(), 30000);
    await waitUntil(async () => (await state(page)).framesDrawn > 0, async () => "a first picture: " + await explain(),
      FIRST_PICTURE_MS + 10000);
    const times = await page.evaluate(() => window.__times);
    const drawnAfter = Math.round(times.drawn - times.connected);
    const perFrame = await page.evaluate(() => window.__frameBytes);
    t.diagnostic(`first picture ${drawnAfter} ms after the connection; bytes of each frame by then: ${JSON.stringify(perFrame)}`);

    const points = spots();
    const canvas = await readCanvas(page, points);
    await page.screenshot({ path: path.join(artifacts, "drawn.png") });
    assert.deepEqual([canvas.width, canvas.height], [SCREEN.width, SCREEN.height], "the picture at the viewer's size");
    const wrong = points.map(([x, y], i) => {
      const [r, g, b] = canvas.samples[i];
      const light = (r + g + b) / 3;
      return (pattern.black(x, y) ? light < 128 : light > 127) ? null : { x, y, light, black: pattern.black(x, y) };
    }).filter(Boolean);
    assert.deepEqual(wrong, [], `of ${points.length} spots, these do not show the pattern`);
    assert.ok(drawnAfter <= FIRST_PICTURE_MS, `the picture took ${drawnAfter} ms after the connection`);

    const start = await page.evaluate(() => window.__framesBytes);
    const startedAt = Date.now();
    await sleep(STILL_MEASURE_MS);
    const bytes = (await page.evaluate(() => window.__framesBytes)) - start;
    const perSecond = bytes / ((Date.now() - startedAt) / 1000);
    t.diagnostic(`still screen: ${Math.round(perSecond)} bytes/s on "frames"; bytes of each frame: ` +
      JSON.stringify(await page.evaluate(() => window.__frameBytes)));
    assert.ok(perSecond < STILL_BYTES_PER_SECOND, `a still screen costs ${Math.round(perSecond)} bytes/s on "frames"`);
  });
});
