// The landing page's camera QR scanner in Chromium with its fake camera: the camera plays a
// picture of the bridge's own pairing QR (filling the connect form), a QR for another origin
// (the scanner stays open and says why), and a refused camera permission.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import { after, before, describe, test } from "node:test";
import { CHROMIUM, CHROMIUM_ARGS, TESTHOST, artifactsFolder, hostReport, startHost, startWorld, waitUntil } from "./harness.mjs";
import { trustKeyOf } from "../support/chromium.mjs";
import { onPath } from "../support/system.mjs";

const run = promisify(execFile);
const CAMERA = { width: 1280, height: 720 };
const INVALID = "QR bukan pairing Corvane yang valid, atau sudah kedaluwarsa.";
const PERMISSION = "Izin kamera belum diberikan. Izinkan kamera pada pengaturan aplikasi atau browser, lalu coba lagi.";

const missing = [CHROMIUM].find((file) => !fs.existsSync(file)) || ["ffmpeg", "qrencode"].find((tool) => !onPath(tool));

// A PNG picture centred on a white 1280x720 frame, as 4:2:0 Y4M (the only kind the fake camera plays).
async function y4mOf(png, y4m) {
  await run("ffmpeg", ["-v", "error", "-y", "-loop", "1", "-i", png,
    "-vf", `pad=${CAMERA.width}:${CAMERA.height}:(ow-iw)/2:(oh-ih)/2:color=white`,
    "-t", "1", "-r", "5", "-pix_fmt", "yuv420p", "-f", "yuv4mpegpipe", y4m]);
  return y4m;
}

async function qrencodeY4m(folder, name, text) {
  const png = path.join(folder, name + ".png");
  await run("qrencode", ["-o", png, "-l", "M", "-s", "8", "-m", "4", text]);
  return y4mOf(png, path.join(folder, name + ".y4m"));
}

// Chromium whose camera plays `y4m`; without `allowCamera` headless Chromium refuses it.
async function cameraBrowser(world, y4m, { allowCamera = true } = {}) {
  const { chromium } = await import("playwright-core");
  return chromium.launch({ executablePath: CHROMIUM, args: [...CHROMIUM_ARGS, trustKeyOf(world.tls.certFile),
    "--use-fake-device-for-media-stream", `--use-file-for-fake-video-capture=${y4m}`,
    ...(allowCamera ? ["--use-fake-ui-for-media-stream"] : [])] });
}

// The relay's page on a phone-sized screen, its scanner and decoder loaded. The relay serves
// the site staged with its own origin, the one the bridge's QR codes carry.
async function openPage(browser, world) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 412, height: 860 } });
  const page = await context.newPage();
  page.problems = [];
  page.on("pageerror", (error) => page.problems.push(error.message));
  await page.goto(world.relay.url + "/", { waitUntil: "load" });
  await page.waitForFunction(() => window.CorvaneViewer && window.CorvaneViewer.page);
  await page.waitForFunction(() => typeof window.CorvaneReadQR === "function" && typeof window.jsQR === "function" &&
    Boolean(document.getElementById("scanQR")));
  return page;
}

const scanner = (page) => page.evaluate(() => {
  const dialog = document.getElementById("qrDialog");
  const video = document.getElementById("qrVideo");
  const retry = document.getElementById("qrRetry");
  return {
    open: dialog.open,
    hint: document.getElementById("qrHint").textContent,
    retry: !retry.hidden,
    playing: Boolean(video.srcObject),
    activeLens: document.getElementById("qrActiveLens").textContent,
    hash: location.hash,
    id: document.getElementById("computerId").value,
    code: document.getElementById("pairCode").value,
    status: document.getElementById("status").textContent,
    focused: document.activeElement && document.activeElement.id,
  };
});

// The camera tracks the scanner holds now, kept so the test can see them end.
const holdTracks = (page) => page.evaluate(() => {
  window.qrTracksSeen = document.getElementById("qrVideo").srcObject.getTracks();
  return window.qrTracksSeen.length;
});
const tracksEnded = (page) => page.evaluate(() => window.qrTracksSeen.every((track) => track.readyState === "ended"));

