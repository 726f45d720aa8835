// What the local page's tests see of its calls to the stand-in bridge.

// An init script: the page notes each "/api/" call as it is made, and each answer once it is
// read (or the call failed). The note runs before the page's own handlers of that answer, and
// those finish within the same turn, so once the test sees the note the page has acted on it.
// It also collects content-policy violations.
export function recordCalls() {
  window.__calls = [];
  window.__settled = [];
  const routeOf = (url) => String(url).replace(/^.*\/api\//, "");
  const fetch = window.fetch;
  window.fetch = function (input, options) {
    const route = routeOf(input);
    window.__calls.push(route);
    const reply = fetch.call(this, input, options);
    reply.catch(() => window.__settled.push(route));
    return reply;
  };
  for (const reader of ["json", "text"]) {
    const read = Response.prototype[reader];
    Response.prototype[reader] = function () {
      const route = routeOf(this.url);
      const result = read.call(this);
      result.then(() => window.__settled.push(route), () => window.__settled.push(route));
      return result;
    };
  }
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (event) => {
    window.__violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
}

export const calls = (page, route) => page.evaluate((name) => window.__calls.filter((each) => each === name).length, route);
const settled = (page, route) => page.evaluate((name) => window.__settled.filter((each) => each === name).length, route);

// Answers a held call (or the page's next call to route, taken from server) and waits until
// the page has acted on the answer. Returns the call, so its method and body can be checked.
export async function answerCall(page, server, route, respond, held = null) {
  const before = await settled(page, route);
  const call = held ?? await server.next(route);
  await respond(call);
  await page.waitForFunction(([name, count]) => window.__settled.filter((each) => each === name).length > count,
    [route, before], { timeout: 10000 });
  return call;
}
