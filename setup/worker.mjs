// Attended WebRTC signaling. Desktop media/control never traverse this Worker.

const VERSION = "1.3-rc8";
const HUB_NAME = "corvane-attended-v1";
const REFUSAL = "Pairing unavailable. Check the server key or generate a new code on the PC.";
const SESSION_ENDED = "Session ended";
const PING = '{"type":"ping"}';
const PONG = '{"type":"pong"}';

const CONTENT_SECURITY_POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; " +
  "media-src 'self' blob:; connect-src 'self' http://127.0.0.1:8876; frame-ancestors 'none'; " +
  "base-uri 'none'; form-action 'self'";

// Cloudflare's public endpoints; a deployment (or a test) may point them elsewhere.
const DEFAULT_SETTINGS = {
  STUN_URL: "stun:stun.cloudflare.com:3478",
  STUN_HOST: "stun.cloudflare.com",
  TURN_HOST: "turn.cloudflare.com",
  TURN_API_BASE: "https://rtc.live.cloudflare.com/v1",
};

const RATE_LIMIT = 12;
const RATE_WINDOW_MS = 60_000;
const RATE_KEYS = 512;
const MAX_SOCKETS = 128;
const MAX_ROOMS = 32;
const MAX_PUBLIC_ROOMS = 24;
const MAX_PUBLIC_ROOMS_PER_HOST = 3;
const MAX_JOIN_ATTEMPTS = 8;
const MAX_MESSAGE = 100_000;
const HANDSHAKE_MS = 10_000;
const LABEL_LENGTH = 60;
const DEFAULT_LABEL = "Corvane Android";
const CODE_MS = 300_000;
const SESSION_MS = 14_400_000;
const AWAY_MS = 60_000;
const PUBLIC_RELAY_PER_HOUR = 60;
const PUBLIC_RELAY_WINDOW_MS = 3_600_000;
const PUBLIC_RELAY_SPACING_MS = 15_000;
const TURN_TTL_SECONDS = 3600;
const TURN_TIMEOUT_MS = 10_000;
const TURN_BODY_LIMIT = 65_536;
const ALARM_MIN_DELAY_MS = 1000;

const STATIC_PATHS = new Set([
  "/", "/i18n.js", "/desktop-input.js", "/brand-theme.css", "/style.css", "/settings-ui.css",
  "/settings-ui.js", "/viewer.js", "/media.js", "/portal.js", "/logo.svg", "/developer-logo.jpg",
  "/share-ui.js", "/host.js", "/host.css", "/qr-scan.js", "/qr-decoder.js",
  "/qr-decoder.LICENSE.txt", "/.well-known/assetlinks.json", "/downloads.json",
  "/downloads/Oxa-bridge.zip", "/downloads/Oxa.apk",
]);

const DOWNLOADS = new Map([
  ["/downloads/Oxa-bridge.zip", {
    type: "application/zip",
    disposition: 'attachment; filename="Oxa-bridge.zip"',
  }],
  ["/downloads/Oxa.apk", {
    type: "application/vnd.android.package-archive",
    disposition: `attachment; filename="Oxa.apk"; filename*=UTF-8''${encodeRFC5987("Oxae.apk")}`,
  }],
]);

const ID_PATTERN = /^[A-F0-9]{12}$/;
const TOKEN_PATTERN = /^[a-f0-9]{64}$/;

