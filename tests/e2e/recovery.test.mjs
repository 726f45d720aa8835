// Ending and keeping a session, end to end: the viewer's Disconnect ends both sides, and a
// viewer whose signaling socket is cut resumes with its recovery token without asking the
// person at the PC again, while the bridge keeps its session and the pictures come back.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { missingTool, startWorld, viewerState as state, waitUntil } from "./harness.mjs";
import { assertAt, at, inputsSince, pair, pictureBox, readCanvas, withViewer } from "./viewer-session.mjs";

const missing = missingTool();
// A hung step fails its test rather than the whole run.
const LIMIT = 90000;

// The bridge's log (all hosts of one world append to it).
const logFile = (world) => path.join(world.root, "data", "Oxa-bridge", "bridge.log");
const readLog = (world) => (fs.existsSync(logFile(world)) ? fs.readFileSync(logFile(world), "utf8") : "");

describe("viewer stop and recovery end to end", { skip: missing ? `${missing} is missing` : false }, () => {
  let world;

  before(async () => {
    world = await startWorld();
  });

  after(async () => {
    await world?.close();
  });

  test("Disconnect on the page ends the session on both sides, and the page can pair again", { timeout: LIMIT },
    async () => {
    await withViewer(world, {}, async ({ page, host }) => {
      assert.equal(await page.isVisible("#landing"), false);

      await page.click("#disconnectButton");
      const viewer = await state(page);
      assert.equal(viewer.closed, true);
      assert.equal(viewer.connected, false);
      assert.equal(viewer.desktop, false);
      assert.equal(viewer.hasToken, false);
      assert.equal(viewer.status, "Sesi dihentikan");
      assert.equal(await page.isVisible("#landing"), true);
      assert.equal(await page.isVisible("#screen"), false);
      assert.equal(await page.isEnabled("#connectButton"), true);

      // The bridge hears of it through the relay and ends its session quietly.
      const ended = await waitUntil(async () => {
        const sharing = await host.sharing();
        return sharing.state === "stopped" ? sharing : null;
      }, async () => "the bridge to stop, sharing: " + JSON.stringify(await host.sharing()));
      assert.equal(ended.active, false);
      assert.equal(ended.route, "none");
      assert.equal(ended.id, "");
      assert.equal(ended.code, "");
      assert.equal(ended.error, "");
      // Whatever was held at the PC is let go as the peer goes.
      await waitUntil(() => host.inputs().at(-1)?.action === "release",
        () => "a release at the PC, last commands: " + JSON.stringify(host.inputs().slice(-3)));

      // A new code from the PC pairs the same page again; a button held when the viewer
      // disconnects is let go at the PC.
      await pair(page, host, await host.share());
      const box = await pictureBox(page);
      await page.mouse.move(at(box, 0.4, 0.4).x, at(box, 0.4, 0.4).y);
      const skip = host.inputs().length;
      await page.mouse.down();
      await waitUntil(() => inputsSince(host, skip).some((c) => c.action === "down"),
        async () => `the press at the PC, got ${JSON.stringify(inputsSince(host, skip))}, ` +
          `viewer ${JSON.stringify(await state(page))}, bridge ${JSON.stringify(await host.sharing())}`);
      await page.focus("#disconnectButton");
      await page.keyboard.press("Enter");
      await waitUntil(async () => (await host.sharing()).state === "stopped", "the bridge to stop again");
      await waitUntil(() => inputsSince(host, skip).some((c) => c.action === "release"), "the release at the PC");
      await page.mouse.up();
      const actions = inputsSince(host, skip).map((c) => c.action);
      assert.ok(actions.indexOf("release") > actions.indexOf("down"), JSON.stringify(actions));
      assert.ok(!actions.includes("up"), "the button came up after the session: " + JSON.stringify(actions));
      assert.deepEqual(page.problems, []);
    });
  });

  test("a cut signaling socket is resumed with the recovery token and the pictures keep coming", { timeout: LIMIT },
    async () => {
    const logBefore = readLog(world).length;
    // Keeps hold of the sockets the viewer opens, so one can be cut from inside the page.
    const initScript = () => {
      const Native = window.WebSocket;
      const opened = [];
      window.viewerSockets = opened;
      window.WebSocket = class extends Native {
        constructor(...args) {
          super(...args);
          opened.push(this);
        }
      };
    };
    await withViewer(world, { initScript }, async ({ page, host }) => {
      assert.equal(await page.evaluate(() => window.viewerSockets.length), 1);
      assert.equal((await state(page)).hasToken, true);
      const before = await readCanvas(page);

      // Watch the bridge through the outage: its session must never end.
      const seen = new Set();
      let watching = true;
      const watcher = (async () => {
        while (watching) {
          const sharing = await host.sharing();
          seen.add(`${sharing.state}/${sharing.active}`);
          await new Promise((resolve) => setTimeout(resolve, 100));
        }
      })();

      await page.evaluate(() => window.viewerSockets[0].close());
      await waitUntil(async () => (await state(page)).recovering || (await state(page)).peer === null,
        "the viewer to notice the cut", 5000);
      await waitUntil(async () => {
        const now = await state(page);
        return now.connected && !now.recovering && now.desktop ? now : null;
      }, async () => "the viewer to resume, state: " + JSON.stringify(await state(page)), 30000);
      const resumedAt = (await state(page)).framesDrawn;
      await waitUntil(async () => (await state(page)).framesDrawn > resumedAt + 5,
        async () => "frames after the resume, state: " + JSON.stringify(await state(page)), 20000);
      watching = false;
      await watcher;

      const viewer = await state(page);
      // Connected again, and the important "reconnecting" notice is gone.
      assert.ok(["Terhubung", "Pengaturan diterapkan"].includes(viewer.status), viewer.status);
      assert.equal(viewer.important, false);
      assert.equal(await page.isVisible("#status"), false);
      assert.equal(viewer.hasToken, true);
      const sockets = await page.evaluate(() => window.viewerSockets.map((socket) => socket.readyState));
      assert.deepEqual(sockets, [3, 1], "the old socket closed, one new one open");
      const sharing = await host.sharing();
      assert.equal(sharing.state, "connected");
      assert.equal(sharing.error, "");
      assert.ok(![...seen].some((entry) => entry.startsWith("stopped") || entry.endsWith("false")),
        "the bridge's session ended during the outage: " + JSON.stringify([...seen]));
      // The same stream goes on: the frame number keeps counting from where it was.
      const later = await readCanvas(page);
      assert.ok(later.frame > before.frame, `frame ${later.frame} after ${before.frame}`);
      // The person at the PC was asked once, when the viewer paired, not again for the resume.
      const asked = readLog(world).slice(logBefore).match(/test host: viewer "[^"]*" approved/g) ?? [];
      assert.equal(asked.length, 1, readLog(world).slice(logBefore));

      // Input goes over the new peer.
      const box = await pictureBox(page);
      const skip = host.inputs().length;
      await page.mouse.click(at(box, 0.5, 0.25).x, at(box, 0.5, 0.25).y);
      await waitUntil(() => inputsSince(host, skip).some((c) => c.action === "up"), "the click after the resume");
      assertAt(inputsSince(host, skip).find((c) => c.action === "down"), 0.5, 0.25, "click after the resume");
      assert.deepEqual(page.problems, []);
    });
  });
});
