// Stand-ins for the browser objects the viewer logic is written against: a clock with timers
// the test moves by hand, a WebSocket and an RTCPeerConnection that record what they are asked.
import "../../../setup/public/media.js";
import "../../../setup/public/desktop-input.js";
import "../../../setup/public/viewer.js";
import "../../../setup/public/i18n.js";
import "../../../setup/public/portal.js";

export const { CorvaneFrames, CorvaneAudio, CorvaneDesktopInput, CorvaneViewer, CorvaneI18n, CorvanePortal } = globalThis;

export class FakeClock {
  constructor(start = 1_000_000) {
    this.time = start;
    this.timers = new Map();
    this.serial = 0;
    this.setTimeout = (action, ms) => this.add(action, ms, false);
    this.setInterval = (action, ms) => this.add(action, ms, true);
    this.clearTimeout = (handle) => this.timers.delete(handle);
    this.clearInterval = (handle) => this.timers.delete(handle);
    this.now = () => this.time;
  }

  add(action, ms, repeat) {
    const handle = ++this.serial;
    this.timers.set(handle, { at: this.time + Math.max(0, ms), action, ms, repeat });
    return handle;
  }

  // Runs every timer due within the next ms milliseconds, in time order.
  advance(ms) {
    const end = this.time + ms;
    for (;;) {
      let next = null;
      for (const [handle, timer] of this.timers) {
        if (timer.at <= end && (!next || timer.at < next[1].at || (timer.at === next[1].at && handle < next[0]))) next = [handle, timer];
      }
      if (!next) break;
      const [handle, timer] = next;
      this.time = timer.at;
      if (timer.repeat) timer.at += timer.ms;
      else this.timers.delete(handle);
      timer.action();
    }
    this.time = end;
  }

  get pending() {
    return this.timers.size;
  }
}

export class FakeSocket {
  static instances = [];

  constructor(url) {
    this.url = url;
    this.readyState = 0;
    this.sent = [];
    this.closed = false;
    FakeSocket.instances.push(this);
  }

  send(text) {
    if (this.readyState !== 1) throw new Error("socket is not open");
    this.sent.push(text);
  }

  close() {
    this.closed = true;
    this.readyState = 3;
  }

  get messages() {
    return this.sent.map((text) => JSON.parse(text));
  }

  get types() {
    return this.messages.map((message) => message.type);
  }

  open() {
    this.readyState = 1;
    this.onopen?.({});
  }

  receive(message) {
    this.onmessage?.({ data: typeof message === "string" ? message : JSON.stringify(message) });
  }

  drop() {
    this.readyState = 3;
    this.onclose?.({});
  }

  static get last() {
    return FakeSocket.instances[FakeSocket.instances.length - 1];
  }
}

export class FakeChannel {
  constructor(label, options) {
    this.label = label;
    this.options = options;
    this.readyState = "connecting";
    this.bufferedAmount = 0;
    this.sent = [];
  }

  send(data) {
    this.sent.push(data);
  }

  open() {
    this.readyState = "open";
    this.onopen?.({});
  }

  get messages() {
    return this.sent.map((text) => JSON.parse(text));
  }
}

export class FakePeer {
  static instances = [];

  constructor(configuration) {
    this.configuration = configuration;
    this.connectionState = "new";
    this.channels = [];
    this.closed = false;
    this.remote = [];
    FakePeer.instances.push(this);
  }

  createDataChannel(label, options) {
    const channel = new FakeChannel(label, options);
    this.channels.push(channel);
    return channel;
  }

  channel(label) {
    return this.channels.find((channel) => channel.label === label);
  }

  async createOffer() {
    return { type: "offer", sdp: "v=0 offer" };
  }

  async setLocalDescription(description) {
    this.localDescription = description;
  }

  async setRemoteDescription(description) {
    this.remote.push(description);
  }

  close() {
    this.closed = true;
    this.connectionState = "closed";
  }

  state(value) {
    this.connectionState = value;
    this.onconnectionstatechange?.({});
  }

  candidate(json) {
    this.onicecandidate?.({ candidate: json ? { toJSON: () => json } : null });
  }

  static get last() {
    return FakePeer.instances[FakePeer.instances.length - 1];
  }
}

// Lets pending promise callbacks (offer creation) run.
export async function settle() {
  for (let i = 0; i < 5; i++) await Promise.resolve();
}

// A page element as the viewer's page parts use it: listeners, attributes, classes, focus.
export class FakeElement {
  constructor(id = "", document = null) {
    this.id = id;
    this.document = document;
    this.listeners = {};
    this.attributes = {};
    this.classes = new Set();
    this.style = {};
    this.hidden = false;
    this.disabled = false;
    this.textContent = "";
    this.value = "";
    this.type = "text";
    this.checked = false;
    const classes = this.classes;
    this.classList = {
      add: (name) => classes.add(name),
      remove: (name) => classes.delete(name),
      contains: (name) => classes.has(name),
      toggle: (name, on) => {
        const wanted = on === undefined ? !classes.has(name) : Boolean(on);
        if (wanted) classes.add(name);
        else classes.delete(name);
        return wanted;
      },
    };
  }

  addEventListener(type, listener) {
    (this.listeners[type] ||= []).push(listener);
  }

  // Runs the listeners of `type` with an event carrying `fields`; returns the event.
  dispatch(type, fields = {}) {
    const event = { type, target: this, defaultPrevented: false, stopped: false,
      preventDefault() { this.defaultPrevented = true; }, stopPropagation() { this.stopped = true; }, ...fields };
    for (const listener of this.listeners[type] || []) listener(event);
    return event;
  }

  // Waits for what async listeners started.
  async dispatchAsync(type, fields = {}) {
    const event = { type, target: this, defaultPrevented: false, preventDefault() { this.defaultPrevented = true; }, ...fields };
    await Promise.all((this.listeners[type] || []).map((listener) => listener(event)));
    return event;
  }

  setAttribute(name, value) { this.attributes[name] = String(value); }
  getAttribute(name) { return name in this.attributes ? this.attributes[name] : null; }
  removeAttribute(name) { delete this.attributes[name]; }

  focus(options) {
    this.focusedWith = options;
    if (this.document) this.document.activeElement = this;
  }

  blur() {
    if (this.document && this.document.activeElement === this) this.document.activeElement = null;
  }
}

// Local storage that can be made to fail, as it does when disabled or full.
export class FakeStorage {
  constructor(entries = {}) {
    this.entries = { ...entries };
    this.failing = false;
  }

  getItem(key) {
    if (this.failing) throw new Error("storage disabled");
    return key in this.entries ? this.entries[key] : null;
  }

  setItem(key, value) {
    if (this.failing) throw new Error("storage full");
    this.entries[key] = String(value);
  }

  removeItem(key) {
    if (this.failing) throw new Error("storage disabled");
    delete this.entries[key];
  }
}
