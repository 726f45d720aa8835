// A Linux PC's sound and text fields reaching the viewer: the bridge test host sharing a
// private X screen (its real X11 capture), a private PulseAudio server whose default output
// plays a tone, and a GTK window on a private accessibility bus. The viewer in Chromium must
// play that tone (analysed through Web Audio in the page) and raise its keyboard while a
// text field on the PC has the focus.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { artifactsFolder, connect, hostReport, openViewer, startHost, startWorld, viewerState as state, waitUntil }
  from "./harness.mjs";
import { onPath, startDisplay } from "./x_screen.mjs";
import { missingDesktopPart, startFocusWindow, startSessionBus, startSoundServer } from "./linux_desktop.mjs";

const missing = ["Xvfb", "xdotool"].find((tool) => !onPath(tool)) || missingDesktopPart();

// Runs in the page before its scripts: whatever the page connects to its output also feeds
// an analyser, so the test hears what the viewer plays.
function tapOutput() {
  const connect = AudioNode.prototype.connect;
  AudioNode.prototype.connect = function (target, ...rest) {
    if (target instanceof AudioDestinationNode) {
      const analyser = this.context.createAnalyser();
      analyser.fftSize = 16384;
      analyser.smoothingTimeConstant = 0;
      connect.call(this, analyser);
      window.outputTap = { context: this.context, analyser };
    }
    return connect.call(this, target, ...rest);
  };
}

// The strongest frequency and the RMS level of what the viewer plays now.
function heard(page) {
  return page.evaluate(() => {
    const tap = window.outputTap;
    if (!tap || tap.context.state !== "running") return null;
    const { analyser, context } = tap;
    const samples = new Float32Array(analyser.fftSize);
    analyser.getFloatTimeDomainData(samples);
    let sum = 0;
    for (const value of samples) sum += value * value;
    const spectrum = new Float32Array(analyser.frequencyBinCount);
    analyser.getFloatFrequencyData(spectrum);
    let peak = 1;
    for (let i = 1; i < spectrum.length; i++) if (spectrum[i] > spectrum[peak]) peak = i;
    return { frequency: (peak * context.sampleRate) / analyser.fftSize, rms: Math.sqrt(sum / samples.length),
      binHz: context.sampleRate / analyser.fftSize };
  });
}

// The sink's tone is a sine of amplitude 0.5; the viewer plays it at full volume.
const TONE_RMS = 0.5 / Math.SQRT2;

describe("a Linux PC's sound and text fields in the viewer", { skip: missing ? `${missing} is missing` : false }, () => {
  let world;
  let display;
  let sound;
  let bus;
  let window;
  let host;
  let page;
  let artifacts;

  const explain = async () => hostReport(world, host);

  before(async () => {
    artifacts = artifactsFolder("e2e-linux-desktop");
    display = await startDisplay({ width: 1280, height: 720 });
    world = await startWorld();
    sound = await startSoundServer(path.join(world.root, "sound"));
    bus = await startSessionBus(path.join(world.root, "bus"), display.name);
    window = await startFocusWindow(bus);
    host = await startHost(world, { env: { OXAE_TEST_SCREEN: "x11", DISPLAY: display.name,
      PULSE_SERVER: sound.env.PULSE_SERVER, DBUS_SESSION_BUS_ADDRESS: bus.address } });
    const sharing = await host.share();
    page = await openViewer(world, { initScript: tapOutput });
    await connect(page, sharing);
    await waitUntil(async () => (await state(page)).framesDrawn > 0, async () => "frames in the viewer: " +
      JSON.stringify(await state(page)) + "\n" + await explain(), 30000);
  });

  after(async () => {
    const ended = await host?.stop().catch(() => null);
    if (host) fs.writeFileSync(path.join(artifacts, "bridge-output.txt"), host.output);
    await world?.close();
    await window?.stop();
    await bus?.stop();
    await sound?.stop();
    display?.close();
    if (ended) assert.deepEqual(ended, { code: 0, signal: null }, host.output.slice(-4000));
  });

  test("the viewer plays the tone the PC plays, and silence when it stops", async () => {
    const quiet = await waitUntil(() => heard(page), "the viewer's sound to start", 20000);
    assert.ok(quiet.rms < 0.01, `nothing plays yet, but the viewer plays ${JSON.stringify(quiet)}`);
    for (const frequency of [440, 1000]) {
      const tone = await sound.tone(frequency);
      // The analyser holds the last 0.37 s: the tone fills it once it has played that long
      // without a gap, and only then shows its whole level.
      await waitUntil(async () => {
        const now = await heard(page);
        return now && Math.abs(now.frequency - frequency) <= 2 * now.binHz &&
          Math.abs(now.rms - TONE_RMS) < TONE_RMS * 0.1;
      }, async () => `the ${frequency} Hz tone at level ${TONE_RMS.toFixed(3)} in the viewer, which plays ` +
        JSON.stringify(await heard(page)) + "\n" + await explain(), 20000);
      await sound.silence(tone);
      await waitUntil(async () => (await heard(page)).rms < 0.01, async () =>
        `silence after the ${frequency} Hz tone, the viewer plays ${JSON.stringify(await heard(page))}`, 20000);
    }
  });

  test("the viewer's keyboard comes up while a text field on the PC has the focus", async () => {
    const keyboard = () => page.evaluate(() => {
      const input = document.getElementById("keyboard");
      return { focused: document.activeElement === input, type: input.type };
    });
    // The bridge learns the focus from its changes; the window opened with the entry focused.
    const cases = [
      { field: "button", editable: false, focused: false },
      { field: "entry", editable: true, focused: true, type: "text" },
      { field: "button", editable: false, focused: false },
      { field: "password", editable: true, focused: true, type: "password" },
      { field: "button", editable: false, focused: false },
    ];
    for (const expected of cases) {
      await window.focus(expected.field);
      await waitUntil(async () => {
        const [viewer, hint] = [await state(page), await keyboard()];
        return viewer.editable === expected.editable && hint.focused === expected.focused &&
          (!expected.type || hint.type === expected.type);
      }, async () => `the keyboard with ${expected.field} focused on the PC: ` +
        JSON.stringify([(await state(page)).editable, await keyboard()]) + "\n" + await explain(), 15000);
      if (expected.field === "entry") await page.screenshot({ path: path.join(artifacts, "keyboard-up.png") });
    }
  });
});
