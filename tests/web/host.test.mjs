// The PC tab's logic against a fake bridge, fake timers and session storage: the link exchange
// (polling, refusal, time-out, abandoned and superseded attempts) and the token rules of the
// calls made with it.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import "../../setup/public/host.js";
import { FakeClock, FakeStorage } from "./support/fakes.mjs";

const { createHost, TEXT, TOKEN_KEY, BRIDGE_BASE } = globalThis.CorvaneHostParts;

const TOKEN_A = "a".repeat(64);
const TOKEN_B = "b".repeat(64);

// Lets every pending promise callback run.
const flush = () => new Promise((resolve) => setImmediate(resolve));

function reply(status, body) {
  return { status, json: async () => body };
}
const broken = { status: 200, json: async () => { throw new SyntaxError("Unexpected token <"); } };

// A bridge whose answers the test gives per call: `answer` picks one for each new call, or a
// call is held until the test resolves it.
function fakeBridge(answer) {
  const calls = [];
  const fetch = (url, options) => new Promise((resolve, reject) => {
    const call = { url, options, path: url.slice(BRIDGE_BASE.length), resolve, reject };
    calls.push(call);
    const given = answer(call);
    if (given === "hold") return;
    if (given instanceof Error) reject(given);
    else resolve(given);
  });
  return { calls, fetch, paths: () => calls.map((call) => call.path.replace(/\?state=.*/, "?state=…")) };
}

function setup({ answer = () => "hold", stored = {}, tabShown = true } = {}) {
  const clock = new FakeClock();
  const storage = new FakeStorage(stored);
  const bridge = fakeBridge(answer);
  const seen = { renders: [], messages: [], navigations: [], hints: [], linked: null, linkEnabled: null, actionsEnabled: null };
  const ui = {
    shown: tabShown,
    showTab() { ui.shown = true; },
    tabShown: () => ui.shown,
    linked(on) { seen.linked = on; },
    hint(text) { seen.hints.push(text); },
    linkEnabled(on) { seen.linkEnabled = on; },
    actionsEnabled(on) { seen.actionsEnabled = on; },
  };
  let serial = 0;
  const host = createHost({
    fetch: bridge.fetch,
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
    setInterval: clock.setInterval,
    clearInterval: clock.clearInterval,
    now: clock.now,
    storage,
    randomBytes(bytes) {
      serial += 1;
      bytes.fill(serial);
    },
    navigate: (url) => seen.navigations.push(url),
    view: {
      render: (sharing) => seen.renders.push(sharing),
      message: (text, isError) => seen.messages.push([text, isError]),
    },
    ui,
  });
  host.begin();
  return { clock, storage, bridge, seen, ui, host, hint: () => seen.hints.at(-1) };
}

async function advance(clock, ms, step = 250) {
  for (let passed = 0; passed < ms; passed += step) {
    clock.advance(Math.min(step, ms - passed));
    await flush();
  }
}

const linkPolls = (bridge) => bridge.calls.filter((call) => call.path.startsWith("/web-api/link?"));

