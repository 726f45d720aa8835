// Pieces shared by the viewer's end-to-end tests: one connected viewer against a fresh test
// host, where the desktop picture sits on the page, and what the canvas shows.
import assert from "node:assert/strict";
import { connect, openViewer, startHost, viewerState, waitUntil } from "./harness.mjs";

// A fresh test host sharing, and a viewer connected to it that has drawn a few frames.
// `viewer` goes to openViewer (viewport, hasTouch, …); `initScript` runs in the page before
// the viewer's own scripts (the page is loaded again with it).
export async function connectedViewer(world, { viewer = {}, host: hostOptions = {}, initScript } = {}) {
  const host = await startHost(world, { approve: true, ...hostOptions });
  let page;
  try {
    const sharing = await host.share();
    page = await openViewer(world, viewer);
    if (initScript) {
      await page.context().addInitScript(initScript);
      await page.reload({ waitUntil: "load" });
      await page.waitForFunction(() => window.CorvaneViewer && window.CorvaneViewer.page);
    }
    await pair(page, host, sharing);
    return { host, page, sharing };
  } catch (error) {
    await page?.context().close().catch(() => {});
    await host.stop().catch(() => {});
    throw error;
  }
}

// Pairs the page with the code and waits until both sides are connected and the page has drawn
// new frames. The page's frame count runs on across sessions, and the bridge drops input that
// comes before its own side reports connected, so both are waited for.
export async function pair(page, host, sharing) {
  const before = (await viewerState(page)).framesDrawn;
  await connect(page, sharing);
  await waitUntil(async () => {
    const viewer = await viewerState(page);
    return viewer.connected && viewer.framesDrawn > before + 2 && (await host.sharing()).state === "connected";
  }, async () => `pictures, viewer ${JSON.stringify(await viewerState(page))}, ` +
    `bridge ${JSON.stringify(await host.sharing())}`, 30000);
}

export async function closeSession({ host, page }) {
  await page?.context().close().catch(() => {});
  await host?.stop().catch(() => {});
}

// Runs `body` with a connected viewer and ends both sides however it goes: the bridge's port
// is fixed, so a host left running would answer for the next test's.
export async function withViewer(world, options, body) {
  const session = await connectedViewer(world, options);
  try {
    return await body(session);
  } finally {
    await closeSession(session);
  }
}

// The frame picture's rectangle on the page: the canvas box with the frame fitted inside it
// ("contain": letterboxed, centred).
export async function pictureBox(page) {
  return page.evaluate(() => {
    const canvas = document.getElementById("video");
    const rect = canvas.getBoundingClientRect();
    const ratio = canvas.width / canvas.height;
    let width = rect.width;
    let height = rect.width / ratio;
    if (height > rect.height) {
      height = rect.height;
      width = rect.height * ratio;
    }
    return { left: rect.left + (rect.width - width) / 2, top: rect.top + (rect.height - height) / 2, width, height,
      canvas: { left: rect.left, top: rect.top, width: rect.width, height: rect.height } };
  });
}

// Page coordinates of a point given as fractions of the picture.
export function at(box, x, y) {
  return { x: box.left + x * box.width, y: box.top + y * box.height };
}

export function near(actual, expected, tolerance = 0.02) {
  return Math.abs(actual - expected) <= tolerance;
}

// Asserts that a command is at the given fractions of the picture.
export function assertAt(command, x, y, what) {
  assert.ok(command, `${what}: no command`);
  assert.ok(near(command.x, x) && near(command.y, y), `${what}: expected near (${x}, ${y}), got ${JSON.stringify(command)}`);
}

// Commands the host received after the first `skip`.
export function inputsSince(host, skip) {
  return host.inputs().slice(skip);
}

// What the canvas shows now, read in one go so nothing is drawn in between: its size, the
// frame number written in the row of 32 cells along the top (white = 1, most significant
// bit first, each cell width / 32 pixels square), and the RGB of the given pixels.
export async function readCanvas(page, samples = []) {
  return page.evaluate((points) => {
    const canvas = document.getElementById("video");
    const { width, height } = canvas;
    const data = canvas.getContext("2d", { alpha: false }).getImageData(0, 0, width, height).data;
    const rgb = (x, y) => {
      const at = (Math.min(height - 1, y) * width + Math.min(width - 1, x)) * 4;
      return [data[at], data[at + 1], data[at + 2]];
    };
    const cell = Math.max(1, Math.floor(width / 32));
    const row = Math.min(height - 1, Math.floor(cell / 2));
    let frame = 0;
    const cells = [];
    for (let i = 0; i < 32; i++) {
      const [r, g, b] = rgb(i * cell + Math.floor(cell / 2), row);
      const brightness = (r + g + b) / 3;
      cells.push(brightness);
      frame = frame * 2 + (brightness > 127 ? 1 : 0);
    }
    return { width, height, frame, cells, samples: points.map(([x, y]) => rgb(x, y)) };
  }, samples);
}
