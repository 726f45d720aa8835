// The bridge's WebRTC side against Chromium, without the viewer app: the test joins as the
// viewer over the relay and a blank page holds peers it builds by hand (see peer_lab.mjs),
// so every packet and control message the bridge sends can be checked.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { missingTool, startHost, startWorld, waitUntil } from "./harness.mjs";
import { controlMessages, joinAsViewer, labState, negotiate, openLab, sendControl } from "./peer_lab.mjs";

const missing = missingTool();

const connectedAt = (state) => state.states.find((s) => s.state === "connected")?.t;
const replies = (control) => control.filter(({ message }) => message.type === "settings" || message.type === "error");

// Frames of one pump: IDs from 1 without repeats, each picture carrying the synthetic screen's
// number, which every pump of the session takes from one counter. Returns that counter's
// number for frame ID 1 of this pump. (The frames channel is unordered: a large frame may
// complete after the next one.)
function checkOnePump(state, what) {
  assert.deepEqual(state.faults, [], what);
  assert.ok(state.frames.length > 0, `${what}: no complete frame`);
  assert.equal(state.packets[0].id, 1, `${what}: the first packet belongs to frame 1`);
  const ids = state.frames.map((frame) => frame.id);
  assert.equal(new Set(ids).size, ids.length, `${what}: a frame ID came twice: ${ids.join(",")}`);
  // The picture of frame ID k is the (base + k − 1)th capture: a second pump taking
  // captures in between would break the step.
  const base = state.frames[0].number - state.frames[0].id + 1;
  for (const frame of state.frames) {
    assert.equal(frame.number - frame.id + 1, base,
      `${what}: frame ${frame.id} shows capture ${frame.number}; captures were taken outside this pump`);
  }
  return base;
}