describe("link exchange", () => {
  test("opens the link with a fresh state and polls without the token, once a second", async () => {
    const { bridge, seen, host, clock, hint } = setup({ answer: () => reply(202, { pending: true, token: "" }) });
    await host.link();
    const state = "01".repeat(32);
    assert.deepEqual(seen.navigations, [`corvane://open?state=${state}`]);
    assert.equal(hint(), TEXT.linking);
    assert.equal(seen.linkEnabled, false, "the button waits for the attempt");
    assert.equal(bridge.calls.length, 0, "the first poll comes a second later");
    await advance(clock, 3000);
    assert.equal(linkPolls(bridge).length, 3);
    const poll = bridge.calls[0];
    assert.equal(poll.url, `${BRIDGE_BASE}/web-api/link?state=${state}`);
    assert.deepEqual(poll.options.headers, undefined, "the poll carries no token");
    assert.equal(poll.options.credentials, "omit");
    assert.equal(poll.options.cache, "no-store");
    assert.equal(poll.options.mode, "cors");

    await host.link();
    assert.equal(seen.navigations.length, 1, "a running attempt is not started again");
    host.left();
    await host.link();
    assert.equal(seen.navigations[1], `corvane://open?state=${"02".repeat(32)}`, "every attempt has its own state");
  });

  test("202, 404, other answers and failures keep polling until the 120 s are up", async () => {
    let serial = 0;
    const answers = [reply(202, { pending: true, token: "" }), reply(404, { pending: false, token: "" }),
      reply(429, { pending: false, token: "" }), reply(200, { pending: false, token: TOKEN_A.toUpperCase() }),
      reply(200, { pending: false, token: "" }), broken, new TypeError("Failed to fetch")];
    const { bridge, seen, host, clock, storage, hint } = setup({ answer: () => answers[serial++ % answers.length] });
    await host.link();
    await advance(clock, 119000);
    assert.equal(linkPolls(bridge).length, 119);
    assert.equal(hint(), TEXT.linking, "still waiting");
    assert.equal(host.state().linking, true);
    await advance(clock, 1000);
    assert.equal(hint(), TEXT.timedOut);
    assert.deepEqual(host.state(), { ...host.state(), linked: false, linking: false });
    assert.equal(seen.linkEnabled, true);
    assert.equal(storage.entries[TOKEN_KEY], undefined);
    const polls = linkPolls(bridge).length;
    await advance(clock, 10000);
    assert.equal(linkPolls(bridge).length, polls, "no poll after the time is up");
  });

  test("a poll that hangs is given up after 4 s and the polling goes on", async () => {
    let first = true;
    const { bridge, host, clock } = setup({
      answer: () => {
        if (!first) return reply(202, { pending: true, token: "" });
        first = false;
        return "hold";
      },
    });
    await host.link();
    await advance(clock, 1000);
    assert.equal(linkPolls(bridge).length, 1);
    await advance(clock, 3750);
    assert.equal(linkPolls(bridge).length, 1, "within its 4 s the poll is still waited for");
    await advance(clock, 1250);
    assert.equal(linkPolls(bridge).length, 2, "after 4 s and the pause, the next one");
  });

  test("403 ends the attempt as refused", async () => {
    const { bridge, seen, host, clock, hint } = setup({ answer: () => reply(403, { pending: false, token: "" }) });
    await host.link();
    await advance(clock, 5000);
    assert.equal(linkPolls(bridge).length, 1);
    assert.equal(hint(), TEXT.refused);
    assert.equal(hint(), "Akses situs belum disetujui. Klik Buka Corvane untuk mencoba lagi.");
    assert.equal(seen.linked, false);
    assert.equal(seen.linkEnabled, true);
    assert.equal(host.state().linking, false);
  });

  test("a token stores, links and refreshes with it", async () => {
    const sharing = { active: false, state: "stopped" };
    const { bridge, seen, host, clock, storage, hint } = setup({
      answer: (call) => (call.path.startsWith("/web-api/link?")
        ? reply(200, { pending: false, token: TOKEN_A })
        : reply(200, { sharing })),
    });
    await host.link();
    await advance(clock, 1000);
    assert.equal(storage.entries[TOKEN_KEY], TOKEN_A);
    assert.equal(seen.linked, true);
    assert.equal(seen.actionsEnabled, true);
    assert.equal(hint(), "");
    assert.deepEqual(bridge.paths(), ["/web-api/link?state=…", "/web-api/state"]);
    const state = bridge.calls[1];
    assert.equal(state.options.method, "GET");
    assert.deepEqual(state.options.headers, { "X-Corvane-Host": TOKEN_A, "Content-Type": "application/json" });
    assert.deepEqual([state.options.credentials, state.options.cache, state.options.mode], ["omit", "no-store", "cors"]);
    assert.deepEqual(seen.renders.at(-1), sharing);
  });

  test("answers for an abandoned or superseded attempt are ignored", async () => {
    const { bridge, host, clock, storage, hint } = setup();
    await host.link();
    await advance(clock, 1000);
    const first = linkPolls(bridge)[0];
    host.left();
    assert.equal(host.state().linking, false, "leaving the tab abandons the attempt");
    await host.link();
    assert.equal(host.state().linking, true);
    first.resolve(reply(200, { pending: false, token: TOKEN_A }));
    await flush();
    assert.equal(storage.entries[TOKEN_KEY], undefined, "the first attempt's token is not taken");
    assert.equal(host.state().linked, false);
    assert.equal(hint(), TEXT.linking);
    await advance(clock, 1000);
    const second = linkPolls(bridge)[1];
    assert.ok(second, "the new attempt polls on");
    second.resolve(reply(403, { pending: false, token: "" }));
    await flush();
    assert.equal(hint(), TEXT.refused);
  });
});

