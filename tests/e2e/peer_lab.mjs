// A hand-made viewer for peer tests of the bridge: the test does the signaling itself over the
// relay's WebSocket (as a viewer joins), and a blank page on the relay's origin holds WebRTC
// peers whose data channels it records packet by packet. Nothing of the viewer app is used, so
// the bridge's side of the channel rules is what the tests see.
import fs from "node:fs";
import WebSocket from "ws";
import { waitUntil } from "./harness.mjs";

// The viewer's side of the signaling, from node.
export async function joinAsViewer(world, sharing, { label = "peer test" } = {}) {
  const ws = new WebSocket(world.relay.url.replace(/^https/, "wss") + "/ws", { ca: fs.readFileSync(world.tls.caFile) });
  const inbox = [];
  let closed = false;
  ws.on("message", (data) => inbox.push(JSON.parse(String(data))));
  ws.on("close", () => { closed = true; });
  await new Promise((resolve, reject) => {
    ws.once("open", resolve);
    ws.once("error", reject);
  });
  const viewer = {
    ws,
    inbox,
    get closed() { return closed; },
    send(message) { ws.send(JSON.stringify(message)); },
    // Takes the first waiting message of this type out of the inbox.
    async next(type, limitMs = 20000) {
      return waitUntil(() => {
        const at = inbox.findIndex((message) => message.type === type);
        return at < 0 ? null : inbox.splice(at, 1)[0];
      }, () => `a "${type}" from the relay (have ${JSON.stringify(inbox.map((m) => m.type))})`, limitMs);
    },
    close() { ws.close(); },
  };
  viewer.send({ type: "join", id: sharing.id, code: sharing.code, label });
  await viewer.next("waiting");
  viewer.ready = await viewer.next("ready");
  return viewer;
}

// A blank page of the relay's origin with the recording peers installed as window.lab.
export async function openLab(world) {
  const context = await world.browser.newContext({ ignoreHTTPSErrors: true, bypassCSP: true });
  const page = await context.newPage();
  page.problems = [];
  page.on("pageerror", (error) => page.problems.push(error.message));
  await page.goto(world.relay.url + "/health");
  await page.evaluate(installLab);
  return page;
}

// Offers a new peer (the three channels plus `extra` labels, in that order) and hands the
// answer back to it. Returns the peer's index in the page.
export async function negotiate(page, viewer, { extra = [], earlyInput = null } = {}) {
  const { index, sdp } = await page.evaluate((options) => window.lab.offer(options), { extra, earlyInput });
  viewer.send({ type: "offer", sdp });
  const answer = await viewer.next("answer");
  await page.evaluate(([at, remote]) => window.lab.answer(at, remote), [index, answer.sdp]);
  return index;
}

export const labState = (page, index) => page.evaluate((at) => window.lab.summary(at), index);
export const controlMessages = (page, index) => page.evaluate((at) => window.lab.control(at), index);
export const sendControl = (page, index, message) =>
  page.evaluate(([at, text]) => window.lab.send(at, text), [index, JSON.stringify(message)]);

