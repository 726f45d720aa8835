// The viewer's input, end to end: mouse, touch and keyboard in Chromium reach the bridge's
// screen as the commands the PC injects, at the positions they were made.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { missingTool, startWorld, viewerState as state, waitUntil } from "./harness.mjs";
import { assertAt, at, inputsSince, pictureBox, withViewer } from "./viewer-session.mjs";

const missing = missingTool();
// A hung step fails its test rather than the whole run.
const LIMIT = 90000;

// Waits until the host has `count` commands past `skip` that pass `keep`, and returns them.
async function received(host, skip, count, keep = () => true) {
  let got = [];
  await waitUntil(() => {
    got = inputsSince(host, skip).filter(keep);
    return got.length >= count;
  }, () => `${count} commands at the PC, got ${JSON.stringify(inputsSince(host, skip))}`);
  return got;
}

// A touch screen on the page through the DevTools protocol: raw touch points, and one
// finger dragged from a point by (dx, dy) in six moves a display frame apart.
async function touchScreen(page) {
  const cdp = await page.context().newCDPSession(page);
  const touch = (type, points) => cdp.send("Input.dispatchTouchEvent", { type, touchPoints: points });
  const drag = async (from, dx, dy) => {
    await touch("touchStart", [{ x: from.x, y: from.y }]);
    for (let i = 1; i <= 6; i++) {
      await touch("touchMove", [{ x: from.x + (dx * i) / 6, y: from.y + (dy * i) / 6 }]);
      await sleep(16);
    }
    await touch("touchEnd", []);
  };
  return { touch, drag };
}

// Nothing more arrives for a while (for things that must send nothing).
async function quiet(host, skip, what) {
  await sleep(400);
  assert.deepEqual(inputsSince(host, skip), [], what);
}

