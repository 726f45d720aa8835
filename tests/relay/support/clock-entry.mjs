// Test-only entry: the real Worker and hub, plus a movable clock and an alarm the test runs on
// demand, so minute- and hour-long windows are checked without waiting. Tests may also make one
// storage write fail and stand in for an eviction. Never deployed.
import worker, { CorvaneHub as Hub } from "../../../setup/worker.mjs";

const realNow = Date.now.bind(Date);
let offset = 0;
let constructed = 0;
Date.now = () => realNow() + offset;

// The next put or delete that touches a key starting with `prefix` is rejected and writes nothing.
let failing = null;

function keysOf(method, first) {
  if (method === "put" && typeof first === "object" && first !== null) return Object.keys(first);
  return Array.isArray(first) ? first : [first];
}

function bound(target, name) {
  const value = target[name];
  return typeof value === "function" ? value.bind(target) : value;
}

function withFailingWrites(storage) {
  return new Proxy(storage, {
    get(target, name) {
      if (name !== "put" && name !== "delete") return bound(target, name);
      return (...args) => {
        if (failing?.method === name && keysOf(name, args[0]).some((key) => key.startsWith(failing.prefix))) {
          failing = null;
          return Promise.reject(new Error(`injected ${name} failure`));
        }
        return target[name](...args);
      };
    },
  });
}

function withStorage(ctx, storage) {
  return new Proxy(ctx, {
    get(target, name) {
      return name === "storage" ? storage : bound(target, name);
    },
  });
}

function hub(env) {
  return env.HUB.get(env.HUB.idFromName("corvane-attended-v1"));
}

export class CorvaneHub extends Hub {
  constructor(ctx, env) {
    super(ctx, env);
    this.ctx = withStorage(ctx, withFailingWrites(ctx.storage));
    constructed += 1;
  }

  /**
   * What the platform's eviction does to the object (it takes ~10 s idle): every field is
   * replaced by a fresh construction's, while storage and the hibernated sockets stay.
   */
  evict() {
    const fresh = new Hub(this.ctx, this.env);
    for (const name of Object.keys(this)) delete this[name];
    Object.assign(this, fresh);
    constructed += 1;
  }

  async fetch(request) {
    const path = new URL(request.url).pathname;
    if (path === "/__test/alarm") {
      // Behaves like the platform: runs only a due alarm, and clears it before running.
      const at = await this.ctx.storage.getAlarm();
      let ran = false;
      if (at !== null && at <= Date.now()) {
        await this.ctx.storage.deleteAlarm();
        await this.alarm();
        ran = true;
      }
      return Response.json({ ran, at, next: await this.ctx.storage.getAlarm() });
    }
    if (path === "/__test/evict") {
      this.evict();
      return Response.json({ constructed });
    }
    if (path === "/__test/fail-write") {
      const { searchParams } = new URL(request.url);
      failing = { method: searchParams.get("method"), prefix: searchParams.get("prefix") };
      return Response.json(failing);
    }
    if (path === "/__test/inspect") {
      const storage = Object.fromEntries(await this.ctx.storage.list());
      const sockets = this.ctx.getWebSockets().map((ws) => ({
        readyState: ws.readyState,
        attachment: ws.deserializeAttachment(),
      }));
      const alarm = await this.ctx.storage.getAlarm();
      return Response.json({ storage, sockets, alarm, constructed, failing });
    }
    return super.fetch(request);
  }
}

export default {
  async fetch(request, env, ctx) {
    const url = new URL(request.url);
    if (url.pathname === "/__test/clock") {
      offset += Number(url.searchParams.get("advance") ?? 0);
      return Response.json({ now: Date.now(), offset });
    }
    if (url.pathname.startsWith("/__test/")) {
      return hub(env).fetch(request);
    }
    return worker.fetch(request, env, ctx);
  },
};
