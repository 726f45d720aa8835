// The site's PC tab against the real bridge process: the page opens corvane://open?state=…,
// the desktop hands that link to a second start of the bridge program (here: Chromium calls
// a stand-in xdg-open that writes the link down, and the test starts build/…/oxae-bridge
// with it, as the desktop would), the running bridge asks the person at the PC, and the page
// polls for its site token; then Start and Stop through the bridge's web API.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { artifactsFolder, hostReport, missingTool, startHost, startWorld, waitUntil } from "./harness.mjs";
import { BRIDGE, LINK, DESKTOP, desktopStandIns, launchLinkingBrowser, nextLink, secondStart } from "./site_browser.mjs";
import { onPath, startDisplay } from "./x_screen.mjs";

const TEXT = {
  linking: "Izinkan browser membuka Corvane dan mengakses penghubung lokal. Setujui permintaan situs di jendela Windows.",
  refused: "Akses situs belum disetujui. Klik Buka Corvane untuk mencoba lagi.",
  disconnected: "Penghubung terputus. Klik Buka Corvane untuk menjalankan kembali.",
  unknownToken: "Hubungkan situs ke Corvane di PC terlebih dahulu.",
};
// No language file, so the bridge's native texts are English.
const WEBSITE_PROMPT = "^Corvane \\((Website Permission|Izin situs) [0-9a-f]{8}\\)$";

const missing = missingTool(BRIDGE);

// What the PC tab shows, read the way a person would see it.
function tabView(page) {
  return page.evaluate(() => {
    const panel = document.getElementById("panelShare");
    const part = (name) => panel.querySelector(`[data-share="${name}"]`);
    const shown = (element) => Boolean(element) && !element.hidden && element.getClientRects().length > 0;
    const image = part("qr-image");
    let token = null;
    try { token = sessionStorage.getItem("corvane.hostToken"); } catch {}
    return {
      linked: panel.getAttribute("data-linked"),
      panelShown: shown(panel),
      hint: shown(document.getElementById("hostHint")) ? document.getElementById("hostHint").textContent.trim() : "",
      linkShown: shown(document.getElementById("hostLink")),
      linkEnabled: !document.getElementById("hostLink").disabled,
      startShown: shown(part("start")),
      startEnabled: Boolean(part("start")) && !part("start").disabled,
      stopShown: shown(part("stop")),
      message: shown(part("message")) ? part("message").textContent.trim() : "",
      cardShown: shown(part("pairing-card")),
      id: part("computer-id") ? part("computer-id").textContent.trim() : "",
      code: part("pair-code") ? part("pair-code").textContent.trim() : "",
      qr: shown(part("qr")) && shown(image) && image.complete && image.naturalWidth > 0 ? image.getAttribute("src") : "",
      token,
      fragment: location.hash,
    };
  });
}

