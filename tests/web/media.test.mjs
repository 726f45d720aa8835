// Frame reassembly (CVJ1) and audio scheduling (CVA1) of the viewer.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { CorvaneAudio, CorvaneFrames } from "./support/fakes.mjs";

const CHUNK = 16000;

function framePacket(id, offset, total, size = Math.min(CHUNK, total - offset), magic = "CVJ1") {
  const buffer = new ArrayBuffer(20 + size);
  const view = new DataView(buffer);
  for (let i = 0; i < 4; i++) view.setUint8(i, magic.charCodeAt(i));
  view.setUint32(4, id, true);
  view.setUint32(8, offset, true);
  view.setUint32(12, total, true);
  view.setUint16(16, 1600, true);
  view.setUint16(18, 900, true);
  const bytes = new Uint8Array(buffer, 20);
  for (let i = 0; i < size; i++) bytes[i] = (offset + i + id) & 0xff;
  return buffer;
}

function framePackets(id, total) {
  const packets = [];
  for (let offset = 0; offset < total; offset += CHUNK) packets.push(framePacket(id, offset, total));
  return packets;
}

// A canvas that records draws, and a decoder stub whose picture size the test chooses.
function fixture(sizeFor = () => ({ width: 1600, height: 900 })) {
  const draws = [];
  const canvas = {
    width: 1280,
    height: 720,
    getContext: () => ({ drawImage: (image) => draws.push(image), clearRect() {} }),
  };
  const decoded = [];
  const frames = new CorvaneFrames(canvas, {
    decode: async (bytes) => {
      decoded.push(bytes);
      return { image: { bytes }, ...sizeFor(bytes) };
    },
  });
  return { canvas, frames, draws, decoded };
}

async function feed(frames, packets) {
  const results = [];
  for (const packet of packets) results.push(await frames.accept(packet));
  return results;
}

describe("frame reassembly", () => {
  test("a frame of three packets in any order is drawn once, bytes in place, canvas sized to it", async () => {
    const { canvas, frames, draws, decoded } = fixture();
    const [a, b, c] = framePackets(1, 2 * CHUNK + 123);
    assert.deepEqual(await feed(frames, [c, a, b]), [false, false, true]);
    assert.equal(draws.length, 1);
    assert.equal(decoded[0].length, 2 * CHUNK + 123);
    assert.ok(decoded[0].every((value, index) => value === ((index + 1) & 0xff)));
    assert.deepEqual([canvas.width, canvas.height], [1600, 900]);
    assert.equal(frames.last, 1);
    assert.equal(frames.frame, null);
  });

  test("a duplicate packet does not complete a frame, nor the same frame twice", async () => {
    const { frames, draws } = fixture();
    const [a, b] = framePackets(3, CHUNK + 10);
    assert.deepEqual(await feed(frames, [a, a]), [false, false]);
    assert.equal(frames.frame.received, CHUNK);
    assert.deepEqual(await feed(frames, [b, b, a]), [true, false, false]);
    assert.equal(draws.length, 1);
  });

  test("packets of an older frame after a newer one started are dropped; the newer one stays", async () => {
    const { frames, draws } = fixture();
    const newer = framePackets(5, CHUNK + 1);
    const older = framePackets(4, CHUNK + 1);
    await feed(frames, [newer[0], older[0], older[1]]);
    assert.equal(frames.frame.id, 5);
    assert.equal(frames.frame.received, CHUNK);
    assert.deepEqual(await feed(frames, [newer[1]]), [true]);
    assert.equal(draws.length, 1);
  });

  test("a frame whose last packet is lost is never drawn; the next frame replaces it", async () => {
    const { frames, draws } = fixture();
    const lost = framePackets(7, CHUNK + 500);
    await feed(frames, [lost[0]]);
    assert.deepEqual(await feed(frames, framePackets(8, 900)), [true]);
    assert.deepEqual(await feed(frames, [lost[1]]), [false], "the late piece is older than the last frame");
    assert.equal(draws.length, 1);
    assert.equal(frames.last, 8);
  });

  test("a packet with a different total for the same frame is dropped", async () => {
    const { frames } = fixture();
    await frames.accept(framePacket(2, 0, CHUNK + 5));
    await frames.accept(framePacket(2, CHUNK, CHUNK + 6, 5));
    assert.equal(frames.frame.received, CHUNK);
  });

  test("malformed packets are dropped without a trace", async () => {
    const oversize = framePacket(1, 0, 2097153, CHUNK);
    const cases = {
      "header only": framePacket(1, 0, 1, 0),
      "too long": new ArrayBuffer(16021),
      "wrong magic": framePacket(1, 0, 10, 10, "CVJ2"),
      "total 0": framePacket(1, 0, 0, 1),
      "total above 2 MiB": oversize,
      "offset not a multiple of 16000": framePacket(1, 100, 20000, 16000),
      "short middle piece": framePacket(1, 0, 20000, 1000),
      "past the end": framePacket(1, 16000, 16500, 600),
      "frame ID 0": framePacket(0, 0, 10),
      "typed array instead of a buffer": new Uint8Array(framePacket(1, 0, 10)),
      "text": "CVJ1",
    };
    for (const [name, packet] of Object.entries(cases)) {
      const { frames, draws } = fixture();
      assert.equal(await frames.accept(packet), false, name);
      assert.equal(frames.frame, null, name);
      assert.equal(draws.length, 0, name);
    }
    // Just inside the limits.
    const { frames } = fixture();
    assert.equal(await frames.accept(framePacket(1, 0, 2097152, CHUNK)), false);
    assert.equal(frames.frame.total, 2097152);
  });

  test("pictures wider or taller than 4096 pixels are not drawn", async () => {
    const sizes = [[4096, 4096, true], [4097, 100, false], [100, 4097, false]];
    for (const [width, height, drawn] of sizes) {
      const { frames, draws, canvas } = fixture(() => ({ width, height }));
      assert.equal(await frames.accept(framePacket(1, 0, 50)), drawn, `${width}×${height}`);
      assert.equal(draws.length, drawn ? 1 : 0);
      if (!drawn) assert.deepEqual([canvas.width, canvas.height], [1280, 720]);
    }
  });

  test("a reset during decoding throws the picture away; a frame completing meanwhile is skipped", async () => {
    const draws = [];
    const canvas = { width: 1, height: 1, getContext: () => ({ drawImage: (i) => draws.push(i), clearRect() {} }) };
    let release;
    const frames = new CorvaneFrames(canvas, {
      decode: () => new Promise((resolve) => { release = () => resolve({ image: {}, width: 10, height: 10 }); }),
    });
    const first = frames.accept(framePacket(1, 0, 10));
    assert.equal(frames.rendering, true);
    assert.equal(await frames.accept(framePacket(2, 0, 10)), false, "skipped while another is drawn");
    assert.equal(frames.last, 2);
    frames.reset();
    assert.equal(frames.last, 0);
    release();
    assert.equal(await first, false);
    assert.equal(draws.length, 0);
    assert.equal(frames.rendering, false);
  });

  test("a decoding failure is ignored and the next frame is drawn", async () => {
    let calls = 0;
    const draws = [];
    const canvas = { width: 1, height: 1, getContext: () => ({ drawImage: (i) => draws.push(i), clearRect() {} }) };
    const frames = new CorvaneFrames(canvas, {
      decode: async () => {
        calls++;
        if (calls === 1) throw new Error("broken JPEG");
        return { image: {}, width: 20, height: 10 };
      },
    });
    assert.equal(await frames.accept(framePacket(1, 0, 10)), false);
    assert.equal(await frames.accept(framePacket(2, 0, 10)), true);
    assert.equal(draws.length, 1);
  });
});

