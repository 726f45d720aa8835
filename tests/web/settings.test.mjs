// Stored viewer settings (version 2, with the old scroll scale translated), the settings
// message for the PC, and where the settings dialog and its lists are placed.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import "../../setup/public/settings-ui.js";
import { CorvaneViewer } from "./support/fakes.mjs";

const { loadSettings, storedSettings, settingsMessage, defaultSettings } = CorvaneViewer;
const { SettingsUI } = globalThis;

const DEFAULTS = {
  resolution: "1600,900", fps: "15", quality: "70", sound: true, audioProfile: "balanced",
  buffer: "200", volume: "100", orientation: "auto", layout: "contain", scroll: "50",
};

describe("settings store", () => {
  test("nothing stored, unreadable text or a non-object gives the defaults", () => {
    for (const text of [null, "", "{", "[1,2]", "42", '"text"', "null"]) {
      assert.deepEqual(loadSettings(text), DEFAULTS, String(text));
    }
    assert.deepEqual(defaultSettings(), DEFAULTS);
  });

  test("a version 2 store is taken as stored; values outside a list fall back", () => {
    const stored = { version: 2, resolution: "1920,1080", fps: "30", quality: "55", sound: false, audioProfile: "full",
      buffer: "600", volume: "35", orientation: "landscape", layout: "cover", scroll: "48" };
    const { version, ...values } = stored;
    assert.equal(version, 2);
    assert.deepEqual(loadSettings(JSON.stringify(stored)), values);
    const odd = { version: 2, resolution: "1024,768", fps: "25", audioProfile: "loud", buffer: 200, orientation: "up",
      layout: "stretch", sound: "yes" };
    const loaded = loadSettings(JSON.stringify(odd));
    assert.equal(loaded.resolution, "1600,900");
    assert.equal(loaded.fps, "15");
    assert.equal(loaded.audioProfile, "balanced");
    assert.equal(loaded.buffer, "200", "a number that matches an option is taken as its text");
    assert.equal(loaded.orientation, "auto");
    assert.equal(loaded.layout, "contain");
    assert.equal(loaded.sound, true, "only a boolean counts for sound");
  });

  test("an old store's scroll is translated to the new scale", () => {
    const cases = [["48", "20"], ["28", "50"], ["16", "80"], [28, "50"], ["33", "50"], ["abc", "50"]];
    for (const [old, now] of cases) {
      assert.equal(loadSettings(JSON.stringify({ scroll: old })).scroll, now, `old ${old}`);
      assert.equal(loadSettings(JSON.stringify({ version: 1, scroll: old, fps: "5" })).scroll, now, `version 1, ${old}`);
    }
    assert.equal(loadSettings(JSON.stringify({ version: 2, scroll: "28" })).scroll, "28", "version 2 is not translated");
    assert.equal(loadSettings(JSON.stringify({ fps: "5" })).scroll, "50", "no scroll, nothing to translate");
  });

  test("sliders keep whole numbers within their range, as the slider would show them", () => {
    const loaded = loadSettings(JSON.stringify({ version: 2, quality: "120", volume: -5, scroll: "12.6" }));
    assert.deepEqual([loaded.quality, loaded.volume, loaded.scroll], ["90", "0", "13"]);
    const broken = loadSettings(JSON.stringify({ version: 2, quality: "high", volume: true, scroll: null }));
    assert.deepEqual([broken.quality, broken.volume, broken.scroll], ["70", "100", "50"]);
  });

  test("saved form: version 2 and every key; read back unchanged", () => {
    const values = { ...DEFAULTS, fps: "30", sound: false };
    const text = storedSettings(values);
    assert.deepEqual(JSON.parse(text), { version: 2, ...values });
    assert.deepEqual(loadSettings(text), values);
  });

  test("the settings message carries numbers and the sound switch", () => {
    assert.deepEqual(settingsMessage({ ...DEFAULTS, resolution: "960,540", fps: "5", quality: "40", sound: false,
      audioProfile: "light" }), {
      action: "settings",
      settings: { width: 960, height: 540, fps: 5, quality: 40, audio: false, audioProfile: "light" },
    });
  });
});

