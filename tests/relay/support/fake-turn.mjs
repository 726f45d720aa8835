// A stand-in for the Realtime TURN API on loopback. Each test sets how it answers.
import http from "node:http";

export const KEY_ID = "key/id with space";
export const KEY_TOKEN = "turn-api-token-for-tests";

/** A typical answer: allowed entries mixed with shapes that must be dropped. */
export function typicalAnswer(serial) {
  return {
    status: 201,
    body: {
      iceServers: [
        {
          urls: [
            "stun:stun.cloudflare.com:3478",
            "stun:stun.cloudflare.com:53",
          ],
        },
        {
          urls: [
            "turn:turn.cloudflare.com:3478?transport=udp",
            "turn:turn.cloudflare.com:53?transport=udp",
            "turn:turn.example.net:3478?transport=udp",
            "turns:turn.cloudflare.com:5349?transport=tcp",
            "turns:turn.cloudflare.com:443?transport=tcp",
            "turn:turn.cloudflare.com:80?transport=tcp",
          ],
          username: `user-${serial}`,
          credential: `secret-${serial}`,
        },
        { urls: "turn:evil.example.org:443", username: "x", credential: "y" },
      ],
    },
  };
}

export async function startFakeTurn() {
  const requests = [];
  const sockets = new Set();
  let serial = 0;
  const fake = {
    requests,
    // (serial) => { status, body } or "hang"
    answer: typicalAnswer,
    url: "",
    reset() {
      requests.length = 0;
      fake.answer = typicalAnswer;
    },
    close() {
      for (const socket of sockets) socket.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
  const server = http.createServer((request, response) => {
    let body = "";
    request.setEncoding("utf8");
    request.on("data", (chunk) => { body += chunk; });
    request.on("end", () => {
      serial += 1;
      requests.push({ method: request.method, url: request.url, headers: request.headers, body });
      const answer = fake.answer(serial);
      if (answer === "hang") return;
      const text = typeof answer.body === "string" ? answer.body : JSON.stringify(answer.body);
      response.writeHead(answer.status, { "Content-Type": "application/json" });
      response.end(text);
    });
  });
  server.on("connection", (socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  fake.url = `http://127.0.0.1:${server.address().port}/v1`;
  return fake;
}
