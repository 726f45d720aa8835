// The settings dialog of the local control page in headless Chromium, against a stand-in for
// the bridge that answers each call when the test says: the PC profile's import and export,
// the website setup (start, progress polled every second while it runs, cancel, the end as
// ready or failed, the bridge's refusals shown as it words them), the text that replaces the
// form on builds that cannot set up a website, keyboard use and axe-core's audit of the open
// dialog. The page's clock is paused, so it polls exactly when the test moves time on.
// Screenshots go to build/artifacts/local-page/.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { CHROMIUM, HEADLESS_ARGS as ARGS } from "../support/chromium.mjs";
import { audit, describeViolations } from "../e2e/site_browser.mjs";
import { startLocalPageStub } from "./support/local-page-stub.mjs";
import { answerCall, calls, recordCalls } from "./support/page-calls.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
const artifacts = path.join(root, "build", "artifacts", "local-page");
const START = Date.UTC(2026, 0, 5, 9, 0, 0);
const ACCOUNT = "0123456789abcdef0123456789abcdef";
const SITE = "https://corvane-saya.contoh.workers.dev";
const STOPPED = { app: "Corvane", version: "1.3-rc8", sharing: { active: false, state: "stopped" } };
const NO_PROFILE = { configured: false, pending: false, server: "", workerName: "", accountID: "" };
const CONFIGURED = { configured: true, pending: false, server: SITE, workerName: "corvane-saya", accountID: ACCOUNT };
const ABOUT = { version: "1.3-rc8", logPath: "/tmp/bridge.log", websiteSetup: true };

const STEPS = [
  "Memulai penyiapan native…",
  "Memeriksa akun dan alamat website…",
  "Memvalidasi kredensial TURN…",
  "Menyiapkan website, APK, dan EXE…",
  "Mengunggah halaman dan unduhan aplikasi…",
  "Menerbitkan Worker dan layanan pairing…",
  "Memeriksa website yang diterbitkan…",
];
const READY_TEXT = "Website siap. Profil PC tersimpan terenkripsi; Anda dapat mulai berbagi.";
const STOPPED_TEXT = "Penyiapan dihentikan atau waktu habis. Coba lagi dengan nama Worker yang sama. Profil sementara dipertahankan.";
const UNAVAILABLE_TEXT = "Penyiapan native memerlukan EXE Windows";

const working = (message) => ({ running: true, state: "working", message });

const SIZES = {
  phone: { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true },
  desktop: { viewport: { width: 1280, height: 900 }, deviceScaleFactor: 1 },
};