describe("settings dialog placement", () => {
  test("above its button, centred on it, kept 12 px inside the window", () => {
    const button = { left: 1300, top: 850, width: 48, height: 48, bottom: 898 };
    assert.deepEqual(SettingsUI.placement(1440, 900, button), { width: 480, left: 948, bottom: 62, maxHeight: 826 });
    const centred = { left: 700, top: 850, width: 40, height: 40, bottom: 890 };
    assert.equal(SettingsUI.placement(1440, 900, centred).left, 720 - 240);
    const narrow = SettingsUI.placement(700, 900, { left: 10, top: 100, width: 40, height: 40, bottom: 140 });
    assert.equal(narrow.width, 480);
    assert.equal(narrow.left, 12);
    assert.equal(narrow.maxHeight, 120, "never shorter than 120 px");
    const small = SettingsUI.placement(490, 900, { left: 300, top: 850, width: 40, height: 40, bottom: 890 });
    assert.equal(small.width, 466);
  });

  test("lists open below, or above when less than 160 px is free below and more above", () => {
    const below = SettingsUI.listPlacement(1000, 800, { left: 100, top: 100, bottom: 140, width: 150 }, 500);
    assert.deepEqual(below, { up: false, top: 146, left: 100, width: 180, height: 280 });
    const above = SettingsUI.listPlacement(1000, 800, { left: 900, top: 650, bottom: 690, width: 200 }, 120);
    assert.deepEqual(above, { up: true, top: 650 - 6 - 120, left: 792, width: 200, height: 120 });
    const cramped = SettingsUI.listPlacement(400, 100, { left: 10, top: 20, bottom: 60, width: 100 }, 300);
    assert.equal(cramped.height, 44, "at least 44 px high");
  });
});

describe("settings lists: type to find and keys", () => {
  const ITEMS = ["640 × 360", "960 × 540", "1280 × 720", "1600 × 900", "1920 × 1080"];

  test("letters less than 700 ms apart make one prefix", () => {
    let time = 10_000;
    const typeahead = SettingsUI.createTypeahead(() => time);
    assert.equal(typeahead("1"), "1");
    time += 700;
    assert.equal(typeahead("6"), "16");
    time += 701;
    assert.equal(typeahead("9"), "9", "a pause starts again");
  });

  test("the first match from the current item; one letter starts after it and wraps round", () => {
    const cases = [
      // start, typed, found
      [3, "1", 4], [4, "1", 2], [2, "1", 3], [-1, "9", 1], [0, "16", 3], [3, "16", 3], [2, "7", -1], [0, "X", -1],
    ];
    for (const [start, typed, found] of cases) {
      assert.equal(SettingsUI.typeaheadIndex(ITEMS, start, typed), found, `from ${start} typing ${typed}`);
    }
    assert.equal(SettingsUI.typeaheadIndex(["Auto", "auto"], 0, "AU"), 0, "case does not matter");
    assert.equal(SettingsUI.typeaheadIndex([], -1, "ab"), -1, "an empty list finds nothing");
  });

  function widget(open) {
    const calls = [];
    const state = { open, active: 2 };
    return {
      calls,
      isOpen: () => state.open, count: () => 5, active: () => state.active,
      open: () => calls.push("open"), close: (refocus) => calls.push(`close ${refocus}`),
      choose: (index) => calls.push(`choose ${index}`), highlight: (index) => calls.push(`highlight ${index}`),
      search: (letter) => calls.push(`search ${letter}`),
    };
  }

  const KEYS = [
    // key (and modifiers), list open?, calls, default prevented
    [{ key: "Enter" }, false, ["open"], true],
    [{ key: " " }, true, ["choose 2", "close true"], true],
    [{ key: "ArrowDown" }, false, ["open"], true],
    [{ key: "ArrowDown" }, true, ["highlight 3"], true],
    [{ key: "ArrowUp" }, true, ["highlight 1"], true],
    [{ key: "Home" }, false, ["open", "highlight 0"], true],
    [{ key: "End" }, true, ["highlight 4"], true],
    [{ key: "Escape" }, true, ["close true"], true],
    [{ key: "Escape" }, false, [], false],
    [{ key: "Tab" }, true, ["close false"], false],
    [{ key: "g" }, false, ["search g"], true],
    [{ key: "g", ctrlKey: true }, false, [], false],
    [{ key: "F2" }, true, [], false],
  ];
  for (const [fields, open, calls, prevented] of KEYS) {
    test(`${JSON.stringify(fields)} on ${open ? "an open" : "a closed"} list`, () => {
      const target = widget(open);
      const event = { ctrlKey: false, metaKey: false, altKey: false, defaultPrevented: false, stopped: false, ...fields,
        preventDefault() { this.defaultPrevented = true; }, stopPropagation() { this.stopped = true; } };
      SettingsUI.listKey(event, target);
      assert.deepEqual(target.calls, calls);
      assert.equal(event.defaultPrevented, prevented);
      assert.equal(event.stopped, fields.key === "Escape" && open, "only Escape on an open list keeps the dialog open");
    });
  }
});
