// The pairing card of the local control page (share-ui.js driven by app.js) in headless
// Chromium, against a stand-in for the bridge that answers each call when the test says: the
// QR of a live code is shown and goes with the code, an answer for an earlier code is dropped
// whenever it arrives, and a refused or failed answer leaves the QR hidden and is asked again.
// The page's clock is paused, so it polls exactly when the test moves time on.
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, describe, test } from "node:test";
import { CHROMIUM, HEADLESS_ARGS as ARGS } from "../support/chromium.mjs";
import { pngDataURL, startLocalPageStub } from "./support/local-page-stub.mjs";
import { answerCall, calls, recordCalls } from "./support/page-calls.mjs";

const START = Date.UTC(2026, 0, 5, 9, 0, 0);
const START_SECONDS = START / 1000;
const ID = "0A1B2C3D4E5F";
const RED = pngDataURL([220, 30, 30]);
const GREEN = pngDataURL([30, 200, 30]);
const BLUE = pngDataURL([30, 30, 220]);

function sharing(fields = {}) {
  return { active: true, state: "waiting", route: "", server: "", mode: "public", id: ID, code: "12345678",
    expiresAt: START_SECONDS + 300, error: "", diagnostic: "", ...fields };
}

describe("pairing card of the local page", { skip: fs.existsSync(CHROMIUM) ? false : `${CHROMIUM} is not installed` }, () => {
  let stub;
  let browser;

  before(async () => {
    stub = await startLocalPageStub();
    const { chromium } = await import("playwright-core");
    browser = await chromium.launch({ executablePath: CHROMIUM, args: ARGS });
  });

  after(async () => {
    await browser?.close();
    await stub?.close();
  });

  // Answers a held call (or the page's next call to route) and waits until the page has acted on it.
  const answer = (page, route, respond, held = null) => answerCall(page, stub, route, respond, held);

  // One poll of the page, answered with this sharing state.
  async function poll(page, state) {
    await page.clock.runFor(2000);
    await answer(page, "state", (call) => call.json(200, { app: "Corvane", version: "1.3-rc8", sharing: state }));
  }

  function qr(image, expiresAt = START_SECONDS + 300) {
    return (call) => call.json(200, { link: "https://mirror.example/#pair", image, expiresAt });
  }

  async function card(page) {
    return page.evaluate(() => {
      const image = document.getElementById("qrImage");
      return {
        card: !document.getElementById("pairingCard").hidden,
        id: document.getElementById("computerId").textContent,
        code: document.getElementById("pairCode").textContent,
        qr: !document.getElementById("pairingQR").hidden,
        src: image.getAttribute("src"),
      };
    });
  }

  // The page loaded with sharing stopped and its clock paused between polls.
  async function open() {
    const context = await browser.newContext();
    await context.addInitScript(recordCalls);
    const page = await context.newPage();
    const problems = [];
    page.on("console", (message) => {
      // A refused or dropped call is logged by Chromium itself; that is the test's doing.
      if (message.type() === "error" && !message.text().startsWith("Failed to load resource")) problems.push(`console: ${message.text()}`);
    });
    page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
    await page.clock.install({ time: START - 1000 });
    await page.clock.pauseAt(START);
    await page.goto(`${stub.origin}/`, { waitUntil: "load" });
    await answer(page, "state", (call) => call.json(200, { app: "Corvane", version: "1.3-rc8", sharing: { active: false, state: "stopped" } }));
    assert.deepEqual(await card(page), { card: false, id: "—", code: "—", qr: false, src: null });
    return { context, page, problems };
  }

  async function clean(page, problems) {
    assert.deepEqual(await page.evaluate(() => window.__violations), [], "policy violations");
    assert.deepEqual(problems, [], "console or page errors");
    assert.deepEqual(stub.refused, [], "calls without the page's token");
    assert.deepEqual(stub.held(), [], "calls left unanswered");
  }

  test("the QR of a live code is shown once, and goes when the code expires or sharing ends", { timeout: 60000 }, async () => {
    const { context, page, problems } = await open();
    try {
      // Connecting: no ID yet, so no card and nothing asked.
      await poll(page, sharing({ state: "connecting", id: "", code: "", expiresAt: 0 }));
      assert.deepEqual(await card(page), { card: false, id: "—", code: "—", qr: false, src: null });
      assert.equal(await calls(page, "pairing-qr"), 0);

      // A code: the card shows it at once, the QR once its image is there.
      await poll(page, sharing());
      assert.deepEqual(await card(page), { card: true, id: ID, code: "12345678", qr: false, src: null });
      await answer(page, "pairing-qr", qr(RED));
      assert.deepEqual(await card(page), { card: true, id: ID, code: "12345678", qr: true, src: RED });
      await page.waitForFunction(() => document.getElementById("qrImage").complete);
      assert.equal(await page.$eval("#qrImage", (image) => image.naturalWidth), 4, "the image decodes");

      // The same code again asks nothing more and keeps the image.
      await poll(page, sharing({ state: "approval" }));
      await poll(page, sharing());
      assert.equal(await calls(page, "pairing-qr"), 1);
      assert.deepEqual(await card(page), { card: true, id: ID, code: "12345678", qr: true, src: RED });

      // A new code hides the old QR before its own arrives.
      const later = START_SECONDS + 600;
      await poll(page, sharing({ code: "87654321", expiresAt: later }));
      assert.deepEqual(await card(page), { card: true, id: ID, code: "87654321", qr: false, src: null });
      await answer(page, "pairing-qr", qr(GREEN, later));
      assert.deepEqual(await card(page), { card: true, id: ID, code: "87654321", qr: true, src: GREEN });

      // Once the code's time is up the same state shows neither code nor QR, and asks nothing.
      await page.clock.setSystemTime((later + 1) * 1000);
      await poll(page, sharing({ code: "87654321", expiresAt: later }));
      assert.deepEqual(await card(page), { card: true, id: ID, code: "—", qr: false, src: null });
      assert.equal(await calls(page, "pairing-qr"), 2);

      // A fresh code brings a QR again; stopping takes card and QR away.
      const fresh = later + 300;
      await poll(page, sharing({ code: "11112222", expiresAt: fresh }));
      await answer(page, "pairing-qr", qr(BLUE, fresh));
      assert.deepEqual(await card(page), { card: true, id: ID, code: "11112222", qr: true, src: BLUE });
      await poll(page, { active: false, state: "stopped", id: "", code: "", expiresAt: 0, error: "" });
      assert.deepEqual(await card(page), { card: false, id: "—", code: "—", qr: false, src: null });
      await clean(page, problems);
    } finally {
      await context.close();
    }
  });

  test("an answer for an earlier code is dropped, before or after the current one", { timeout: 60000 }, async () => {
    const { context, page, problems } = await open();
    try {
      // Each call is taken as it arrives, so the three are told apart by their order.
      await poll(page, sharing({ code: "10000001" }));
      const first = await stub.next("pairing-qr");
      await poll(page, sharing({ code: "10000002" }));
      const second = await stub.next("pairing-qr");
      await poll(page, sharing({ code: "10000003" }));
      const third = await stub.next("pairing-qr");
      assert.equal(await calls(page, "pairing-qr"), 3);

      // The first code's image arrives while the third is current: not shown.
      await answer(page, "pairing-qr", qr(RED), first);
      assert.deepEqual(await card(page), { card: true, id: ID, code: "10000003", qr: false, src: null });

      await answer(page, "pairing-qr", qr(BLUE), third);
      assert.deepEqual(await card(page), { card: true, id: ID, code: "10000003", qr: true, src: BLUE });

      // The second code's image arrives after the current one: the current stays.
      await answer(page, "pairing-qr", qr(GREEN), second);
      assert.deepEqual(await card(page), { card: true, id: ID, code: "10000003", qr: true, src: BLUE });

      // Nothing was forgotten on the way: the current code is not asked for again.
      await poll(page, sharing({ code: "10000003" }));
      assert.equal(await calls(page, "pairing-qr"), 3);
      assert.deepEqual(await card(page), { card: true, id: ID, code: "10000003", qr: true, src: BLUE });
      await clean(page, problems);
    } finally {
      await context.close();
    }
  });

  test("a refused, failed or unusable answer leaves the QR hidden and the next poll asks again", { timeout: 120000 }, async () => {
    const past = START_SECONDS - 1;
    const { context, page, problems } = await open();
    const cases = {
      "a JPEG image": qr("data:image/jpeg;base64,/9j/4AAQSkZJRgABAQ=="),
      "an SVG image": qr("data:image/svg+xml;base64,PHN2Zy8+"),
      "an image by address": qr(`${stub.origin}/logo.svg`),
      "no image": (call) => call.json(200, { expiresAt: START_SECONDS + 300 }),
      "an image that is not text": (call) => call.json(200, { image: ["data:image/png;base64,"], expiresAt: START_SECONDS + 300 }),
      "an expired image": qr(RED, past),
      // The page's clock stands still between polls, so this is the very second it checks.
      "an image expiring this second": async (call) => qr(RED, await page.evaluate(() => Date.now() / 1000))(call),
      "no expiry": (call) => call.json(200, { image: RED }),
      "an expiry that is no number": qr(RED, "later"),
      "a refusal": (call) => call.json(409, { error: "Belum ada kode pairing." }),
      "a server error in plain text": (call) => call.text(500, "500 Internal Server Error\n"),
      "an answer that is not JSON": (call) => call.text(200, "<html>", "text/html"),
      "an empty answer": (call) => call.json(200, null),
      "a connection cut mid-answer": (call) => call.cut(),
    };
    try {
      let serial = 0;
      let asked = 0;
      for (const [name, respond] of Object.entries(cases)) {
        const code = String(20000000 + ++serial);
        await poll(page, sharing({ code }));
        assert.equal(await calls(page, "pairing-qr"), ++asked, `${name}: a new code asks for its QR`);
        await answer(page, "pairing-qr", respond);
        assert.deepEqual(await card(page), { card: true, id: ID, code, qr: false, src: null }, `${name}: not shown`);
        assert.equal(await page.$eval("#message", (line) => line.textContent), "Gunakan QR atau masukkan ID dan kode di HP. " +
          "Akses tetap memerlukan persetujuan di PC. Kode berlaku lima menit.", `${name}: the message line is the state's`);

        // The same code on the next poll is asked for again, and a good answer is shown.
        await poll(page, sharing({ code }));
        assert.equal(await calls(page, "pairing-qr"), ++asked, `${name}: asked again`);
        await answer(page, "pairing-qr", qr(GREEN));
        assert.deepEqual(await card(page), { card: true, id: ID, code, qr: true, src: GREEN }, `${name}: shown after the retry`);
      }
      await clean(page, problems);
    } finally {
      await context.close();
    }
  });
});