describe("the bridge's peer against a hand-made viewer", { skip: missing ? `${missing} is missing` : false }, () => {
  let world;
  let host;
  let viewer;
  let page;
  let first;

  before(async () => {
    world = await startWorld();
    host = await startHost(world, { approve: true });
    const sharing = await host.share();
    viewer = await joinAsViewer(world, sharing);
    page = await openLab(world);
  });

  after(async () => {
    viewer?.close();
    await page?.context().close().catch(() => {});
    await host?.stop().catch(() => {});
    await world?.close();
  });

  test("three channels start one pump; a fourth channel and a second frames channel are closed", async () => {
    first = await negotiate(page, viewer, { extra: ["chat", "frames"] });
    const state = await waitUntil(async () => {
      const now = await labState(page, first);
      return now.frames.length >= 10 ? now : null;
    }, "10 frames on the first peer", 30000);
    assert.equal((await host.sharing()).state, "connected");

    const [control, frames, audio, chat, secondFrames] = state.channels;
    assert.ok(chat.closed !== null, "the extra channel was closed by the bridge");
    assert.ok(secondFrames.closed !== null, "the second frames channel was closed by the bridge");
    for (const channel of [control, frames, audio]) {
      assert.ok(channel.opened !== null && channel.closed === null, JSON.stringify(channel));
    }
    assert.ok(state.packets.every((packet) => packet.channel === 1), "frames come on the first frames channel only");

    // Frames start once the peer is connected and all three channels are open.
    const ready = Math.max(connectedAt(state), control.opened, frames.opened, audio.opened);
    assert.ok(state.packets[0].t >= ready, `first packet at ${state.packets[0].t}, ready at ${ready}`);

    assert.equal(checkOnePump(state, "first peer"), 0, "a fresh session's first capture is frame 1");
    // The session's defaults: 1600 × 900 at 15 fps. One pump, not two, sets the pace.
    for (const frame of state.frames) {
      assert.deepEqual([frame.headerWidth, frame.headerHeight, frame.width, frame.height], [1600, 900, 1600, 900]);
    }
    const span = (state.frames.at(-1).t - state.frames[0].t) / 1000;
    const rate = (state.frames.length - 1) / span;
    assert.ok(rate < 20, `${rate.toFixed(1)} frames a second at 15 fps`);
    const reports = state.control.filter(({ message }) => message.type === "focus");
    const reportSpan = (state.now - connectedAt(state)) / 1000;
    assert.ok(reports.length <= reportSpan * 2.5 + 2, `${reports.length} focus reports in ${reportSpan.toFixed(1)} s`);
    assert.ok(state.control.some(({ message }) => message.type === "route" && message.route === "internet-direct"));
  });

  test("settings: every bound accepted, one past each refused, and the frames follow", async () => {
    const good = { width: 1280, height: 720, fps: 15, quality: 70, audio: false, audioProfile: "balanced" };
    const cases = [
      [{ width: 320 }, true], [{ width: 1920 }, true], [{ width: 319 }, false], [{ width: 1921 }, false],
      [{ height: 180 }, true], [{ height: 1080 }, true], [{ height: 179 }, false], [{ height: 1081 }, false],
      [{ fps: 5 }, true], [{ fps: 30 }, true], [{ fps: 4 }, false], [{ fps: 31 }, false],
      [{ quality: 40 }, true], [{ quality: 90 }, true], [{ quality: 39 }, false], [{ quality: 91 }, false],
      [{ audioProfile: "light" }, true], [{ audioProfile: "full" }, true], [{ audioProfile: "loud" }, false],
      [{ audio: true }, true], [{ width: undefined }, false],
    ];
    for (const [change, accepted] of cases) {
      const settings = { ...good, ...change };
      const before = replies(await controlMessages(page, first)).length;
      await sendControl(page, first, { action: "settings", settings });
      const reply = await waitUntil(async () => replies(await controlMessages(page, first))[before],
        `the answer to ${JSON.stringify(change)}`);
      if (accepted) {
        assert.deepEqual(reply.message, { type: "settings", settings: JSON.parse(JSON.stringify(settings)) },
          JSON.stringify(change));
      } else {
        assert.deepEqual(reply.message, { type: "error", message: "Pengaturan tidak valid" }, JSON.stringify(change));
      }
    }

    // The last accepted settings stay in force after refusals: 640 × 360 frames once they
    // are accepted, and still after a refused change.
    await sendControl(page, first, { action: "settings", settings: { ...good, width: 640, height: 360, fps: 10 } });
    await sendControl(page, first, { action: "settings", settings: { ...good, width: 2000, height: 360, fps: 10 } });
    const since = (await labState(page, first)).now + 500;
    const state = await waitUntil(async () => {
      const now = await labState(page, first);
      return now.frames.filter((frame) => frame.first > since).length >= 5 ? now : null;
    }, "frames after the new settings");
    assert.deepEqual(replies(state.control).slice(-2).map(({ message }) => message.type), ["settings", "error"]);
    for (const frame of state.frames.filter((f) => f.first > since)) {
      assert.deepEqual([frame.headerWidth, frame.headerHeight, frame.width, frame.height], [640, 360, 640, 360]);
    }
    checkOnePump(state, "first peer after settings");
  });

  test("input commands reach the PC with their positions; invalid ones do not", async () => {
    const sent = [
      { action: "move", x: 0, y: 0 },
      { action: "move", x: 1, y: 1 },
      { action: "move", x: 0.25, y: 0.75 },
      { action: "move", x: 1.5, y: 0.5 },
      { action: "click", x: -0.01, y: 0.5 },
      { action: "explode", x: 0.5, y: 0.5 },
      { action: "scroll", x: 0.5, y: 0.5, delta: 11 },
      { action: "down", x: 0.1, y: 0.9 },
      { action: "up", x: 0.1, y: 0.9 },
      { action: "scroll", x: 0.3, y: 0.3, delta: -3 },
      { action: "key", x: 0, y: 0, key: "enter" },
      { action: "key", x: 0, y: 0, key: "no-such-key" },
      { action: "click", x: 0.123456, y: 0.654321 },
    ];
    const before = host.inputs().length;
    for (const command of sent) await sendControl(page, first, command);
    await waitUntil(() => host.inputs().slice(before).some((c) => c.action === "click" && c.x === 0.123456),
      () => "the last command at the PC: " + JSON.stringify(host.inputs().slice(before)));
    const reached = host.inputs().slice(before).map(({ action, x, y, delta, key }) => ({ action, x, y, delta, key }));
    const expected = [sent[0], sent[1], sent[2], sent[7], sent[8], sent[9], sent[10], sent[12]]
      .map(({ action, x, y, delta = 0, key = "" }) => ({ action, x, y, delta, key }));
    assert.deepEqual(reached, expected);
    const state = await labState(page, first);
    assert.ok(!state.control.some(({ message }) => message.type === "input-error"), "no input was refused");
  });

  test("a new offer stops the old pump before the new one starts", async () => {
    const tenFrames = (peer, which) => waitUntil(async () => {
      const now = await labState(page, peer);
      return now.frames.length >= 10 ? now : null;
    }, `10 frames on the ${which} peer`, 30000);
    // Straight away, with the old peer still up at the viewer.
    const old = await labState(page, first);
    const second = await negotiate(page, viewer);
    const nextState = await tenFrames(second, "second");
    const oldState = await labState(page, first);
    assert.ok(oldState.channels.slice(0, 3).every((channel) => channel.closed !== null),
      "the bridge closed the old peer's channels");
    assert.ok(oldState.packets.at(-1).t < nextState.packets[0].t, "the old pump sent after the new one started");
    const base = checkOnePump(nextState, "second peer");
    assert.ok(base > old.frames.at(-1).number, "captures go on from the old pump's");

    // The viewer's way: renegotiate, then a new offer; this peer is kept open to watch it.
    viewer.send({ type: "renegotiate" });
    await waitUntil(async () => (await labState(page, second)).channels.every((c) => c.closed !== null),
      "the bridge to close the second peer on renegotiate");
    const third = await negotiate(page, viewer);
    const thirdState = await tenFrames(third, "third");
    const secondState = await labState(page, second);
    assert.ok(secondState.packets.at(-1).t < thirdState.packets[0].t);
    assert.ok(checkOnePump(thirdState, "third peer") > secondState.frames.at(-1).number);
    assert.equal((await host.sharing()).state, "connected");
    assert.deepEqual(page.problems, []);
  });
});
