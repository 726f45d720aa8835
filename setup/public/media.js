// Playback side of the viewer: JPEG frames cut into CVJ1 packets are put back together and
// drawn, CVA1 PCM packets are scheduled on the audio clock. Loaded as a classic script in the
// page (globals CorvaneFrames, CorvaneAudio) and as a module under Node for the tests.
(function (root, factory) {
  const api = factory();
  if (typeof module === "object" && module && module.exports) module.exports = api;
  root.CorvaneFrames = api.CorvaneFrames;
  root.CorvaneAudio = api.CorvaneAudio;
})(typeof globalThis !== "undefined" ? globalThis : this, function () {
  "use strict";

  const FRAME_HEADER = 20;
  const FRAME_CHUNK = 16000;
  const FRAME_MAX_TOTAL = 2097152;
  const FRAME_MAX_SIDE = 4096;
  const AUDIO_HEADER = 12;
  const AUDIO_MAX_PACKET = 65536;
  const AUDIO_MAX_SECONDS = 0.65;
  // Queued audio beyond the target delay plus this margin is latency we drop rather than play.
  const AUDIO_SLACK = 0.4;

  function isArrayBuffer(value) {
    return Object.prototype.toString.call(value) === "[object ArrayBuffer]";
  }

  function hasMagic(view, text) {
    for (let i = 0; i < 4; i++) if (view.getUint8(i) !== text.charCodeAt(i)) return false;
    return true;
  }

  function clamp(value, low, high, fallback) {
    const number = Number(value);
    if (!Number.isFinite(number)) return fallback;
    return Math.min(high, Math.max(low, number));
  }

  // The browser's bitmap decoder, or an image element on a temporary object URL where that is
  // missing. Resolves to {image, width, height, close()}.
  async function decodeJPEG(bytes) {
    const blob = new Blob([bytes], { type: "image/jpeg" });
    if (typeof createImageBitmap === "function") {
      const bitmap = await createImageBitmap(blob);
      return { image: bitmap, width: bitmap.width, height: bitmap.height, close: () => bitmap.close() };
    }
    const url = URL.createObjectURL(blob);
    try {
      const image = new Image();
      image.decoding = "async";
      image.src = url;
      await image.decode();
      return { image, width: image.naturalWidth, height: image.naturalHeight, close() {} };
    } finally {
      URL.revokeObjectURL(url);
    }
  }

  class CorvaneFrames {
    // options.decode replaces the JPEG decoder (tests).
    constructor(canvas, options = {}) {
      this.canvas = canvas;
      this.frame = null;
      this.last = 0;
      this.rendering = false;
      this.epoch = 0;
      this.drawn = 0;
      this.decode = options.decode || decodeJPEG;
      this.context = null;
    }

    reset() {
      this.frame = null;
      this.epoch++;
      this.last = 0;
      const canvas = this.canvas;
      if (!canvas) return;
      const context = this.drawingContext();
      if (context) context.clearRect(0, 0, canvas.width, canvas.height);
    }

    drawingContext() {
      if (!this.context && this.canvas && typeof this.canvas.getContext === "function") {
        this.context = this.canvas.getContext("2d", { alpha: false });
      }
      return this.context;
    }

    // Resolves to true when this packet completed a frame that was then drawn.
    accept(buffer) {
      const bytes = this.assemble(buffer);
      if (!bytes) return Promise.resolve(false);
      if (this.rendering) return Promise.resolve(false);
      return this.draw(bytes);
    }

    // Adds one packet; returns the whole JPEG when this packet completed a frame.
    assemble(buffer) {
      if (!isArrayBuffer(buffer)) return null;
      const length = buffer.byteLength;
      if (length <= FRAME_HEADER || length > FRAME_HEADER + FRAME_CHUNK) return null;
      const view = new DataView(buffer);
      if (!hasMagic(view, "CVJ1")) return null;
      const id = view.getUint32(4, true);
      const offset = view.getUint32(8, true);
      const total = view.getUint32(12, true);
      const size = length - FRAME_HEADER;
      if (total < 1 || total > FRAME_MAX_TOTAL) return null;
      if (offset % FRAME_CHUNK !== 0 || offset + size > total) return null;
      if (size !== Math.min(FRAME_CHUNK, total - offset)) return null;
      if (id <= this.last) return null;
      if (this.frame && this.frame.id > id) return null;
      if (!this.frame || this.frame.id !== id) {
        this.frame = { id, total, bytes: new Uint8Array(total), offsets: new Set(), received: 0 };
      }
      const frame = this.frame;
      if (frame.total !== total || frame.offsets.has(offset)) return null;
      frame.bytes.set(new Uint8Array(buffer, FRAME_HEADER, size), offset);
      frame.offsets.add(offset);
      frame.received += size;
      if (frame.received < frame.total) return null;
      this.last = frame.id;
      this.frame = null;
      return frame.bytes;
    }

    async draw(bytes) {
      const epoch = this.epoch;
      this.rendering = true;
      let decoded = null;
      try {
        decoded = await this.decode(bytes);
        if (epoch !== this.epoch) return false;
        if (!(decoded.width > 0 && decoded.height > 0)) return false;
        if (decoded.width > FRAME_MAX_SIDE || decoded.height > FRAME_MAX_SIDE) return false;
        const canvas = this.canvas;
        if (canvas.width !== decoded.width) canvas.width = decoded.width;
        if (canvas.height !== decoded.height) canvas.height = decoded.height;
        const context = this.drawingContext();
        if (context) context.drawImage(decoded.image, 0, 0);
        this.drawn++;
        return true;
      } catch {
        return false;
      } finally {
        if (decoded && typeof decoded.close === "function") {
          try { decoded.close(); } catch { /* already released */ }
        }
        this.rendering = false;
      }
    }
  }

  function defaultAudioContext() {
    const Context = globalThis.AudioContext || globalThis.webkitAudioContext;
    return Context ? new Context() : null;
  }

  class CorvaneAudio {
    // options.createContext replaces the audio output context factory (tests).
    constructor(options = {}) {
      this.context = null;
      this.gain = null;
      this.next = 0;
      this.sources = new Set();
      this.volume = 1;
      this.buffer = 0.2;
      this.enabled = true;
      this.createContext = options.createContext || defaultAudioContext;
    }

    async enable() {
      if (!this.context) {
        const context = this.createContext();
        if (!context) throw new Error("Web Audio is not available");
        const gain = context.createGain();
        gain.gain.value = this.volume;
        gain.connect(context.destination);
        this.context = context;
        this.gain = gain;
      }
      await this.context.resume();
      return this.context.state === "running";
    }

    configure(enabled, volume, buffer) {
      this.enabled = Boolean(enabled);
      this.volume = clamp(volume, 0, 1, 1);
      this.buffer = clamp(buffer, 0.1, 0.6, 0.2);
      if (this.gain) this.gain.gain.value = this.volume;
      if (!this.enabled) this.clear();
    }

    // Returns true when the packet was scheduled.
    accept(buffer) {
      const context = this.context;
      if (!this.enabled || !context || context.state !== "running") return false;
      if (!isArrayBuffer(buffer)) return false;
      const length = buffer.byteLength;
      if (length <= AUDIO_HEADER || length > AUDIO_MAX_PACKET) return false;
      const view = new DataView(buffer);
      if (!hasMagic(view, "CVA1")) return false;
      const rate = view.getUint32(4, true);
      const channels = view.getUint16(8, true);
      const bits = view.getUint16(10, true);
      if (bits !== 16 || rate < 8000 || rate > 192000) return false;
      if (channels !== 1 && channels !== 2) return false;
      const frameBytes = channels * 2;
      if ((length - AUDIO_HEADER) % frameBytes !== 0) return false;
      const frames = (length - AUDIO_HEADER) / frameBytes;
      const seconds = frames / rate;
      if (seconds > AUDIO_MAX_SECONDS) return false;

      const now = context.currentTime;
      if (this.next > now + this.buffer + AUDIO_SLACK) this.clear();
      if (this.next === 0 || this.next < now) this.next = now + this.buffer;

      const audio = context.createBuffer(channels, frames, rate);
      for (let channel = 0; channel < channels; channel++) {
        const out = audio.getChannelData(channel);
        let at = AUDIO_HEADER + channel * 2;
        for (let i = 0; i < frames; i++, at += frameBytes) out[i] = view.getInt16(at, true) / 32768;
      }
      const source = context.createBufferSource();
      source.buffer = audio;
      source.connect(this.gain);
      source.onended = () => this.sources.delete(source);
      this.sources.add(source);
      source.start(this.next);
      this.next += seconds;
      return true;
    }

    clear() {
      for (const source of this.sources) {
        source.onended = null;
        try { source.stop(); } catch { /* never started or already ended */ }
      }
      this.sources.clear();
      this.next = 0;
    }

    close() {
      this.clear();
      const context = this.context;
      this.context = null;
      this.gain = null;
      if (!context) return Promise.resolve();
      return Promise.resolve().then(() => context.close()).catch(() => {});
    }
  }

  return { CorvaneFrames, CorvaneAudio };
});