// ---- Audio ---------------------------------------------------------------------------------

function audioPacket({ rate = 24000, channels = 1, bits = 16, samples = [], magic = "CVA1", frames } = {}) {
  const count = frames === undefined ? samples.length : frames * channels;
  const buffer = new ArrayBuffer(12 + count * 2);
  const view = new DataView(buffer);
  for (let i = 0; i < 4; i++) view.setUint8(i, magic.charCodeAt(i));
  view.setUint32(4, rate, true);
  view.setUint16(8, channels, true);
  view.setUint16(10, bits, true);
  samples.forEach((sample, index) => view.setInt16(12 + index * 2, sample, true));
  return buffer;
}

function fakeContext() {
  const context = {
    state: "suspended",
    currentTime: 10,
    closed: false,
    destination: {},
    started: [],
    stopped: 0,
    createGain: () => ({ gain: { value: -1 }, connect(target) { this.target = target; } }),
    createBuffer(channels, length, rate) {
      const data = Array.from({ length: channels }, () => new Float32Array(length));
      return { numberOfChannels: channels, length, sampleRate: rate, getChannelData: (c) => data[c] };
    },
    createBufferSource() {
      const source = {
        connect(node) { source.node = node; },
        start(at) { source.at = at; context.started.push(source); },
        stop() { context.stopped++; },
      };
      return source;
    },
    async resume() { context.state = "running"; },
    async close() { context.closed = true; context.state = "closed"; },
  };
  return context;
}

async function enabledAudio() {
  const contexts = [];
  const audio = new CorvaneAudio({ createContext: () => { const c = fakeContext(); contexts.push(c); return c; } });
  audio.configure(true, 0.5, 0.2);
  await audio.enable();
  return { audio, contexts, context: contexts[0] };
}

