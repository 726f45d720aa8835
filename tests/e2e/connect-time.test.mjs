// Connect pressed → first picture drawn, against the real bridge, with the relay's STUN
// server unresolvable (an offline LAN), silent, and answering on loopback. Answering must
// not wait out the bridge's gathering limit for a STUN server that cannot help.
import assert from "node:assert/strict";
import dgram from "node:dgram";
import { after, before, describe, test } from "node:test";
import { connect, hostReport, missingTool, openViewer, startHost, startWorld, waitUntil } from "./harness.mjs";

const skip = missingTool();

// A UDP port that takes STUN requests and never answers.
async function silentServer() {
  const socket = dgram.createSocket("udp4");
  await new Promise((resolve) => socket.bind(0, "127.0.0.1", resolve));
  return { url: `stun:127.0.0.1:${socket.address().port}`, close: () => new Promise((r) => socket.close(r)) };
}

async function connectToPicture(stunUrl) {
  const world = await startWorld(stunUrl ? { relayBindings: { STUN_URL: stunUrl, STUN_HOST: stunUrl.split(":")[1] } } : {});
  let host;
  try {
    host = await startHost(world);
    const sharing = await host.share();
    const page = await openViewer(world);
    const started = Date.now();
    await connect(page, sharing);
    await waitUntil(() => page.evaluate(() => window.CorvaneViewer.page.state().framesDrawn > 0),
      async () => "a first picture\n" + await hostReport(world, host), 20000);
    const elapsed = Date.now() - started;
    await page.context().close();
    return { elapsed, log: host.output };
  } finally {
    await host?.local("stop", {}).catch(() => {});
    await host?.stop();
    await world.close();
  }
}

describe("connect to first picture", { skip }, () => {
  let silent;
  before(async () => { silent = await silentServer(); });
  after(async () => { await silent?.close(); });

  const cases = [
    ["an unresolvable STUN server", () => "stun:stun.unresolvable.invalid:3478"],
    ["a silent STUN server", () => silent.url],
    ["a STUN server on loopback", () => null],
  ];
  for (const [name, url] of cases) {
    test(`${name} does not hold the answer for the gathering limit`, async () => {
      const { elapsed } = await connectToPicture(url());
      console.log(`${name}: connect → first picture ${elapsed} ms`);
      // The gathering limit is 8 s; a picture within 5 s shows it was not waited out.
      assert.ok(elapsed < 5000, `${name}: ${elapsed} ms`);
    });
  }
});
