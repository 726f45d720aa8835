// Test-only entry: the real Worker and hub, plus a movable clock and an alarm the test runs on
// demand, so minute- and hour-long windows are checked without waiting. Never deployed.
import worker, { CorvaneHub as Hub } from "../../../setup/worker.mjs";

const realNow = Date.now.bind(Date);
let offset = 0;
let constructed = 0;
Date.now = () => realNow() + offset;

function hub(env) {
  return env.HUB.get(env.HUB.idFromName("corvane-attended-v1"));
}

export class CorvaneHub extends Hub {
  constructor(ctx, env) {
    super(ctx, env);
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
    if (path === "/__test/inspect") {
      const storage = Object.fromEntries(await this.ctx.storage.list());
      const sockets = this.ctx.getWebSockets().map((ws) => ({
        readyState: ws.readyState,
        attachment: ws.deserializeAttachment(),
      }));
      return Response.json({ storage, sockets, alarm: await this.ctx.storage.getAlarm(), constructed });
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
    if (url.pathname === "/__test/alarm" || url.pathname === "/__test/inspect") {
      return hub(env).fetch(request);
    }
    return worker.fetch(request, env, ctx);
  },
};