describe("settings dialog of the local page", { skip: fs.existsSync(CHROMIUM) ? false : `${CHROMIUM} is not installed` }, () => {
  let stub;
  let english;
  let browser;

  before(async () => {
    stub = await startLocalPageStub();
    english = await startLocalPageStub({ language: "en" });
    // The sharing card's own polls are not what these tests are about.
    for (const server of [stub, english]) server.always("state", (call) => call.json(200, STOPPED));
    const { chromium } = await import("playwright-core");
    browser = await chromium.launch({ executablePath: CHROMIUM, args: ARGS });
    fs.mkdirSync(artifacts, { recursive: true });
  });

  after(async () => {
    await browser?.close();
    await stub?.close();
    await english?.close();
  });

  // Answers the page's next call to route (taken from server) and waits until the page has
  // acted on the answer. Returns the call, so its method and body can be checked.
  const answer = (page, route, respond, server = stub) => answerCall(page, server, route, respond);

  // The page loaded with sharing stopped and its clock paused between polls.
  async function open({ server = stub, device = {}, bypassCSP = false, clock = true } = {}) {
    const context = await browser.newContext({ ...device, bypassCSP });
    await context.addInitScript(recordCalls);
    const page = await context.newPage();
    const problems = [];
    page.on("console", (message) => {
      // Refused calls are logged by Chromium itself; that is the test's doing.
      if (message.type() === "error" && !message.text().startsWith("Failed to load resource")) problems.push(`console: ${message.text()}`);
    });
    page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
    if (clock) {
      await page.clock.install({ time: START - 1000 });
      await page.clock.pauseAt(START);
    }
    await page.goto(`${server.origin}/`, { waitUntil: "load" });
    // The first poll has rendered once the status pill follows the (inactive) sharing state.
    await page.waitForSelector("#headerState", { state: "hidden" });
    return { context, page, problems };
  }

  // Opens the dialog and answers what it asks: the profile, the build's abilities and, where
  // the build can set up a website, the setup's status.
  async function openSettings(page, { profile = NO_PROFILE, about = ABOUT, status = { running: false }, server = stub } = {}) {
    await page.click("#settingsOpen");
    await answer(page, "profile", (call) => call.json(200, profile), server);
    await answer(page, "about", (call) => call.json(200, about), server);
    if (about.websiteSetup === true) await answer(page, "cloudflare/status", (call) => call.json(200, status), server);
  }

  async function clean(page, problems, server = stub) {
    assert.deepEqual(await page.evaluate(() => window.__violations), [], "policy violations");
    assert.deepEqual(problems, [], "console or page errors");
    assert.deepEqual(server.refused, [], "calls without the page's token");
    assert.deepEqual(server.held(), [], "calls left unanswered");
  }

  // What the website section shows.
  async function website(page) {
    return page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      const bar = $("setupBar");
      return {
        form: !$("websiteForm").hidden,
        unavailable: $("websiteUnavailable").hidden ? null : $("websiteUnavailable").textContent,
        enabled: !$("websiteFields").disabled && !$("setupStart").disabled,
        cancel: $("setupProgress").hidden ? null : ($("setupCancel").disabled ? "disabled" : "enabled"),
        progress: $("setupProgress").hidden ? null : $("setupMessage").textContent,
        bar: $("setupProgress").hidden ? undefined : (bar.hasAttribute("value") ? bar.position : "indeterminate"),
        error: $("setupError").hidden ? null : $("setupError").textContent,
        ready: $("setupReady").hidden ? null : { text: $("setupReadyText").textContent, link: $("setupServer").getAttribute("href") },
      };
    });
  }

  const IDLE = { form: true, unavailable: null, enabled: true, cancel: null, progress: null, bar: undefined, error: null, ready: null };

  async function profileView(page) {
    return page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      return {
        state: $("profileState").textContent,
        server: $("profileDetails").hidden ? null : $("profileServer").textContent,
        message: $("profileMessage").hidden ? null : { text: $("profileMessage").textContent, error: $("profileMessage").classList.contains("error") },
        importing: !$("profileImport").disabled,
        exporting: !$("profileExport").disabled,
      };
    });
  }

  async function fill(page, values) {
    for (const [id, value] of Object.entries(values)) {
      if (typeof value === "boolean") await page.setChecked(`#${id}`, value);
      else await page.fill(`#${id}`, value);
    }
  }

  const FORM = {
    setupAccount: ` ${ACCOUNT} `,
    setupToken: "cf-token-0123456789abcdef",
    setupWorker: "corvane-saya",
    setupTurnID: "turn-key-id",
    setupTurnToken: "turn-token-secret",
    setupPublish: true,
  };

  // Moves the clock by one poll interval and answers the status call it brings.
  async function poll(page, status) {
    await page.clock.runFor(1000);
    await answer(page, "cloudflare/status", (call) => call.json(200, status));
  }

  test("a started setup is polled every second, its progress follows the steps, and polling stops when it is ready", { timeout: 60000 }, async () => {
    const { context, page, problems } = await open();
    try {
      await openSettings(page);
      assert.deepEqual(await website(page), IDLE);
      await fill(page, FORM);
      await page.click("#setupStart");
      const started = await answer(page, "cloudflare/start", (call) => call.json(202, working(STEPS[0])));
      assert.equal(started.method, "POST");
      // The six fields, trimmed, under the bridge's keys.
      assert.deepEqual(JSON.parse(started.body), { accountID: ACCOUNT, apiToken: FORM.setupToken, workerName: "corvane-saya",
        turnID: "turn-key-id", turnToken: "turn-token-secret", publish: true });
      // The page keeps no copy of the tokens, neither in the form nor in storage.
      assert.deepEqual(await page.evaluate(() => [document.getElementById("setupToken").value,
        document.getElementById("setupTurnToken").value, localStorage.length, sessionStorage.length]), ["", "", 0, 0]);
      assert.deepEqual(await website(page), { ...IDLE, enabled: false, cancel: "enabled", progress: STEPS[0], bar: 0 });

      // No call before the second is up, one call when it is.
      await page.clock.runFor(900);
      assert.equal(await calls(page, "cloudflare/status"), 1);
      assert.deepEqual(stub.held(), []);
      await page.clock.runFor(100);
      await answer(page, "cloudflare/status", (call) => call.json(200, working(STEPS[1])));
      assert.equal(await calls(page, "cloudflare/status"), 2);

      // Each known step moves the bar to its place in the sequence; an unknown message makes
      // it indeterminate, and the next known one makes it determinate again.
      const seen = [];
      for (const message of [...STEPS.slice(1), "Menunggu Cloudflare…", STEPS.at(-1)]) {
        await poll(page, working(message));
        const shown = await website(page);
        seen.push([shown.progress, shown.bar]);
        assert.equal(shown.enabled, false);
      }
      assert.deepEqual(seen, [
        [STEPS[1], 1 / 7], [STEPS[2], 2 / 7], [STEPS[3], 3 / 7], [STEPS[4], 4 / 7], [STEPS[5], 5 / 7], [STEPS[6], 6 / 7],
        ["Menunggu Cloudflare…", "indeterminate"], [STEPS[6], 6 / 7],
      ].map(([text, bar]) => [text, bar]));

      // Ready: the address as a link, the profile read again, and no more polls.
      await poll(page, { running: false, state: "ready", message: READY_TEXT, server: SITE });
      assert.deepEqual(await website(page), { ...IDLE, ready: { text: READY_TEXT, link: SITE } });
      await answer(page, "profile", (call) => call.json(200, CONFIGURED));
      assert.deepEqual(await profileView(page), { state: "Profil PC aktif. Berbagi memakai website Anda.", server: SITE,
        message: null, importing: true, exporting: true });
      const polls = await calls(page, "cloudflare/status");
      await page.clock.runFor(5000);
      assert.equal(await calls(page, "cloudflare/status"), polls);
      await page.screenshot({ path: path.join(artifacts, "desktop-light-settings-ready.png") });
      await clean(page, problems);
    } finally {
      await context.close();
    }
  });

  test("the bridge's refusal is shown as it words it; a failed setup shows its text and gives the form back", { timeout: 60000 }, async () => {
    const { context, page, problems } = await open();
    try {
      await openSettings(page, { status: { running: false, state: "failed", message: "Isi API token Cloudflare yang valid" } });
      // The last setup's failure is what the bridge reports until a new one starts.
      assert.deepEqual(await website(page), { ...IDLE, error: "Isi API token Cloudflare yang valid" });

      // The page leaves the checking to the bridge: an unticked consent still goes there.
      await fill(page, { ...FORM, setupPublish: false });
      await page.click("#setupStart");
      const refused = await answer(page, "cloudflare/start",
        (call) => call.json(400, { error: "Centang persetujuan menerbitkan website pada akun ini" }));
      assert.equal(JSON.parse(refused.body).publish, false);
      assert.deepEqual(await website(page), { ...IDLE, error: "Centang persetujuan menerbitkan website pada akun ini" });
      // Nothing was started: the tokens stay for the next try and nothing is polled.
      assert.equal(await page.inputValue("#setupToken"), FORM.setupToken);
      await page.clock.runFor(3000);
      assert.equal(await calls(page, "cloudflare/status"), 1);

      await page.setChecked("#setupPublish", true);
      await page.click("#setupStart");
      await answer(page, "cloudflare/start", (call) => call.json(202, working(STEPS[0])));
      assert.equal((await website(page)).error, null);
      await poll(page, working(STEPS[2]));
      const failure = "Isi TURN Key ID dan API token TURN untuk penyiapan pertama";
      await poll(page, { running: false, state: "failed", message: failure });
      assert.deepEqual(await website(page), { ...IDLE, error: failure });
      assert.equal(await page.$eval("#setupError", (line) => line.getAttribute("role")), "alert");
      const polls = await calls(page, "cloudflare/status");
      await page.clock.runFor(5000);
      assert.equal(await calls(page, "cloudflare/status"), polls, "no polls after the setup ended");
      await page.screenshot({ path: path.join(artifacts, "desktop-light-settings-failed.png") });
      await clean(page, problems);
    } finally {
      await context.close();
    }
  });

  test("a running setup is shown again when the dialog opens after a reload, and can be cancelled", { timeout: 60000 }, async () => {
    const { context, page, problems } = await open();
    try {
      await openSettings(page, { status: working(STEPS[4]) });
      assert.deepEqual(await website(page), { ...IDLE, enabled: false, cancel: "enabled", progress: STEPS[4], bar: 4 / 7 });
      // A profile cannot be replaced while the setup runs.
      assert.equal((await profileView(page)).importing, false);
      // A poll that fails says to reopen the bridge; the next one goes out all the same.
      await page.clock.runFor(1000);
      await answer(page, "cloudflare/status", (call) => call.json(403, { error: "Muat ulang halaman Corvane" }));
      assert.deepEqual(await website(page), { ...IDLE, enabled: false, cancel: "enabled", progress: STEPS[4], bar: 4 / 7,
        error: "Buka ulang Oxae-bridge.exe untuk menyambungkan kontrol." });
      await poll(page, working(STEPS[5]));
      assert.equal((await website(page)).error, null);

      await page.click("#setupCancel");
      const cancel = await answer(page, "cloudflare/cancel", (call) => call.json(200, working(STEPS[5])));
      assert.equal(cancel.method, "POST");
      // Cancelling is asked once; the setup goes on until the bridge has stopped it.
      assert.equal((await website(page)).cancel, "disabled");
      assert.equal(await page.textContent("#setupCancel"), "Membatalkan…");
      await poll(page, { running: false, state: "failed", message: STOPPED_TEXT });
      assert.deepEqual(await website(page), { ...IDLE, error: STOPPED_TEXT });
      assert.equal((await profileView(page)).importing, true);
      await clean(page, problems);
    } finally {
      await context.close();
    }
  });

  test("a build that cannot set up a website shows why instead of the form", { timeout: 60000 }, async () => {
    for (const about of [{ version: "1.3-rc8", logPath: "" }, { ...ABOUT, websiteSetup: false }, { ...ABOUT, websiteSetup: "true" }]) {
      const { context, page, problems } = await open();
      try {
        await openSettings(page, { about });
        assert.deepEqual(await website(page), { ...IDLE, form: false, unavailable: UNAVAILABLE_TEXT }, JSON.stringify(about));
        assert.equal(await calls(page, "cloudflare/status"), 0);
        await clean(page, problems);
      } finally {
        await context.close();
      }
    }

    // A page in English says it in English, as the rest of the dialog.
    const { context, page, problems } = await open({ server: english });
    try {
      assert.equal(await page.getAttribute("#settingsOpen", "aria-label"), "Settings");
      await openSettings(page, { about: { version: "1.3-rc8", logPath: "" }, server: english });
      assert.equal((await website(page)).unavailable, "Native setup requires the Windows EXE");
      assert.deepEqual([await page.textContent("#settingsTitle"), await page.textContent("#profileState"),
        await page.textContent("#profileExport")], ["Settings", "No PC profile yet", "Export Profile"]);
      await clean(page, problems, english);
    } finally {
      await context.close();
    }
  });

  test("import sends the chosen file as it is and shows the bridge's answer; export downloads the profile", { timeout: 60000 }, async () => {
    const { context, page, problems } = await open();
    try {
      await openSettings(page);
      assert.deepEqual(await profileView(page), { state: "Belum ada profil PC", server: null, message: null, importing: true, exporting: false });

      const choose = async (name, text) => {
        const chooser = page.waitForEvent("filechooser");
        await page.click("#profileImport");
        await (await chooser).setFiles({ name, mimeType: "application/json", buffer: Buffer.from(text) });
      };

      // Refused by the bridge: its text, as an error.
      const bad = '{"kind":"corvane-pc-profile","version":1,"server":"http://x","serverKey":"k","ready":true}\n';
      await choose("bad.json", bad);
      const refused = await answer(page, "profile", (call) => call.json(400, { error: "Profil PC tidak valid" }));
      assert.deepEqual([refused.method, refused.body], ["POST", bad]);
      assert.deepEqual((await profileView(page)).message, { text: "Profil PC tidak valid", error: true });

      // A file too large for the bridge is not sent at all.
      await choose("big.json", "x".repeat(16385));
      await page.waitForFunction(() => !document.getElementById("profileMessage").hidden);
      assert.deepEqual((await profileView(page)).message, { text: "Berkas profil terlalu besar.", error: true });
      assert.equal(await calls(page, "profile"), 2);

      // Accepted: the new state and a success note; the same file may be chosen again.
      const good = `{"kind":"corvane-pc-profile","version":1,"server":"${SITE}/","serverKey":"${"k".repeat(64)}","ready":false}`;
      await choose("Corvane_PC.private.json", good);
      const accepted = await answer(page, "profile", (call) => call.json(200, CONFIGURED));
      assert.equal(accepted.body, good);
      assert.deepEqual(await profileView(page), { state: "Profil PC aktif. Berbagi memakai website Anda.", server: SITE,
        message: { text: "Profil PC diimpor.", error: false }, importing: true, exporting: true });

      // Export: the bridge's text saved under its file name.
      const exported = `{"kind":"corvane-pc-profile","version":1,"server":"${SITE}","serverKey":"${"k".repeat(64)}","ready":true}\n`;
      const download = page.waitForEvent("download");
      await page.click("#profileExport");
      const call = await answer(page, "profile/export", (held) => held.text(200, exported, "application/json",
        { "Content-Disposition": 'attachment; filename="Corvane_PC.private.json"' }));
      assert.equal(call.method, "GET");
      const saved = await download;
      assert.equal(saved.suggestedFilename(), "Corvane_PC.private.json");
      assert.equal(fs.readFileSync(await saved.path(), "utf8"), exported);
      assert.deepEqual((await profileView(page)).message, { text: "Profil PC diekspor.", error: false });

      // A name from the bridge that is no plain file name is not used; an error is shown as sent.
      const renamed = page.waitForEvent("download");
      await page.click("#profileExport");
      await answer(page, "profile/export", (held) => held.text(200, exported, "application/json",
        { "Content-Disposition": 'attachment; filename="../evil.exe"' }));
      assert.equal((await renamed).suggestedFilename(), "Corvane_PC.private.json");
      await page.click("#profileExport");
      await answer(page, "profile/export", (held) => held.json(400, { error: "Belum ada profil PC" }));
      assert.deepEqual((await profileView(page)).message, { text: "Belum ada profil PC", error: true });
      await clean(page, problems);
    } finally {
      await context.close();
    }
  });

  test("keyboard: the gear opens the dialog, Escape closes it and focus goes back; axe finds nothing", { timeout: 120000 }, async () => {
    const found = [];
    // axe-core waits on timers, so here the page's clock runs and the status polls are
    // answered with whatever the setup is meant to show at the time.
    let status = { running: false };
    stub.always("cloudflare/status", (call) => call.json(200, status));
    try {
      for (const [size, device] of Object.entries(SIZES)) {
        // axe-core comes in past the page's policy.
        const { context, page, problems } = await open({ device, bypassCSP: true, clock: false });
        try {
          await page.focus("#settingsOpen");
          await page.keyboard.press("Enter");
          await answer(page, "profile", (call) => call.json(200, CONFIGURED));
          await answer(page, "about", (call) => call.json(200, ABOUT));
          await page.waitForSelector("#websiteForm", { state: "visible" });
          assert.equal(await page.$eval("#settingsDialog", (dialog) => dialog.open), true);
          // Focus is inside the dialog, and Tab moves through its controls without leaving it.
          const inside = () => page.evaluate(() => document.getElementById("settingsDialog").contains(document.activeElement));
          assert.equal(await inside(), true);
          for (let step = 0; step < 5; ++step) {
            await page.keyboard.press("Tab");
            assert.equal(await inside(), true);
          }

          const check = async (what) => {
            for (const scheme of ["light", "dark"]) {
              await page.emulateMedia({ colorScheme: scheme });
              const violations = await audit(page);
              if (violations.length) found.push(describeViolations(`${size} ${scheme} ${what}`, violations));
              await page.screenshot({ path: path.join(artifacts, `${size}-${scheme}-settings-${what}.png`), fullPage: size === "phone" });
            }
          };
          await check("form");
          await fill(page, FORM);
          status = working(STEPS[3]);
          await page.click("#setupStart");
          await answer(page, "cloudflare/start", (call) => call.json(202, status));
          await check("running");
          status = { running: false, state: "failed", message: "Nama Worker sudah dipakai layanan lain atau versi yang tidak dikenal. Pilih nama baru" };
          await page.waitForSelector("#setupError", { state: "visible" });
          await check("failed");
          status = { running: false };

          await page.keyboard.press("Escape");
          assert.equal(await page.$eval("#settingsDialog", (dialog) => dialog.open), false);
          assert.equal(await page.evaluate(() => document.activeElement?.id), "settingsOpen");
          assert.deepEqual(problems, []);
        } finally {
          await context.close();
        }
      }
    } finally {
      stub.always("cloudflare/status", null);
    }
    if (found.length) assert.fail("axe-core found violations:\n" + found.join("\n"));
  });
});