describe("the site's PC tab and the bridge on this PC", { skip: missing ? `${missing} is missing` : false }, () => {
  let world;
  let desktop;
  let browser;
  let host;
  let artifacts;
  const handed = [];

  before(async () => {
    artifacts = artifactsFolder("e2e-pc-tab");
    fs.rmSync(path.join(artifacts, "bridge-output.txt"), { force: true });
    world = await startWorld();
    desktop = desktopStandIns(world.root);
    browser = await launchLinkingBrowser(world, desktop);
  });

  after(async () => {
    try {
      await stopHost();
    } finally {
      await browser?.close().catch(() => {});
      await world?.close();
    }
  });

  // The bridge (the test host: scripted answers, real process) with the website approval
  // answered by `website` ("yes", "no" or "prompt": the real zenity question).
  async function startBridge(website, env = {}) {
    await stopHost();
    host = await startHost(world, { env: { OXAE_TEST_WEBSITE: website, PATH: desktop.path, ...env } });
    return host;
  }

  // Ends the bridge; it must end cleanly (sanitizer reports end it with a failure status).
  async function stopHost() {
    if (!host) return;
    const ending = host;
    host = null;
    const ended = await ending.stop().catch((error) => ({ error: error.message }));
    fs.appendFileSync(path.join(artifacts, "bridge-output.txt"), ending.output + "\n----\n");
    assert.deepEqual(ended, { code: 0, signal: null }, ending.output.slice(-4000));
  }

  const explain = async (page) => "tab " + JSON.stringify(await tabView(page).catch((e) => e.message)) +
    "\nhanded " + JSON.stringify(handed) + "\n" + (host ? await hostReport(world, host) : "(no bridge)");

  async function openTab() {
    const page = await browser.newPage();
    page.problems = [];
    page.on("pageerror", (error) => page.problems.push(error.message));
    await page.goto(world.relay.url + "/", { waitUntil: "load" });
    await page.waitForFunction(() => window.CorvaneHost);
    await page.click("#tabShare");
    await waitUntil(async () => (await tabView(page)).panelShown, "the PC tab to show");
    assert.equal((await tabView(page)).fragment, "#berbagi");
    return page;
  }

  // Clicks Buka Corvane, takes the link the page gives the desktop and hands it to a second
  // start of the program, which must give it to the running bridge and end.
  async function linkThroughDesktop(page) {
    const before = desktop.opened().length;
    await page.click("#hostLink");
    const link = await nextLink(desktop, before);
    assert.match(link, LINK);
    const view = await tabView(page);
    assert.equal(view.hint, TEXT.linking);
    assert.equal(view.linkEnabled, false, "one link attempt at a time");
    const second = await secondStart(host, link);
    handed.push({ link, ...second });
    assert.equal(second.timedOut, false, "the second start must end after handing the link over:\n" + second.output);
    assert.equal(second.status, 0, second.output);
    assert.doesNotMatch(second.output, /Corvane [^:]+: http:\/\//, "the second start must not become a bridge itself");
    return link;
  }

  const waitFor = (page, check, what, limitMs = 30000) =>
    waitUntil(async () => check(await tabView(page)), async () => `${what}: ${await explain(page)}`, limitMs);

  async function startSharing(page) {
    await page.click('[data-share="start"]');
    const view = await waitFor(page, (v) => v.stopShown && /^[A-F0-9]{12}$/.test(v.id) && /^[0-9]{8}$/.test(v.code) &&
      v.qr.startsWith("data:image/png;base64,") ? v : null, "the computer ID, code and QR");
    const sharing = await host.sharing();
    assert.equal(view.id, sharing.id);
    assert.equal(view.code, sharing.code);
    // The QR shown carries this pairing, on this site (read back with the site's own decoder).
    const read = await page.evaluate(() => {
      const image = document.querySelector('[data-share="qr-image"]');
      const canvas = document.createElement("canvas");
      canvas.width = image.naturalWidth;
      canvas.height = image.naturalHeight;
      const drawing = canvas.getContext("2d");
      drawing.drawImage(image, 0, 0);
      const found = window.jsQR(drawing.getImageData(0, 0, canvas.width, canvas.height).data, canvas.width, canvas.height);
      return found && found.data;
    });
    assert.match(read || "", new RegExp(`^${world.relay.url.replaceAll(".", "\\.")}/#pair=${sharing.id}&code=${sharing.code}&expires=[0-9]{10}$`));
    assert.equal(view.startShown, false);
    return view;
  }

  async function stopSharing(page) {
    await page.click('[data-share="stop"]');
    await waitFor(page, (v) => v.startShown && v.startEnabled && !v.stopShown && !v.cardShown && !v.qr,
      "the stopped state");
    assert.equal((await host.sharing()).state, "stopped");
  }

  test("a refused website approval leaves the tab unlinked with the reason", async () => {
    await startBridge("no");
    const page = await openTab();
    await linkThroughDesktop(page);
    const view = await waitFor(page, (v) => v.hint === TEXT.refused ? v : null, "the refusal");
    assert.equal(view.linked, "false");
    assert.equal(view.token, null);
    assert.ok(view.linkShown && view.linkEnabled, "Buka Corvane can be tried again");
    assert.equal(view.startEnabled, false);
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  test("approved: linked, shares with ID, code and QR, stops; a reload keeps the link; a new bridge forgets it",
    async () => {
      await startBridge("yes");
      const page = await openTab();
      await linkThroughDesktop(page);
      let view = await waitFor(page, (v) => v.linked === "true" && v.startEnabled ? v : null, "the link");
      assert.match(view.token, /^[0-9a-f]{64}$/);
      assert.equal(view.hint, "");
      assert.equal(view.linkShown, false);

      await startSharing(page);
      await page.screenshot({ path: path.join(artifacts, "pc-tab-sharing.png") });
      await stopSharing(page);
      await page.screenshot({ path: path.join(artifacts, "pc-tab-linked.png") });

      // The tab keeps its token across a reload and works without a new approval.
      const links = desktop.opened().length;
      const token = view.token;
      await page.reload({ waitUntil: "load" });
      await page.waitForFunction(() => window.CorvaneHost);
      view = await waitFor(page, (v) => v.panelShown && v.linked === "true" && v.startEnabled ? v : null,
        "the PC tab linked after the reload");
      assert.equal(view.token, token);
      await startSharing(page);
      await stopSharing(page);
      assert.equal(desktop.opened().length, links, "no new link after the reload");

      // A new bridge process knows no token: its 403 unlinks the tab and says why. The person
      // is on the other tab meanwhile, so no refresh meets the bridge while it is away.
      await page.click("#tabConnect");
      await waitUntil(() => page.evaluate(() => !window.CorvaneHost.state().refreshing), "the last refresh to end");
      await startBridge("yes");
      await page.click("#tabShare");
      view = await waitFor(page, (v) => v.linked === "false" ? v : null, "the tab to drop the unknown token", 15000);
      assert.equal(view.token, null);
      assert.equal(view.message, TEXT.unknownToken);
      assert.ok(view.linkShown && view.linkEnabled);
      assert.equal(view.startEnabled, false);

      // Linked again; then the bridge goes away: the connection is refused.
      await linkThroughDesktop(page);
      await waitFor(page, (v) => v.linked === "true" && v.startEnabled ? v : null, "the second link");
      await stopHost();
      view = await waitFor(page, (v) => v.linked === "false" && v.hint === TEXT.disconnected ? v : null,
        "the tab to see the bridge gone", 15000);
      assert.equal(view.token, null);
      assert.ok(view.linkShown && view.linkEnabled);
      assert.deepEqual(page.problems, []);
      await page.close();
    });

  test("the real website question on the PC screen, answered Yes by keyboard, links the tab",
    { skip: ["Xvfb", "xdotool", "zenity"].find((tool) => !onPath(tool)) }, async () => {
      const display = await startDisplay({ width: 1024, height: 768 });
      try {
        await startBridge("prompt", { DISPLAY: display.name });
        const page = await openTab();
        await linkThroughDesktop(page);
        const window = await display.window(WEBSITE_PROMPT, () => explain(page));
        const { stdout } = await display.x("xdotool", ["getwindowpid", window]);
        const argv = fs.readFileSync(`/proc/${stdout.trim()}/cmdline`, "utf8").split("\0");
        assert.ok(argv.includes("--default-cancel"), "Enter must not approve");
        const text = (argv.find((a) => a.startsWith("--text=")) || "").slice("--text=".length);
        assert.ok(text.includes(world.relay.url), "the question names the site: " + text);
        assert.equal((await tabView(page)).linked, "false", "no token before the answer");
        await display.x("xdotool", ["windowfocus", "--sync", window, "key", "--delay", "50", "alt+y"]);
        const view = await waitFor(page, (v) => v.linked === "true" && v.startEnabled ? v : null, "the link after Yes");
        assert.match(view.token, /^[0-9a-f]{64}$/);
        await waitUntil(async () => (await display.windows(WEBSITE_PROMPT)).length === 0, "the question to close");
        assert.deepEqual(page.problems, []);
        await page.close();
        await stopHost();
      } finally {
        display.close();
      }
    });
});
