// Serves the local control page's own files from assets/ like the bridge does (token in the
// markup, the bridge's security headers) and holds every "/api/" call until the test answers
// it, so a test decides in which order the page hears what.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import zlib from "node:zlib";
import { fileURLToPath } from "node:url";

const assets = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "..", "assets");

const FILES = {
  "index.html": "text/html; charset=utf-8",
  "app.js": "text/javascript; charset=utf-8",
  "share-ui.js": "text/javascript; charset=utf-8",
  "styles.css": "text/css; charset=utf-8",
  "logo.svg": "image/svg+xml",
  "developer-logo.jpg": "image/jpeg",
};

const SECURITY = {
  "Cache-Control": "no-store",
  "X-Content-Type-Options": "nosniff",
  "X-Frame-Options": "DENY",
  "Referrer-Policy": "no-referrer",
  "Content-Security-Policy": "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; " +
    "connect-src 'self'; object-src 'none'; frame-ancestors 'none'; base-uri 'none'",
};

// One "/api/" call the page made and the test has yet to answer.
class heldCall {
  constructor(route, method, body, response) {
    this.route = route;
    this.method = method;
    this.body = body;
    this.response = response;
  }

  json(status, value, headers = {}) {
    this.text(status, JSON.stringify(value), "application/json", headers);
  }

  text(status, body, type = "text/plain; charset=utf-8", headers = {}) {
    this.response.writeHead(status, { ...SECURITY, "Content-Type": type, ...headers });
    this.response.end(body);
  }

  // Ends the connection part-way through the answer. (A connection closed before any answer
  // is no failure the page would see: Chromium sends the request again.)
  cut() {
    this.response.writeHead(200, { ...SECURITY, "Content-Type": "application/json", "Content-Length": "4096" });
    this.response.write('{"image":"data:image/png;base64,');
    setTimeout(() => this.response.socket.destroy(), 50);
  }

  // Ends the connection without an answer (used when the stand-in closes).
  drop() {
    this.response.socket.destroy();
  }
}

// language: the page's declared language ("id" as the bridge serves it).
export async function startLocalPageStub({ token = "a".repeat(64), language = "id" } = {}) {
  const waiting = [];  // calls nobody asked for yet
  const wanted = [];   // { route, resolve } of tests waiting for a call
  const refused = [];  // calls with a wrong token
  const standing = new Map();  // route → how every call to it is answered at once

  const server = http.createServer((request, response) => {
    const url = new URL(request.url, "http://stub");
    if (url.pathname.startsWith("/api/")) {
      let body = "";
      request.on("data", (chunk) => { body += chunk; });
      request.on("end", () => {
        const route = url.pathname.slice("/api/".length);
        if (request.headers["x-session"] !== token) {
          refused.push(route);
          response.writeHead(403, { ...SECURITY, "Content-Type": "application/json" });
          response.end(JSON.stringify({ error: "Muat ulang halaman Corvane" }));
          return;
        }
        const call = new heldCall(route, request.method, body, response);
        if (standing.has(route)) {
          standing.get(route)(call);
          return;
        }
        const index = wanted.findIndex((want) => want.route === route);
        if (index >= 0) wanted.splice(index, 1)[0].resolve(call);
        else waiting.push(call);
      });
      return;
    }
    const name = url.pathname === "/" ? "index.html" : url.pathname.slice(1);
    if (request.method !== "GET" || !Object.hasOwn(FILES, name)) {
      response.writeHead(404, { ...SECURITY, "Content-Type": "text/plain; charset=utf-8" });
      response.end("404 page not found\n");
      return;
    }
    let content = fs.readFileSync(path.join(assets, name));
    if (name === "index.html") {
      content = content.toString("utf8").replaceAll("__TOKEN__", token).replace('<html lang="id">', `<html lang="${language}">`);
    }
    response.writeHead(200, { ...SECURITY, "Content-Type": FILES[name] });
    response.end(content);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));

  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    token,
    refused,
    // The next call to this route (the oldest one held, or the next to arrive).
    next(route, ms = 10000) {
      const index = waiting.findIndex((call) => call.route === route);
      if (index >= 0) return Promise.resolve(waiting.splice(index, 1)[0]);
      return new Promise((resolve, reject) => {
        const want = { route, resolve: (call) => { clearTimeout(timer); resolve(call); } };
        const timer = setTimeout(() => {
          wanted.splice(wanted.indexOf(want), 1);
          reject(new Error(`the page did not call /api/${route} within ${ms} ms`));
        }, ms);
        wanted.push(want);
      });
    },
    // Answers every later call to this route at once with respond(call), instead of holding
    // it; null holds them again.
    always(route, respond) {
      if (respond) standing.set(route, respond);
      else standing.delete(route);
    },
    // Routes of the calls held and not yet taken by the test.
    held() {
      return waiting.map((call) => call.route);
    },
    async close() {
      for (const call of waiting.splice(0)) call.drop();
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

function crc32(bytes) {
  let crc = ~0;
  for (const byte of bytes) {
    crc ^= byte;
    for (let bit = 0; bit < 8; bit++) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return ~crc >>> 0;
}

// A real PNG of one colour, as the data URL the bridge sends, so a shown image can be told
// apart from another by its pixels as well as by its address.
export function pngDataURL([red, green, blue], size = 4) {
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, "ascii");
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8;  // bit depth
  header[9] = 2;  // truecolour
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: size }, () => [red, green, blue]).flat())]);
  const pixels = zlib.deflateSync(Buffer.concat(Array.from({ length: size }, () => row)));
  const png = Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", header),
    chunk("IDAT", pixels), chunk("IEND", Buffer.alloc(0))]);
  return `data:image/png;base64,${png.toString("base64")}`;
}