describe("viewer input end to end", { skip: missing ? `${missing} is missing` : false }, () => {
  let world;

  before(async () => {
    world = await startWorld();
  });

  after(async () => {
    await world?.close();
  });

  test("mouse: move, click, drag, right click and wheel", { timeout: LIMIT }, async () => {
    await withViewer(world, {}, async ({ page, host }) => {
      const box = await pictureBox(page);
      const mouse = page.mouse;

      // A move alone.
      let skip = host.inputs().length;
      await mouse.move(at(box, 0.25, 0.4).x, at(box, 0.25, 0.4).y);
      const [moved] = await received(host, skip, 1);
      assert.equal(moved.action, "move");
      assertAt(moved, 0.25, 0.4, "move");

      // A click: down and up where it happened.
      skip = host.inputs().length;
      await mouse.click(at(box, 0.5, 0.5).x, at(box, 0.5, 0.5).y);
      const click = await received(host, skip, 2, (c) => c.action !== "move");
      assert.deepEqual(click.map((c) => c.action), ["down", "up"]);
      assertAt(click[0], 0.5, 0.5, "down");
      assertAt(click[1], 0.5, 0.5, "up");

      // A drag that ends below the picture: moves while held, then up at the last point on it.
      skip = host.inputs().length;
      await mouse.move(at(box, 0.2, 0.3).x, at(box, 0.2, 0.3).y);
      await mouse.down();
      await mouse.move(at(box, 0.7, 0.6).x, at(box, 0.7, 0.6).y, { steps: 8 });
      await sleep(100);
      await mouse.move(at(box, 0.7, 1).x, at(box, 0.7, 1).y + 15);
      await mouse.up();
      const drag = await received(host, skip, 1, (c) => c.action === "up");
      const sequence = inputsSince(host, skip);
      const down = sequence.findIndex((c) => c.action === "down");
      const up = sequence.findIndex((c) => c.action === "up");
      assert.ok(down >= 0 && up > down, JSON.stringify(sequence));
      assertAt(sequence[down], 0.2, 0.3, "drag start");
      const during = sequence.slice(down + 1, up);
      assert.ok(during.length >= 1 && during.every((c) => c.action === "move"),
        "moves while held: " + JSON.stringify(sequence));
      assertAt(during.at(-1), 0.7, 0.6, "last move of the drag");
      assertAt(drag[0], 0.7, 0.6, "drag end outside the picture");

      // A right click: one right command, no left button.
      skip = host.inputs().length;
      await mouse.click(at(box, 0.8, 0.2).x, at(box, 0.8, 0.2).y, { button: "right" });
      const right = await received(host, skip, 1, (c) => c.action !== "move");
      await sleep(200);
      assert.deepEqual(inputsSince(host, skip).filter((c) => c.action !== "move").map((c) => c.action), ["right"]);
      assertAt(right[0], 0.8, 0.2, "right click");

      // The wheel, 28 px a step at the default sensitivity; what is left over carries on.
      await mouse.move(at(box, 0.6, 0.7).x, at(box, 0.6, 0.7).y);
      await sleep(100);
      skip = host.inputs().length;
      const wheel = async (dx, dy) => {
        const before = host.inputs().length;
        await mouse.wheel(dx, dy);
        const [sent] = await received(host, before, 1, (c) => c.action.startsWith("scroll"));
        return sent;
      };
      const steps = [
        [[0, 100], "scroll", -3],      // 100 px down: three steps down, 16 px kept
        [[0, -100], "scroll", 3],      // back up: the kept 16 px and these 100 make three steps
        [[100, 0], "scroll_x", 3],
        [[-100, 0], "scroll_x", -3],
        [[0, 1000], "scroll", -10],    // one event never goes beyond ten steps
      ];
      for (const [[dx, dy], action, delta] of steps) {
        const sent = await wheel(dx, dy);
        assert.equal(sent.action, action, `wheel ${dx},${dy}: ${JSON.stringify(sent)}`);
        assert.equal(sent.delta, delta, `wheel ${dx},${dy}: ${JSON.stringify(sent)}`);
        assertAt(sent, 0.6, 0.7, "wheel position");
      }
      assert.deepEqual(page.problems, []);
    });
  });

  test("touch: tap clicks, a long press right-clicks, a finger drag scrolls", { timeout: LIMIT }, async () => {
    const phone = { viewer: { viewport: { width: 900, height: 700 }, hasTouch: true, isMobile: true } };
    await withViewer(world, phone, async ({ page, host }) => {
      const box = await pictureBox(page);
      const { touch, drag: fingerDrag } = await touchScreen(page);

      // A tap is a left click at the tapped point.
      let skip = host.inputs().length;
      await page.touchscreen.tap(at(box, 0.3, 0.6).x, at(box, 0.3, 0.6).y);
      const [tap] = await received(host, skip, 1);
      assert.equal(tap.action, "click", JSON.stringify(tap));
      assertAt(tap, 0.3, 0.6, "tap");

      // Held past 550 ms: one right click at the touch-down point, and no click when lifted.
      skip = host.inputs().length;
      const held = at(box, 0.65, 0.35);
      await touch("touchStart", [{ x: held.x, y: held.y }]);
      await sleep(800);
      await touch("touchEnd", []);
      await sleep(300);
      const press = inputsSince(host, skip);
      assert.deepEqual(press.map((c) => c.action), ["right"], JSON.stringify(press));
      assertAt(press[0], 0.65, 0.35, "long press");

      // A finger drag scrolls from where it went down: 60 px down makes two steps down the
      // page (positive), 60 px to the left two steps sideways; nothing is clicked.
      const drag = async (from, dx, dy) => {
        const before = host.inputs().length;
        await fingerDrag(from, dx, dy);
        await sleep(300);
        return inputsSince(host, before);
      };
      const start = at(box, 0.5, 0.4);
      const vertical = await drag(start, 0, 60);
      assert.ok(vertical.length > 0 && vertical.every((c) => c.action === "scroll"), JSON.stringify(vertical));
      assert.equal(vertical.reduce((sum, c) => sum + c.delta, 0), 2, JSON.stringify(vertical));
      for (const c of vertical) assertAt(c, 0.5, 0.4, "finger scroll");
      const sideways = await drag(start, -60, 0);
      assert.ok(sideways.length > 0 && sideways.every((c) => c.action === "scroll_x"), JSON.stringify(sideways));
      assert.equal(sideways.reduce((sum, c) => sum + c.delta, 0), 2, JSON.stringify(sideways));

      // A wobble within the tap slop is still a tap.
      skip = host.inputs().length;
      const wobble = at(box, 0.4, 0.5);
      await touch("touchStart", [{ x: wobble.x, y: wobble.y }]);
      await touch("touchMove", [{ x: wobble.x + 4, y: wobble.y + 4 }]);
      await touch("touchEnd", []);
      const [tapped] = await received(host, skip, 1);
      assert.equal(tapped.action, "click", JSON.stringify(tapped));
      assert.deepEqual(page.problems, []);
    });
  });

  test("touch: two fingers zoom and pan the picture, and taps land where the zoomed picture shows", { timeout: LIMIT },
    async () => {
      const phone = { viewer: { viewport: { width: 900, height: 700 }, hasTouch: true, isMobile: true } };
      await withViewer(world, phone, async ({ page, host }) => {
        const { touch, drag } = await touchScreen(page);
        // Two fingers around (cx, cy) moving from `from` to `to` pixels apart, and `shift` sideways.
        const pinch = async (cx, cy, from, to, shift = 0) => {
          const fingers = (gap, dx) => [{ x: cx + dx - gap / 2, y: cy, id: 1 }, { x: cx + dx + gap / 2, y: cy, id: 2 }];
          await touch("touchStart", fingers(from, 0));
          for (let i = 1; i <= 8; i++) {
            await touch("touchMove", fingers(from + ((to - from) * i) / 8, (shift * i) / 8));
            await sleep(16);
          }
          await touch("touchEnd", []);
          await sleep(200);
        };
        const centre = { x: 450, y: 300 };
        const whole = await pictureBox(page);

        // Spreading two fingers from 100 to 300 px zooms the picture three times; the
        // PC gets nothing from it.
        let skip = host.inputs().length;
        await pinch(centre.x, centre.y, 100, 300);
        let view = await state(page);
        assert.ok(Math.abs(view.zoom - 3) < 0.05, `zoom ${view.zoom}`);
        await quiet(host, skip, "a pinch sends nothing");

        // Zoomed, a finger drag pans the picture instead of scrolling the PC.
        const panned = { ...view };
        await drag(centre, 80, 40);
        await sleep(200);
        view = await state(page);
        assert.ok(Math.abs(view.panX - panned.panX - 80) < 1 && Math.abs(view.panY - panned.panY - 40) < 1,
          `pan ${JSON.stringify(panned)} → ${JSON.stringify(view)}`);
        await quiet(host, skip, "panning sends nothing");

        // A tap on the zoomed picture is a click at the desktop point under the finger.
        const zoomed = await pictureBox(page);
        assert.ok(Math.abs(zoomed.width / whole.width - view.zoom) < 0.01, `shown ${zoomed.width} of ${whole.width} wide`);
        const tapAt = { x: 300, y: 250 };
        const expected = { x: (tapAt.x - zoomed.left) / zoomed.width, y: (tapAt.y - zoomed.top) / zoomed.height };
        assert.ok(expected.x > 0 && expected.x < 1 && expected.y > 0 && expected.y < 1, JSON.stringify(expected));
        await page.touchscreen.tap(tapAt.x, tapAt.y);
        const [tap] = await received(host, skip, 1);
        assert.equal(tap.action, "click", JSON.stringify(tap));
        // Three times zoomed, one page pixel is a third of the unzoomed tolerance.
        assert.ok(Math.abs(tap.x - expected.x) < 0.01 && Math.abs(tap.y - expected.y) < 0.01,
          `tap expected near ${JSON.stringify(expected)}, got ${JSON.stringify(tap)}`);

        // Zoom stops at five times and at the whole picture.
        await pinch(centre.x, centre.y, 60, 400);
        assert.equal((await state(page)).zoom, 5);
        await pinch(centre.x, centre.y, 400, 20);
        view = await state(page);
        assert.equal(view.zoom, 1);
        assert.deepEqual([view.panX, view.panY], [0, 0], "unzoomed, the picture is back in place");

        // The reset button brings a zoomed picture back whole, and a drag scrolls again.
        await pinch(centre.x, centre.y, 100, 200, 50);
        assert.ok((await state(page)).zoom > 1.5);
        await page.click("#resetZoom");
        view = await state(page);
        assert.deepEqual([view.zoom, view.panX, view.panY], [1, 0, 0]);
        skip = host.inputs().length;
        const box = await pictureBox(page);
        await drag(at(box, 0.5, 0.4), 0, 60);
        const scrolled = await received(host, skip, 1);
        assert.ok(scrolled.every((c) => c.action === "scroll"), JSON.stringify(scrolled));
        assert.deepEqual(page.problems, []);
      });
    });

  test("keyboard: keys, shortcuts, typed text, the on-screen buttons, unsupported shortcuts", { timeout: LIMIT },
    async () => {
    await withViewer(world, {}, async ({ page, host }) => {
      const keyboard = page.keyboard;
      await page.focus("#video");

      const cases = [
        ["Enter", { action: "key", key: "enter" }],
        ["Tab", { action: "key", key: "tab" }],
        ["Backspace", { action: "key", key: "backspace" }],
        ["ArrowLeft", { action: "key", key: "left" }],
        ["End", { action: "key", key: "end" }],
        ["Control+c", { action: "key", key: "ctrl+c" }],
        ["Control+V", { action: "key", key: "ctrl+v" }],
        ["Alt+Tab", { action: "key", key: "alt+tab" }],
        ["Shift+A", { action: "text", text: "A" }],
      ];
      for (const [press, expected] of cases) {
        const skip = host.inputs().length;
        await keyboard.press(press);
        const [sent] = await received(host, skip, 1);
        assert.deepEqual({ action: sent.action, key: sent.key, text: sent.text },
          { key: "", text: "", ...expected }, `${press}: ${JSON.stringify(sent)}`);
      }
      // Tab stayed with the picture rather than moving the page's focus.
      assert.equal(await page.evaluate(() => document.activeElement.id), "video");

      let skip = host.inputs().length;
      await keyboard.type("Halo 1");
      const typed = await received(host, skip, 6);
      assert.ok(typed.every((c) => c.action === "text"), JSON.stringify(typed));
      assert.equal(typed.map((c) => c.text).join(""), "Halo 1");

      // Shortcuts the PC does not take: the notice, nothing sent.
      const notice = "Tombol atau shortcut ini belum didukung bridge. Gunakan tombol pintasan yang tersedia.";
      for (const press of ["Control+z", "Control+Shift+C", "Shift+Tab"]) {
        skip = host.inputs().length;
        await page.evaluate(() => { document.getElementById("remoteInputStatus").textContent = ""; });
        await keyboard.press(press);
        assert.equal(await page.textContent("#remoteInputStatus"), notice, press);
        await quiet(host, skip, `${press} reached the PC`);
      }
      // The next supported key clears the notice.
      skip = host.inputs().length;
      await keyboard.press("Escape");
      await received(host, skip, 1, (c) => c.action === "key" && c.key === "escape");
      assert.equal(await page.textContent("#remoteInputStatus"), "");

      // The shortcut buttons under the picture.
      for (const [label, key] of [["Alt + Tab", "alt+tab"], ["Windows", "win"], ["Ctrl + A", "ctrl+a"]]) {
        skip = host.inputs().length;
        await page.click(`#desktopControls [data-remote-key="${key}"]`);
        const [sent] = await received(host, skip, 1);
        assert.deepEqual([sent.action, sent.key], ["key", key], label);
      }

      // Text put into the hidden keyboard input at once (an on-screen keyboard, a paste, an IME
      // commit) goes as one text command and leaves the input empty.
      await page.focus("#keyboard");
      skip = host.inputs().length;
      await keyboard.insertText("Selamat pagi, dunia ✓");
      const [inserted] = await received(host, skip, 1);
      assert.deepEqual([inserted.action, inserted.text], ["text", "Selamat pagi, dunia ✓"]);
      assert.equal(await page.inputValue("#keyboard"), "");
      assert.deepEqual(page.problems, []);
    });
  });
});