function encodeRFC5987(text) {
  return encodeURIComponent(text).replace(/['()*]/g, (c) => "%" + c.charCodeAt(0).toString(16).toUpperCase());
}

function setting(env, name) {
  const value = env?.[name];
  return typeof value === "string" && value !== "" ? value : DEFAULT_SETTINGS[name];
}

function relayConfigured(env) {
  return nonEmpty(env?.TURN_KEY_ID) && nonEmpty(env?.TURN_KEY_API_TOKEN);
}

function nonEmpty(value) {
  return typeof value === "string" && value !== "";
}

function activated(env) {
  return env?.PUBLIC_HOSTS === "true" || (typeof env?.SERVER_KEY === "string" && env.SERVER_KEY.length >= 32);
}

function jsonAnswer(status, body) {
  return new Response(JSON.stringify(body), {
    status,
    headers: {
      "Content-Type": "application/json",
      "Cache-Control": "no-store",
      "X-Content-Type-Options": "nosniff",
    },
  });
}

function errorAnswer(status, text) {
  return jsonAnswer(status, { error: text });
}

function hex(bytes) {
  let out = "";
  for (const b of bytes) out += b.toString(16).padStart(2, "0");
  return out;
}

async function hash(text) {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return hex(new Uint8Array(digest));
}

function random(n) {
  return hex(crypto.getRandomValues(new Uint8Array(n)));
}

function pairingCode() {
  const [n] = crypto.getRandomValues(new Uint32Array(1));
  return String(n % 100_000_000).padStart(8, "0");
}

function escapeForPattern(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

function allowedIcePattern(env) {
  const stun = escapeForPattern(setting(env, "STUN_HOST"));
  const turn = escapeForPattern(setting(env, "TURN_HOST"));
  return new RegExp(`^(?:stun:${stun}|turns?:${turn}):(?:3478|443|5349|80)(?:\\?transport=(?:tcp|udp))?$`);
}

async function readCapped(response, limit) {
  if (!response.body) return "";
  const reader = response.body.getReader();
  const chunks = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    size += value.byteLength;
    if (size > limit) {
      await reader.cancel().catch(() => {});
      throw new Error("TURN answer too large");
    }
    chunks.push(value);
  }
  const all = new Uint8Array(size);
  let at = 0;
  for (const chunk of chunks) {
    all.set(chunk, at);
    at += chunk.byteLength;
  }
  return new TextDecoder().decode(all);
}

/**
 * Asks the Realtime TURN service for one set of short-lived ICE servers and keeps only the
 * URL shapes we expect from it, so a changed or hostile answer cannot point peers elsewhere.
 */
export async function issueCloudflareIce(env, fetchFunction) {
  if (!relayConfigured(env)) throw new Error("TURN is not configured");
  const send = fetchFunction ?? fetch;
  const base = setting(env, "TURN_API_BASE").replace(/\/$/, "");
  const url = `${base}/turn/keys/${encodeURIComponent(env.TURN_KEY_ID)}/credentials/generate-ice-servers`;
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(new Error("TURN request timed out")), TURN_TIMEOUT_MS);
  let body;
  try {
    const response = await send(url, {
      method: "POST",
      headers: {
        Authorization: `Bearer ${env.TURN_KEY_API_TOKEN}`,
        "Content-Type": "application/json",
      },
      body: JSON.stringify({ ttl: TURN_TTL_SECONDS }),
      signal: controller.signal,
    });
    if (response.status !== 201) {
      await response.body?.cancel().catch(() => {});
      throw new Error(`TURN answered ${response.status}`);
    }
    body = JSON.parse(await readCapped(response, TURN_BODY_LIMIT));
  } finally {
    clearTimeout(timer);
  }
  if (!body || typeof body !== "object" || !Array.isArray(body.iceServers)) {
    throw new Error("TURN answer has no iceServers");
  }
  const allowed = allowedIcePattern(env);
  const kept = [];
  let haveTurn = false;
  for (const entry of body.iceServers) {
    const listed = Array.isArray(entry?.urls) ? entry.urls : [entry?.urls];
    const urls = listed.filter((u) => typeof u === "string" && allowed.test(u));
    if (urls.length === 0) continue;
    if (urls.some((u) => u.startsWith("turn"))) {
      if (typeof entry.username !== "string" || typeof entry.credential !== "string") {
        throw new Error("TURN entry without credentials");
      }
      kept.push({ urls, username: entry.username, credential: entry.credential });
      haveTurn = true;
    } else {
      kept.push({ urls });
    }
  }
  if (!haveTurn) throw new Error("TURN answer has no usable TURN server");
  return kept;
}

async function serveStatic(request, env, path) {
  if (!env.ASSETS) return errorAnswer(404, "Not found");
  const upstream = await env.ASSETS.fetch(request);
  const headers = new Headers(upstream.headers);
  const download = DOWNLOADS.get(path);
  if (download && (upstream.status === 200 || upstream.status === 206)) {
    headers.set("Content-Disposition", download.disposition);
    headers.set("Content-Type", download.type);
  }
  headers.set("Cache-Control", "no-store");
  headers.set("X-Content-Type-Options", "nosniff");
  headers.set("Referrer-Policy", "no-referrer");
  headers.set("Content-Security-Policy", CONTENT_SECURITY_POLICY);
  const bodyless = request.method === "HEAD" || [101, 204, 205, 304].includes(upstream.status);
  if (bodyless) await upstream.body?.cancel().catch(() => {});
  return new Response(bodyless ? null : upstream.body, {
    status: upstream.status,
    statusText: upstream.statusText,
    headers,
  });
}

async function admit(request, env) {
  if ((request.headers.get("Upgrade") ?? "").toLowerCase() !== "websocket") {
    return errorAnswer(426, "WebSocket required");
  }
  if (!activated(env)) return errorAnswer(503, "Server not activated");
  const address = request.headers.get("CF-Connecting-IP");
  const forwarded = new Request(request);
  // Only the platform-supplied address may choose the rate key.
  forwarded.headers.set("X-Rate-Key", await hash(address ? address : "local"));
  return env.HUB.get(env.HUB.idFromName(HUB_NAME)).fetch(forwarded);
}

export default {
  async fetch(request, env) {
    const path = new URL(request.url).pathname;
    if (path === "/health") {
      return jsonAnswer(200, {
        ready: activated(env),
        provider: "cloudflare",
        relayConfigured: relayConfigured(env),
        version: VERSION,
      });
    }
    if (path === "/ws") return admit(request, env);
    if (STATIC_PATHS.has(path) && (request.method === "GET" || request.method === "HEAD")) {
      return serveStatic(request, env, path);
    }
    return errorAnswer(404, "Not found");
  },
};

class ReadyFailure extends Error {
  constructor(publicRateLimit) {
    super(publicRateLimit ? "public relay rate limit" : "ready not issued");
    this.publicRateLimit = publicRateLimit;
  }
}

/**
 * The one hub of a deployment. Every fact lives in storage or in socket attachments, and the
 * fields only hold copies of them, so the platform may evict the object between any two events.
 */
export class CorvaneHub {
  constructor(ctx, env) {
    this.ctx = ctx;
    this.env = env;
    // The deadline of every stored room and rate entry, so that rescheduling after each
    // message need not list and decode storage. Built from storage on first use after
    // construction, changed only by a write that storage has taken (written), and dropped when
    // a write fails, since storage then holds what we cannot tell.
    this.deadlines = null;
    // Counts writes starting and ending, so that a listing overlapping a write is not kept.
    this.writes = 0;
    // Decoded socket attachments. The platform hands out the same object for a socket while the
    // hub is awake, and every attachment is written through attach(), so this never goes stale.
    this.attachments = new WeakMap();
    // Keep-alives of attached sockets must not wake the hub.
    ctx.setWebSocketAutoResponse(new WebSocketRequestResponsePair(PING, PONG));
  }

  fetch(request) {
    return this.ctx.blockConcurrencyWhile(async () => {
      try {
        return await this.admitSocket(request);
      } catch (error) {
        console.error("hub admission failed:", error?.message ?? error);
        return errorAnswer(503, "Busy");
      }
    });
  }

  webSocketMessage(ws, message) {
    return this.ctx.blockConcurrencyWhile(async () => {
      try {
        await this.receive(ws, message);
      } catch (error) {
        console.error("hub message failed:", error?.message ?? error);
        refuse(ws);
      }
    });
  }

  webSocketClose(ws) {
    // Completing the close handshake here keeps clients from waiting on a half-closed socket.
    closeSocket(ws);
    return this.afterClose(ws);
  }

  webSocketError(ws) {
    closeSocket(ws);
    return this.afterClose(ws);
  }

  async alarm() {
    const storage = this.ctx.storage;
    const now = Date.now();
    for (const ws of this.ctx.getWebSockets()) {
      const att = this.attachment(ws);
      if (att.role === "pending" && att.until <= now) closeSocket(ws);
    }
    const rooms = await storage.list({ prefix: "room:", limit: MAX_ROOMS + 1 });
    for (const room of rooms.values()) {
      const ended = (!room.approved && room.expiresAt <= now) ||
        (room.awayUntil !== 0 && room.awayUntil <= now) ||
        (room.hostAwayUntil !== 0 && room.hostAwayUntil <= now) ||
        room.sessionUntil <= now;
      if (ended) await this.endRoom(room.id, "stopped");
    }
    const rates = await storage.list({ prefix: "rate:", limit: RATE_KEYS });
    const expired = [...rates].filter(([, entry]) => entry.until <= now).map(([key]) => key);
    // One delete takes at most 128 keys.
    for (let at = 0; at < expired.length; at += 128) {
      const batch = expired.slice(at, at + 128);
      await this.written(storage.delete(batch), batch.map((key) => [key, undefined]));
    }
    const anySocket = this.ctx.getWebSockets().some(isOpen);
    const anyEntry = (await storage.list({ limit: 1 })).size > 0;
    if (anySocket || anyEntry) await this.reschedule();
  }

  afterClose(ws) {
    return this.ctx.blockConcurrencyWhile(async () => {
      try {
        await this.closed(ws);
      } catch (error) {
        console.error("hub close failed:", error?.message ?? error);
      }
    });
  }

  async admitSocket(request) {
    const storage = this.ctx.storage;
    const rateKey = request.headers.get("X-Rate-Key") || "local";
    const key = "rate:" + rateKey;
    const now = Date.now();
    const existing = await storage.get(key);
    let entry = existing;
    if (!entry || entry.until <= now) entry = { count: 0, until: now + RATE_WINDOW_MS };
    if (entry.count >= RATE_LIMIT) return errorAnswer(429, "Too many attempts; wait one minute");
    if (!existing) {
      const known = await storage.list({ prefix: "rate:", limit: RATE_KEYS + 1 });
      if (known.size >= RATE_KEYS && !known.has(key)) return errorAnswer(429, "Busy");
    }
    entry.count += 1;
    await this.written(storage.put(key, entry), [[key, entry.until]]);
    if (this.ctx.getWebSockets().filter(isOpen).length >= MAX_SOCKETS) return errorAnswer(503, "Busy");
    const [client, server] = Object.values(new WebSocketPair());
    this.ctx.acceptWebSocket(server);
    this.attach(server, { role: "pending", ip: rateKey, until: now + HANDSHAKE_MS });
    await this.reschedule();
    return new Response(null, { status: 101, webSocket: client });
  }

  async receive(ws, raw) {
    if (!isOpen(ws)) return;
    const message = parseMessage(raw);
    if (!message) return refuse(ws);
    const att = this.attachment(ws);
    const now = Date.now();
    if (att.role === "pending") {
      if (now > att.until) return refuse(ws);
      await this.firstMessage(ws, att, message, now);
    } else {
      await this.attachedMessage(ws, att, message, now);
    }
    await this.reschedule();
  }

  async firstMessage(ws, att, message, now) {
    switch (message.type) {
      case "register":
      case "register-public":
        return this.register(ws, att, message, now);
      case "resume-host":
        return this.resumeHost(ws, message, now);
      case "join":
        return this.join(ws, message, now);
      case "resume":
        return this.resumeViewer(ws, att, message, now);
      default:
        return refuse(ws);
    }
  }

  async register(ws, att, message, now) {
    const storage = this.ctx.storage;
    const isPublic = message.type === "register-public";
    const token = message.hostResume;
    const usableToken = typeof token === "string" && TOKEN_PATTERN.test(token);
    if (isPublic) {
      if (this.env.PUBLIC_HOSTS !== "true" || !usableToken) return refuse(ws);
    } else {
      const serverKey = this.env.SERVER_KEY;
      if (!nonEmpty(serverKey) || typeof message.serverKey !== "string") return refuse(ws);
      if ((await hash(message.serverKey)) !== (await hash(serverKey))) return refuse(ws);
    }
    const rooms = [...(await storage.list({ prefix: "room:", limit: MAX_ROOMS + 1 })).values()];
    if (rooms.length >= MAX_ROOMS) return refuse(ws);
    if (isPublic) {
      if (rooms.filter((r) => r.publicHost).length >= MAX_PUBLIC_ROOMS) return refuse(ws);
      if (rooms.filter((r) => r.hostIP === att.ip).length >= MAX_PUBLIC_ROOMS_PER_HOST) return refuse(ws);
    }
    let id = random(6).toUpperCase();
    // A collision would silently replace someone's room; draw again instead.
    while (await storage.get("room:" + id)) id = random(6).toUpperCase();
    const code = pairingCode();
    const room = {
      id,
      publicHost: isPublic,
      codeHash: await hash(id + ":" + code),
      expiresAt: now + CODE_MS,
      approved: false,
      hostResumeHash: usableToken ? await hash(token) : "",
      hostAwayUntil: 0,
      resumeHash: "",
      awayUntil: 0,
      sessionUntil: now + SESSION_MS,
      allowRelay: message.allowRelay !== false,
      phase: "direct",
      attempts: 0,
    };
    if (isPublic) room.hostIP = att.ip;
    await this.saveRoom(room);
    this.attach(ws, { role: "host", id });
    send(ws, { type: "registered", id, code, expiresIn: CODE_MS / 1000 });
  }

  async resumeHost(ws, message, now) {
    const room = await this.roomNamed(message.id);
    if (!room || !room.approved || room.hostResumeHash === "" || now >= room.sessionUntil) return refuse(ws);
    const token = message.hostResume;
    if (typeof token !== "string" || !TOKEN_PATTERN.test(token)) return refuse(ws);
    if ((await hash(token)) !== room.hostResumeHash) return refuse(ws);
    if (this.present(room.id, "host") || room.hostAwayUntil === 0) {
      send(ws, { type: "host-recovery-pending" });
      closeSocket(ws);
      return;
    }
    if (now >= room.hostAwayUntil) return refuse(ws);
    room.hostAwayUntil = 0;
    await this.saveRoom(room);
    this.attach(ws, { role: "host", id: room.id });
    send(ws, { type: "host-resumed", viewerAway: !this.present(room.id, "viewer") });
  }

  async join(ws, message, now) {
    const room = await this.roomNamed(message.id);
    if (!room || now >= room.sessionUntil) return refuse(ws);
    const host = this.present(room.id, "host");
    if (!host || this.present(room.id, "viewer")) return refuse(ws);
    // Counted before any check so that a wrong guess still uses up an attempt.
    room.attempts += 1;
    await this.saveRoom(room);
    if (room.attempts > MAX_JOIN_ATTEMPTS || room.approved || now >= room.expiresAt) return refuse(ws);
    if ((await hash(room.id + ":" + String(message.code))) !== room.codeHash) return refuse(ws);
    room.codeHash = "";
    await this.saveRoom(room);
    this.attach(ws, { role: "viewer", id: room.id });
    send(host, { type: "request", label: viewerLabel(message.label) });
    send(ws, { type: "waiting" });
  }

  async resumeViewer(ws, att, message, now) {
    const room = await this.roomNamed(message.id);
    if (!room || now >= room.sessionUntil) return refuse(ws);
    if (!room.approved) return refuse(ws);
    if ((await hash(String(message.resume))) !== room.resumeHash) return refuse(ws);
    if (!this.present(room.id, "host") || this.present(room.id, "viewer") || room.awayUntil === 0) {
      send(ws, { type: "recovery-pending" });
      closeSocket(ws);
      return;
    }
    if (now >= room.awayUntil) return refuse(ws);
    this.attach(ws, { role: "viewer", id: room.id });
    try {
      await this.issueReady(room, room.phase === "relay", now);
    } catch (error) {
      this.attach(ws, att);
      if (error instanceof ReadyFailure && error.publicRateLimit) {
        send(ws, { type: "recovery-pending" });
        closeSocket(ws);
        return;
      }
      refuse(ws);
    }
  }

  async attachedMessage(ws, att, message, now) {
    const room = await this.ctx.storage.get("room:" + att.id);
    if (!room) return refuse(ws);
    if (now >= room.sessionUntil) return this.endRoom(room.id, "stopped");
    const { type } = message;
    if (type === "stop") return this.endRoom(room.id, "stopped");
    if (type === "approve" && att.role === "host" && !room.approved && this.present(room.id, "viewer")) {
      if (now >= room.expiresAt) return this.endRoom(room.id, "stopped");
      if (message.allow !== true) return this.endRoom(room.id, "denied");
      room.approved = true;
      await this.saveRoom(room);
      await this.issueReady(room, false, now).catch(() => {});
      return;
    }
    if (!room.approved) return;
    if (att.role === "viewer") {
      if (type === "renew" && room.phase === "direct") {
        send(ws, { type: "credential-not-needed" });
        return;
      }
      if (type === "relay" && !room.allowRelay) {
        send(ws, { type: "relay-unavailable" });
        return;
      }
      if (type === "relay" || type === "renew") {
        try {
          await this.issueReady(room, type === "relay" || room.phase === "relay", now);
        } catch (error) {
          if (type === "renew" && error instanceof ReadyFailure && error.publicRateLimit) {
            send(ws, { type: "renew-later" });
            return;
          }
          send(ws, { type: "relay-unavailable" });
          send(this.present(room.id, "host"), { type: "relay-unavailable" });
        }
        return;
      }
      if (type === "offer" || type === "candidate" || type === "renegotiate") {
        send(this.present(room.id, "host"), message);
      }
      return;
    }
    if (att.role === "host" && type === "answer") send(this.present(room.id, "viewer"), message);
  }

  async issueReady(room, relay, now) {
    const host = this.present(room.id, "host");
    const viewer = this.present(room.id, "viewer");
    if (!host || !viewer) throw new ReadyFailure(false);
    const stunUrl = setting(this.env, "STUN_URL");
    const hostIce = [{ urls: [stunUrl] }];
    const viewerIce = [{ urls: [stunUrl] }];
    if (relay) {
      if (room.publicHost) {
        const storage = this.ctx.storage;
        let budget = await storage.get("public-turn-budget");
        if (!budget || budget.until <= now) budget = { until: now + PUBLIC_RELAY_WINDOW_MS, count: 0 };
        if ((room.nextRelayAt ?? 0) > now || budget.count >= PUBLIC_RELAY_PER_HOUR) throw new ReadyFailure(true);
        budget.count += 1;
        room.nextRelayAt = now + PUBLIC_RELAY_SPACING_MS;
        const key = "room:" + room.id;
        const write = storage.put({ "public-turn-budget": budget, [key]: room });
        await this.written(write, [[key, roomDeadline(room)]]);
      }
      // Separate credentials for each peer, so neither can reuse the other's.
      let issued;
      try {
        issued = await Promise.all([issueCloudflareIce(this.env), issueCloudflareIce(this.env)]);
      } catch (error) {
        console.error("TURN credentials not issued:", error?.message ?? error);
        throw new ReadyFailure(false);
      }
      hostIce.push(...issued[0]);
      viewerIce.push(...issued[1]);
      room.phase = "relay";
    } else {
      room.phase = "direct";
    }
    const token = random(32);
    room.resumeHash = await hash(token);
    room.awayUntil = 0;
    await this.saveRoom(room);
    const common = {
      type: "ready",
      phase: room.phase,
      relayAvailable: room.allowRelay && relayConfigured(this.env),
      provider: "cloudflare",
    };
    send(host, { ...common, iceServers: hostIce });
    send(viewer, { ...common, iceServers: viewerIce, resume: token });
  }

  async closed(ws) {
    const att = this.attachment(ws);
    if (att.role !== "host" && att.role !== "viewer") return;
    const room = await this.ctx.storage.get("room:" + att.id);
    if (!room) return;
    const now = Date.now();
    if (att.role === "host") {
      if (this.present(room.id, "host")) return;
      if (room.approved && room.hostResumeHash !== "") {
        if (room.hostAwayUntil === 0) {
          room.hostAwayUntil = now + AWAY_MS;
          await this.saveRoom(room);
        }
      } else {
        await this.endRoom(room.id, "stopped");
      }
    } else if (room.approved) {
      if (this.present(room.id, "viewer")) return;
      room.awayUntil = now + AWAY_MS;
      await this.saveRoom(room);
      send(this.present(room.id, "host"), { type: "viewer-away" });
    }
    await this.reschedule();
  }

  async reschedule() {
    const storage = this.ctx.storage;
    let earliest = Infinity;
    for (const ws of this.ctx.getWebSockets()) {
      const att = this.attachment(ws);
      if (att.role === "pending" && isOpen(ws)) earliest = Math.min(earliest, att.until);
    }
    const { rooms, rates } = await this.storedDeadlines();
    for (const until of rooms.values()) earliest = Math.min(earliest, until);
    for (const until of rates.values()) earliest = Math.min(earliest, until);
    if (earliest === Infinity) {
      await storage.deleteAlarm();
      return;
    }
    await storage.setAlarm(Math.max(earliest, Date.now() + ALARM_MIN_DELAY_MS));
  }

  async endRoom(id, type) {
    for (const ws of this.ctx.getWebSockets()) {
      if (!isOpen(ws) || this.attachment(ws).id !== id) continue;
      send(ws, { type });
      closeSocket(ws);
    }
    const key = "room:" + id;
    await this.written(this.ctx.storage.delete(key), [[key, undefined]]);
  }

  async roomNamed(rawId) {
    const id = String(rawId).toUpperCase();
    if (!ID_PATTERN.test(id)) return undefined;
    return this.ctx.storage.get("room:" + id);
  }

  attachment(ws) {
    let att = this.attachments.get(ws);
    if (att === undefined) {
      att = readAttachment(ws);
      this.attachments.set(ws, att);
    }
    return att;
  }

  attach(ws, att) {
    ws.serializeAttachment(att);
    this.attachments.set(ws, att);
  }

  saveRoom(room) {
    const key = "room:" + room.id;
    return this.written(this.ctx.storage.put(key, room), [[key, roomDeadline(room)]]);
  }

  /** Rooms and rate entries by storage key, each with the deadline that reschedule takes from it. */
  async storedDeadlines() {
    if (this.deadlines) return this.deadlines;
    const writes = this.writes;
    const storage = this.ctx.storage;
    const rooms = new Map();
    for (const [key, room] of await storage.list({ prefix: "room:", limit: MAX_ROOMS + 1 })) {
      rooms.set(key, roomDeadline(room));
    }
    const rates = new Map();
    for (const [key, entry] of await storage.list({ prefix: "rate:", limit: RATE_KEYS })) {
      rates.set(key, entry.until);
    }
    const found = { rooms, rates };
    // A write while listing may or may not be in the listing; then build again next time.
    if (writes === this.writes) this.deadlines = found;
    return found;
  }

  /**
   * Awaits a storage write and then records its rooms and rate entries, each a storage key with
   * its deadline after the write (undefined when the write deletes it), worked out from the
   * values the write stores when it is started. A rejected write leaves no copy behind.
   */
  async written(write, entries) {
    this.writes += 1;
    try {
      await write;
    } catch (error) {
      this.deadlines = null;
      throw error;
    } finally {
      this.writes += 1;
    }
    if (!this.deadlines) return;
    for (const [key, until] of entries) {
      const deadlines = key.startsWith("room:") ? this.deadlines.rooms : this.deadlines.rates;
      if (until === undefined) deadlines.delete(key);
      else deadlines.set(key, until);
    }
  }

  present(id, role) {
    return this.ctx.getWebSockets().find((ws) => {
      if (!isOpen(ws)) return false;
      const att = this.attachment(ws);
      return att.role === role && att.id === id;
    });
  }
}

function roomDeadline(room) {
  if (!room.approved) return room.expiresAt;
  let earliest = room.sessionUntil;
  if (room.awayUntil !== 0) earliest = Math.min(earliest, room.awayUntil);
  if (room.hostAwayUntil !== 0) earliest = Math.min(earliest, room.hostAwayUntil);
  return earliest;
}

function viewerLabel(label) {
  const text = label === undefined || label === null ? "" : String(label);
  if (text === "") return DEFAULT_LABEL;
  // Cut on code points so a label never ends in half a surrogate pair.
  return Array.from(text).slice(0, LABEL_LENGTH).join("");
}

function parseMessage(raw) {
  if (typeof raw !== "string" || raw.length > MAX_MESSAGE) return null;
  let value;
  try {
    value = JSON.parse(raw);
  } catch {
    return null;
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) return null;
  return value;
}

function readAttachment(ws) {
  try {
    return ws.deserializeAttachment() ?? {};
  } catch {
    return {};
  }
}

function isOpen(ws) {
  return ws.readyState === WebSocket.OPEN;
}

function send(ws, message) {
  if (!ws || !isOpen(ws)) return;
  try {
    ws.send(JSON.stringify(message));
  } catch {
    // The peer went away between the check and the send.
  }
}

function closeSocket(ws) {
  try {
    ws.close(1000, SESSION_ENDED);
  } catch {
    // Already closed.
  }
}

function refuse(ws) {
  send(ws, { type: "error", message: REFUSAL });
  closeSocket(ws);
}