describe("scanning a pairing QR with the camera", { skip: missing ? `${missing} is missing` : false }, () => {
  let world;
  let folder;
  const browsers = [];

  before(async () => {
    world = await startWorld();
    folder = artifactsFolder("e2e-qr-scan");
  });

  after(async () => {
    for (const browser of browsers) await browser.close().catch(() => {});
    await world?.close();
  });

  test("the bridge's own pairing QR fills the connect form and the camera is released",
    { skip: fs.existsSync(TESTHOST) ? false : `${TESTHOST} is missing` }, async () => {
      const host = await startHost(world);
      try {
        const sharing = await host.share();
        const qr = await host.local("pairing-qr");
        assert.equal(qr.status, 200, JSON.stringify(qr.body));
        const prefix = "data:image/png;base64,";
        assert.ok(qr.body.image.startsWith(prefix));
        const png = path.join(folder, "bridge-qr.png");
        fs.writeFileSync(png, Buffer.from(qr.body.image.slice(prefix.length), "base64"));
        const browser = await cameraBrowser(world, await y4mOf(png, path.join(folder, "bridge-qr.y4m")));
        browsers.push(browser);
        const page = await openPage(browser, world);

        await page.click("#scanQR");
        await waitUntil(async () => (await scanner(page)).playing, async () => "the camera: " + JSON.stringify(await scanner(page)));
        await holdTracks(page);
        await waitUntil(async () => !(await scanner(page)).open,
          async () => "the scan to finish: " + JSON.stringify(await scanner(page)) + "\n" + (await hostReport(world, host)));
        const shown = await scanner(page);
        await page.screenshot({ path: path.join(folder, "after-scan.png") });
        assert.equal(shown.hash, "#hubungkan");
        assert.equal(shown.id, sharing.id);
        assert.equal(shown.code, sharing.code);
        assert.equal(shown.status, "QR terbaca. Tekan Hubungkan, lalu setujui akses di PC.");
        assert.equal(shown.playing, false);
        assert.ok(await tracksEnded(page), "every camera track stops");
        assert.deepEqual(page.problems, []);
        assert.equal((await host.sharing()).state, "waiting", "the page does not connect by itself");
      } finally {
        const ended = await host.stop();
        assert.deepEqual(ended, { code: 0, signal: null }, host.output.slice(-4000));
      }
    });

  test("a QR for another origin keeps the scanner open with its hint; Escape closes it and stops the camera", async () => {
    const expires = Math.floor(Date.now() / 1000) + 300;
    const y4m = await qrencodeY4m(folder, "elsewhere", `https://elsewhere.example/#pair=0123456789AB&code=12345678&expires=${expires}`);
    const browser = await cameraBrowser(world, y4m);
    browsers.push(browser);
    const page = await openPage(browser, world);

    await page.click("#scanQR");
    await waitUntil(async () => (await scanner(page)).hint === INVALID, async () => "the scanner's hint: " + JSON.stringify(await scanner(page)));
    const shown = await scanner(page);
    await page.screenshot({ path: path.join(folder, "other-origin.png") });
    assert.equal(shown.open, true);
    assert.equal(shown.playing, true);
    assert.match(shown.activeLens, /^Lensa aktif: .*elsewhere\.y4m$/, "the fake camera's label is its file");
    assert.equal(shown.id, "");
    assert.equal(shown.hash, "");

    await holdTracks(page);
    await page.keyboard.press("Escape");
    await waitUntil(async () => !(await scanner(page)).open, "the scanner to close on Escape");
    assert.ok(await tracksEnded(page), "every camera track stops");
    assert.deepEqual(page.problems, []);
  });

  test("a refused camera says how to allow it; entering the code by hand focuses the ID field", async () => {
    const y4m = await qrencodeY4m(folder, "refused", "https://elsewhere.example/");
    const browser = await cameraBrowser(world, y4m, { allowCamera: false });
    browsers.push(browser);
    const page = await openPage(browser, world);

    await page.click("#scanQR");
    await waitUntil(async () => (await scanner(page)).hint === PERMISSION, async () => "the scanner's hint: " + JSON.stringify(await scanner(page)));
    const shown = await scanner(page);
    assert.equal(shown.open, true);
    assert.equal(shown.retry, true);
    assert.equal(shown.playing, false);

    await page.click("#qrManual");
    await waitUntil(async () => !(await scanner(page)).open, "the scanner to close");
    assert.equal((await scanner(page)).focused, "computerId");
    assert.deepEqual(page.problems, []);
  });
});