describe("audio playback", () => {
  test("enable makes one context with a gain at the volume; close ends it and the next enable makes another", async () => {
    const { audio, contexts, context } = await enabledAudio();
    assert.equal(audio.gain.gain.value, 0.5);
    assert.equal(audio.gain.target, context.destination);
    await audio.enable();
    assert.equal(contexts.length, 1);
    audio.accept(audioPacket({ samples: [1, 2] }));
    await audio.close();
    assert.equal(context.closed, true);
    assert.equal(context.stopped, 1);
    assert.equal(audio.context, null);
    await audio.enable();
    assert.equal(contexts.length, 2);
  });

  test("packets are ignored until the context runs, and while sound is off", async () => {
    const audio = new CorvaneAudio({ createContext: fakeContext });
    assert.equal(audio.accept(audioPacket({ samples: [1] })), false, "no context yet");
    audio.context = fakeContext();
    audio.gain = audio.context.createGain();
    assert.equal(audio.accept(audioPacket({ samples: [1] })), false, "context not allowed to run");
    await audio.enable();
    assert.equal(audio.accept(audioPacket({ samples: [1] })), true);
    audio.configure(false, 1, 0.2);
    assert.equal(audio.accept(audioPacket({ samples: [1] })), false);
  });

  test("malformed packets are dropped", async () => {
    const { audio, context } = await enabledAudio();
    const cases = {
      "header only": audioPacket({ samples: [] }),
      "too long": new ArrayBuffer(65537),
      "wrong magic": audioPacket({ samples: [1], magic: "CVA2" }),
      "8 bits": audioPacket({ samples: [1], bits: 8 }),
      "rate 7999": audioPacket({ samples: [1], rate: 7999 }),
      "rate 192001": audioPacket({ samples: [1], rate: 192001 }),
      "3 channels": audioPacket({ channels: 3, samples: [1, 2, 3] }),
      "0 channels": audioPacket({ channels: 0, samples: [1] }),
      "half a stereo frame": audioPacket({ channels: 2, samples: [1, 2, 3] }),
      "longer than 0.65 s": audioPacket({ rate: 8000, frames: 5201 }),
      "not a buffer": new Uint8Array(audioPacket({ samples: [1] })),
    };
    for (const [name, packet] of Object.entries(cases)) assert.equal(audio.accept(packet), false, name);
    assert.equal(context.started.length, 0);
    assert.equal(audio.accept(audioPacket({ rate: 8000, frames: 5200 })), true, "exactly 0.65 s");
    assert.equal(audio.accept(audioPacket({ rate: 192000, channels: 2, samples: [0, 0] })), true);
  });

  test("scheduling: one buffer ahead, back to back, samples scaled and de-interleaved", async () => {
    const { audio, context } = await enabledAudio();
    assert.equal(audio.accept(audioPacket({ rate: 8000, channels: 2, samples: [32767, -32768, 16384, 0] })), true);
    const [first] = context.started;
    assert.equal(first.at, 10 + 0.2);
    assert.equal(first.node, audio.gain);
    assert.deepEqual([...first.buffer.getChannelData(0)], [32767 / 32768, 0.5]);
    assert.deepEqual([...first.buffer.getChannelData(1)], [-1, 0]);
    assert.equal(first.buffer.sampleRate, 8000);
    audio.accept(audioPacket({ rate: 8000, frames: 800 }));
    assert.ok(Math.abs(context.started[1].at - (10.2 + 2 / 8000)) < 1e-9);
    assert.ok(Math.abs(audio.next - (10.2 + 2 / 8000 + 0.1)) < 1e-9);
    first.onended();
    assert.equal(audio.sources.size, 1);
  });

  test("built-up latency is dropped; a schedule that fell behind starts one buffer ahead again", async () => {
    const { audio, context } = await enabledAudio();
    // 0.125 s packets: the fifth finds 0.5 s queued past now + buffer (more than buffer + 0.4 s
    // ahead of now), so the four scheduled ones are stopped and it starts at now + buffer.
    for (let i = 0; i < 5; i++) audio.accept(audioPacket({ rate: 8000, frames: 1000 }));
    assert.equal(context.stopped, 4);
    assert.equal(audio.sources.size, 1);
    assert.equal(context.started.at(-1).at, 10 + 0.2);
    context.currentTime = 50;
    audio.accept(audioPacket({ rate: 8000, frames: 80 }));
    assert.equal(context.started.at(-1).at, 50.2);
  });

  test("configure clamps volume and buffer, and turning sound off clears the schedule", async () => {
    const { audio, context } = await enabledAudio();
    audio.configure(true, 3, 5);
    assert.deepEqual([audio.volume, audio.buffer, audio.gain.gain.value], [1, 0.6, 1]);
    audio.configure(true, -1, 0);
    assert.deepEqual([audio.volume, audio.buffer], [0, 0.1]);
    audio.accept(audioPacket({ samples: [1, 2] }));
    audio.configure(false, 1, 0.2);
    assert.equal(context.stopped, 1);
    assert.equal(audio.next, 0);
  });
});
