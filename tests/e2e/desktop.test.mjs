// Desktop sharing end to end on loopback: the local relay, the bridge test host and the
// viewer page in Chromium (see harness.mjs).
import assert from "node:assert/strict";
import path from "node:path";
import { after, afterEach, before, describe, test } from "node:test";
import { artifactsFolder, connect, missingTool, openViewer, startHost, startWorld, viewerState as state,
  waitUntil } from "./harness.mjs";

const missing = missingTool();

describe("desktop sharing end to end", { skip: missing ? `${missing} is missing` : false }, () => {
  let world;
  let host;
  let artifacts;

  before(async () => {
    world = await startWorld();
    artifacts = artifactsFolder("e2e");
  });

  // Also after a failed test: the next one needs the local port.
  afterEach(async () => {
    await host?.stop().catch(() => {});
  });

  after(async () => {
    await world?.close();
  });

  test("approved viewer sees the synthetic desktop and drives it", async () => {
    host = await startHost(world, { approve: true });
    const sharing = await host.share();
    const page = await openViewer(world);
    await connect(page, sharing);
    await waitUntil(async () => (await state(page)).framesDrawn > 2, "frames in the viewer", 30000);
    const shown = await state(page);
    assert.equal(shown.frameWidth, 1600);
    assert.equal(shown.frameHeight, 900);
    assert.equal((await host.sharing()).state, "connected");
    await page.screenshot({ path: path.join(artifacts, "connected.png") });

    const box = await page.locator("#video").boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await page.keyboard.press("Enter");
    await waitUntil(() => {
      const actions = host.inputs().map((c) => c.action);
      return actions.includes("down") && actions.includes("up") && actions.includes("key");
    }, () => "the click and the key at the PC: " + JSON.stringify(host.inputs()));
    const press = host.inputs().find((c) => c.action === "down");
    assert.ok(Math.abs(press.x - 0.5) < 0.02 && Math.abs(press.y - 0.5) < 0.02, JSON.stringify(press));
    assert.ok(host.inputs().some((c) => c.action === "key" && c.key === "enter"), JSON.stringify(host.inputs()));
    assert.deepEqual(page.problems, []);

    const stopped = await host.local("stop", {});
    assert.equal(stopped.body.sharing.state, "stopped");
    await waitUntil(async () => !(await state(page)).connected, "the viewer to see the end");
    await page.context().close();
    await host.stop();
  });

  test("a denied viewer is told so", async () => {
    host = await startHost(world, { approve: false });
    const sharing = await host.share();
    const page = await openViewer(world);
    await connect(page, sharing);
    await waitUntil(async () => (await state(page)).status === "Komputer menolak permintaan akses.",
      async () => "the refusal, status: " + JSON.stringify((await state(page)).status));
    await page.context().close();
    await host.local("stop", {});
    await host.stop();
  });

  test("a wrong code gets the relay's refusal", async () => {
    host = await startHost(world, { approve: true });
    const sharing = await host.share();
    const page = await openViewer(world);
    const wrong = sharing.code === "00000000" ? "11111111" : "00000000";
    await connect(page, sharing, wrong);
    await waitUntil(async () => /Pairing/.test((await state(page)).status || ""),
      async () => "the relay's refusal, status: " + JSON.stringify((await state(page)).status));
    await page.context().close();
    await host.local("stop", {});
    await host.stop();
  });
});