describe("calls with the site token", () => {
  test("a network failure or an unreadable answer forgets the token and says the bridge is gone", async () => {
    for (const failure of [new TypeError("Failed to fetch"), broken, reply(200, null)]) {
      const { host, seen, storage, hint } = setup({ answer: () => failure, stored: { [TOKEN_KEY]: TOKEN_A } });
      assert.equal(host.state().linked, true, "a stored token counts as linked");
      await host.refresh();
      assert.equal(storage.entries[TOKEN_KEY], undefined);
      assert.equal(host.state().linked, false);
      assert.equal(hint(), "Penghubung terputus. Klik Buka Corvane untuk menjalankan kembali.");
      assert.deepEqual(seen.messages.at(-1), [TEXT.disconnected, true]);
      assert.deepEqual(seen.renders.at(-1), { active: false, state: "stopped" });
      assert.equal(seen.linked, false);
      assert.equal(seen.actionsEnabled, false);
    }
  });

  test("401 and 403 forget the token and fail with the answer's error", async () => {
    const cases = [[401, { error: "Sesi habis" }, "Sesi habis"], [403, {}, "Permintaan gagal"]];
    for (const [status, body, text] of cases) {
      const { host, seen, storage } = setup({ answer: () => reply(status, body), stored: { [TOKEN_KEY]: TOKEN_A } });
      await host.refresh();
      assert.equal(storage.entries[TOKEN_KEY], undefined, `${status}`);
      assert.deepEqual(seen.messages.at(-1), [text, true]);
      assert.equal(host.state().linked, false);
    }
  });

  test("other refusals keep the token", async () => {
    const { host, seen, storage } = setup({ answer: () => reply(400, { error: "Mode tidak didukung" }), stored: { [TOKEN_KEY]: TOKEN_A } });
    await host.start();
    assert.equal(storage.entries[TOKEN_KEY], TOKEN_A);
    assert.deepEqual(seen.messages.at(-1), ["Mode tidak didukung", true]);
    assert.equal(seen.actionsEnabled, true);
  });

  test("a refresh that fails after a newer token was linked leaves the newer token alone", async () => {
    const held = [];
    const { bridge, host, clock, storage, seen } = setup({
      stored: { [TOKEN_KEY]: TOKEN_A },
      answer: (call) => {
        if (call.path === "/web-api/state" && held.length === 0) {
          held.push(call);
          return "hold";
        }
        if (call.path === "/web-api/start") return reply(403, { error: "Hubungkan situs ke Corvane di PC terlebih dahulu." });
        if (call.path.startsWith("/web-api/link?")) return reply(200, { pending: false, token: TOKEN_B });
        return reply(200, { sharing: { active: false, state: "stopped" } });
      },
    });
    const refresh = host.refresh();
    assert.equal(held.length, 1, "a refresh with the first token is under way");
    await host.start();
    assert.equal(storage.entries[TOKEN_KEY], undefined, "the first token was refused");
    await host.link();
    await advance(clock, 1000);
    assert.equal(storage.entries[TOKEN_KEY], TOKEN_B, "a newer token is linked");
    held[0].reject(new TypeError("Failed to fetch"));
    await refresh;
    assert.equal(storage.entries[TOKEN_KEY], TOKEN_B, "the old call's failure does not forget the new token");
    assert.equal(host.state().linked, true);
    assert.equal(seen.linked, true);
    assert.equal(held[0].options.headers["X-Corvane-Host"], TOKEN_A);
  });

  test("start and stop: their bodies and limits, enabled only when linked and idle", async () => {
    const { bridge, host, clock, seen, storage } = setup({ stored: { [TOKEN_KEY]: TOKEN_A } });
    assert.equal(seen.actionsEnabled, true);
    const started = host.start();
    assert.equal(seen.actionsEnabled, false, "busy while the call runs");
    assert.equal(host.state().busy, true);
    await host.start();
    await host.refresh();
    assert.deepEqual(bridge.paths(), ["/web-api/start"], "no second call and no refresh while busy");
    const call = bridge.calls[0];
    assert.equal(call.options.method, "POST");
    assert.equal(call.options.body, JSON.stringify({ mode: "auto" }));
    assert.deepEqual(call.options.headers, { "X-Corvane-Host": TOKEN_A, "Content-Type": "application/json" });
    const sharing = { active: true, state: "waiting", id: "0A1B2C3D4E5F", code: "12345678", expiresAt: 9e9 };
    call.resolve(reply(200, { sharing }));
    await started;
    assert.deepEqual(seen.renders.at(-1), sharing);
    assert.equal(seen.actionsEnabled, true);

    const stopped = host.stop();
    assert.equal(bridge.calls[1].path, "/web-api/stop");
    assert.equal(bridge.calls[1].options.body, "{}");
    await advance(clock, 14750);
    assert.equal(storage.entries[TOKEN_KEY], TOKEN_A, "still within the 15 s");
    await advance(clock, 250);
    await stopped;
    assert.equal(storage.entries[TOKEN_KEY], undefined, "no answer in 15 s counts as the bridge gone");
    assert.equal(seen.actionsEnabled, false, "unlinked: Start and Stop are off");
    await host.start();
    assert.equal(bridge.calls.length, 2, "nothing is sent without a token");
  });

  test("refresh: every 2 s, only with a token, with the tab shown, one at a time", async () => {
    const { bridge, clock, ui } = setup({ stored: { [TOKEN_KEY]: TOKEN_A }, tabShown: false });
    await advance(clock, 4000);
    assert.equal(bridge.calls.length, 0, "the tab is not shown");
    ui.shown = true;
    await advance(clock, 2000);
    assert.deepEqual(bridge.paths(), ["/web-api/state"]);
    await advance(clock, 2000);
    assert.equal(bridge.calls.length, 1, "the first refresh is still running");
    bridge.calls[0].resolve(reply(200, { sharing: { active: false, state: "stopped" } }));
    await advance(clock, 2000);
    assert.equal(bridge.calls.length, 2);
  });

  test("the link button with a working token only refreshes; with a dead one it links anew", async () => {
    const working = setup({ stored: { [TOKEN_KEY]: TOKEN_A }, tabShown: false,
      answer: () => reply(200, { sharing: { active: false, state: "stopped" } }) });
    await working.host.link();
    assert.equal(working.ui.shown, true, "the PC tab is selected");
    assert.deepEqual(working.bridge.paths(), ["/web-api/state"]);
    assert.deepEqual(working.seen.navigations, []);

    const dead = setup({ stored: { [TOKEN_KEY]: TOKEN_A }, answer: () => new TypeError("Failed to fetch") });
    await dead.host.link();
    assert.equal(dead.storage.entries[TOKEN_KEY], undefined);
    assert.equal(dead.seen.navigations.length, 1);
    assert.equal(dead.hint(), TEXT.linking);
  });
});