// Runs in the page.
function installLab() {
  const started = performance.now();
  const now = () => performance.now() - started;
  const peers = [];

  // The frame number the synthetic screen draws as 32 cells along the top.
  async function frameNumber(jpeg) {
    const bitmap = await createImageBitmap(new Blob([jpeg], { type: "image/jpeg" }));
    const { width, height } = bitmap;
    const canvas = new OffscreenCanvas(width, height);
    const context = canvas.getContext("2d");
    context.drawImage(bitmap, 0, 0);
    bitmap.close();
    const pixels = context.getImageData(0, 0, width, height).data;
    const cell = Math.max(1, Math.floor(width / 32));
    const y = Math.min(height - 1, Math.floor(cell / 2));
    let n = 0;
    for (let i = 0; i < 32; i += 1) {
      const at = (y * width + i * cell + Math.floor(cell / 2)) * 4;
      const bright = (pixels[at] + pixels[at + 1] + pixels[at + 2]) / 3 > 127;
      n = n * 2 + (bright ? 1 : 0);
    }
    return { width, height, number: n };
  }

  function onFrames(peer, channelIndex, buffer) {
    const t = now();
    const bytes = new Uint8Array(buffer);
    const view = new DataView(buffer);
    const magic = String.fromCharCode(...bytes.subarray(0, 4));
    if (bytes.length < 21 || bytes.length > 16020 || magic !== "CVJ1") {
      peer.faults.push(`bad packet: ${bytes.length} bytes, magic ${JSON.stringify(magic)}`);
      return;
    }
    const packet = {
      t, channel: channelIndex, id: view.getUint32(4, true), offset: view.getUint32(8, true),
      total: view.getUint32(12, true), width: view.getUint16(16, true), height: view.getUint16(18, true),
      size: bytes.length - 20,
    };
    peer.packets.push(packet);
    if (packet.total < 1 || packet.total > 2097152 || packet.offset % 16000 !== 0
      || packet.size !== Math.min(16000, packet.total - packet.offset)) {
      peer.faults.push(`bad header: ${JSON.stringify(packet)}`);
      return;
    }
    const key = `${packet.id}:${packet.offset}`;
    if (peer.seen.has(key)) {
      peer.faults.push(`repeated packet ${key}`);
      return;
    }
    peer.seen.add(key);
    let frame = peer.assembling.get(packet.id);
    if (!frame) {
      frame = { id: packet.id, total: packet.total, width: packet.width, height: packet.height,
        data: new Uint8Array(packet.total), received: 0, first: t };
      peer.assembling.set(packet.id, frame);
    }
    if (frame.total !== packet.total || frame.width !== packet.width || frame.height !== packet.height) {
      peer.faults.push(`packet ${key} disagrees with its frame`);
      return;
    }
    frame.data.set(bytes.subarray(20), packet.offset);
    frame.received += packet.size;
    if (frame.received < frame.total) return;
    peer.assembling.delete(packet.id);
    const done = { id: frame.id, first: frame.first, t, headerWidth: frame.width, headerHeight: frame.height,
      bytes: frame.total };
    peer.frames.push(done);
    // Decoded one at a time, in arrival order.
    peer.decoding = peer.decoding.then(() => frameNumber(frame.data)).then((decoded) => {
      Object.assign(done, decoded);
    }, (error) => peer.faults.push(`frame ${done.id} does not decode: ${error.message}`));
  }

  function watchChannel(peer, channel) {
    const record = { label: channel.label, opened: null, closed: null };
    peer.channels.push(record);
    const index = peer.channels.length - 1;
    channel.binaryType = "arraybuffer";
    channel.onopen = () => { record.opened = now(); };
    channel.onclose = () => { record.closed = now(); };
    channel.onmessage = (event) => {
      if (typeof event.data === "string") {
        if (channel.label === "control") peer.control.push({ t: now(), message: JSON.parse(event.data) });
        else peer.faults.push(`text on ${channel.label}`);
      } else if (channel.label === "frames") {
        onFrames(peer, index, event.data);
      } else if (channel.label === "audio") {
        peer.audioPackets += 1;
      } else {
        peer.faults.push(`data on ${channel.label}`);
      }
    };
    return channel;
  }

  window.lab = {
    async offer({ extra, earlyInput }) {
      // No ICE servers: host candidates on 127.0.0.1 are all a loopback test has.
      const pc = new RTCPeerConnection({ iceServers: [] });
      const peer = { pc, channels: [], states: [], control: [], packets: [], frames: [], faults: [],
        seen: new Set(), assembling: new Map(), decoding: Promise.resolve(), audioPackets: 0, sent: [] };
      peers.push(peer);
      pc.onconnectionstatechange = () => peer.states.push({ t: now(), state: pc.connectionState });
      const control = watchChannel(peer, pc.createDataChannel("control"));
      watchChannel(peer, pc.createDataChannel("frames", { ordered: false, maxRetransmits: 1 }));
      watchChannel(peer, pc.createDataChannel("audio", { ordered: false, maxRetransmits: 0 }));
      for (const label of extra) {
        watchChannel(peer, pc.createDataChannel(label, label === "frames" ? { ordered: false, maxRetransmits: 1 } : {}));
      }
      peer.controlChannel = control;
      if (earlyInput) {
        // As soon as the browser lets us, before our side has even seen "connected".
        const opened = control.onopen;
        control.onopen = () => {
          opened();
          control.send(JSON.stringify(earlyInput));
          peer.sent.push({ t: now(), state: pc.connectionState, message: earlyInput });
        };
      }
      await pc.setLocalDescription(await pc.createOffer());
      if (pc.iceGatheringState !== "complete") {
        await new Promise((resolve) => {
          pc.addEventListener("icegatheringstatechange", () => {
            if (pc.iceGatheringState === "complete") resolve();
          });
        });
      }
      return { index: peers.length - 1, sdp: pc.localDescription.sdp };
    },
    async answer(index, sdp) {
      await peers[index].pc.setRemoteDescription({ type: "answer", sdp });
    },
    send(index, text) {
      const peer = peers[index];
      peer.controlChannel.send(text);
      peer.sent.push({ t: now(), state: peer.pc.connectionState, message: JSON.parse(text) });
    },
    close(index) {
      peers[index].pc.close();
    },
    now,
    // Only the control messages, without waiting for frames to decode.
    control(index) {
      return peers[index].control;
    },
    // Plain data for the test: the frames completed so far, once all of them are decoded.
    async summary(index) {
      const peer = peers[index];
      const complete = peer.frames.length;
      await peer.decoding;
      return {
        now: now(),
        connection: peer.pc.connectionState,
        states: peer.states,
        channels: peer.channels,
        control: peer.control,
        sent: peer.sent,
        packets: peer.packets.map(({ t, channel, id, offset, total, width, height }) =>
          ({ t, channel, id, offset, total, width, height })),
        frames: peer.frames.slice(0, complete),
        faults: peer.faults,
        audioPackets: peer.audioPackets,
      };
    },
  };
}
