// Frame acknowledgements between the real bridge and the viewer in Chromium, and both older
// partners: a viewer that never acknowledges (the bridge's announcement goes unheard) and a
// bridge that never announces (the viewer then never acknowledges). Pictures flow in every case.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { connect, hostReport, missingTool, openViewer, startHost, startWorld, waitUntil } from "./harness.mjs";

const missing = missingTool();

// Runs in the page before its scripts: records what goes out on "control", and plays an
// older partner when asked (dropOutgoing: the viewer's acknowledgements never leave;
// dropIncoming: the bridge's announcement never reaches the viewer).
function pageHooks(mode) {
  const seen = { acks: 0, announced: 0 };
  window.__acks = seen;
  const send = RTCDataChannel.prototype.send;
  RTCDataChannel.prototype.send = function (data) {
    if (this.label === "control" && typeof data === "string" && data.includes('"frame-ack"')) {
      seen.acks += 1;
      if (mode === "dropOutgoing") return undefined;
    }
    return send.call(this, data);
  };
  const handler = Object.getOwnPropertyDescriptor(RTCDataChannel.prototype, "onmessage");
  Object.defineProperty(RTCDataChannel.prototype, "onmessage", {
    configurable: true,
    get() { return handler.get.call(this); },
    set(fn) {
      const channel = this;
      handler.set.call(this, fn && function (event) {
        if (channel.label === "control" && typeof event.data === "string" && event.data.includes('"frame-acks"')) {
          seen.announced += 1;
          if (mode === "dropIncoming") return undefined;
        }
        return fn.call(this, event);
      });
    },
  });
}

describe("frame acknowledgements with older partners", { skip: missing ? `${missing} is missing` : false }, () => {
  let world;
  before(async () => { world = await startWorld(); });
  after(async () => { await world?.close(); });

  const cases = [
    ["both sides acknowledge", "none", (s) => s.acks > 0],
    ["a viewer that never acknowledges", "dropOutgoing", (s) => s.acks > 0],
    ["a bridge that never announces", "dropIncoming", (s) => s.acks === 0],
  ];
  for (const [name, mode, acksAsExpected] of cases) {
    test(`${name}: pictures keep coming`, { timeout: 90000 }, async () => {
      const host = await startHost(world);
      try {
        const sharing = await host.share();
        const page = await openViewer(world, { initScript: pageHooks, initArg: mode });
        await connect(page, sharing);
        const drawn = () => page.evaluate(() => window.CorvaneViewer.page.state().framesDrawn);
        await waitUntil(async () => (await drawn()) > 0, async () => "a first picture\n" + await hostReport(world, host), 30000);
        // Far more pictures than two frames in flight would allow if nothing answered them.
        const start = await drawn();
        await waitUntil(async () => (await drawn()) >= start + 30, async () => `30 more pictures (${await drawn() - start})`, 30000);
        const seen = await page.evaluate(() => window.__acks);
        assert.ok(seen.announced > 0, "the bridge announced acknowledgements");
        assert.ok(acksAsExpected(seen), JSON.stringify(seen));
        assert.deepEqual(page.problems, []);
        await page.context().close();
      } finally {
        await host.local("stop", {}).catch(() => {});
        await host.stop();
      }
    });
  }
});
