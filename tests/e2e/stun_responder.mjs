// A STUN binding responder on 127.0.0.1 for the relay's STUN setting in loopback runs. With the
// public STUN server unreachable from a loopback-only namespace, the bridge would wait out its
// whole gathering limit (8 s) on every answer; answering here lets gathering finish at once.
import dgram from "node:dgram";
import { crc32 } from "node:zlib";

const MAGIC = 0x2112a442;

// The classic answer (RFC 3489: MAPPED-ADDRESS, no cookie): libnice asks for its server-reflexive
// address this way, and a server that ignores it leaves the bridge's gathering waiting.
function classicAnswer(request, from) {
  const mapped = Buffer.alloc(12);
  mapped.writeUInt16BE(0x0001, 0);
  mapped.writeUInt16BE(8, 2);
  mapped.writeUInt8(0x01, 5);
  mapped.writeUInt16BE(from.port, 6);
  from.address.split(".").forEach((part, i) => mapped.writeUInt8(Number(part), 8 + i));
  const header = Buffer.alloc(20);
  header.writeUInt16BE(0x0101, 0);
  header.writeUInt16BE(mapped.length, 2);
  request.copy(header, 4, 4, 20);
  return Buffer.concat([header, mapped]);
}

// Answers every binding request with the sender's address (RFC 5389: XOR-MAPPED-ADDRESS and
// FINGERPRINT; RFC 3489 requests in their own form). Returns { url, close() }.
export async function startStunResponder() {
  const socket = dgram.createSocket("udp4");
  socket.on("message", (request, from) => {
    if (request.length < 20 || request.readUInt16BE(0) !== 0x0001) return;
    if (request.readUInt32BE(4) !== MAGIC) {
      socket.send(classicAnswer(request, from), from.port, from.address);
      return;
    }
    const address = from.address.split(".").map(Number);
    const mapped = Buffer.alloc(12);
    mapped.writeUInt16BE(0x0020, 0);
    mapped.writeUInt16BE(8, 2);
    mapped.writeUInt8(0x01, 5);
    mapped.writeUInt16BE(from.port ^ (MAGIC >>> 16), 6);
    mapped.writeUInt32BE((((address[0] << 24) | (address[1] << 16) | (address[2] << 8) | address[3]) ^ MAGIC) >>> 0, 8);
    const header = Buffer.alloc(20);
    header.writeUInt16BE(0x0101, 0);
    header.writeUInt16BE(mapped.length + 8, 2);
    header.writeUInt32BE(MAGIC, 4);
    request.copy(header, 8, 8, 20);
    const body = Buffer.concat([header, mapped]);
    const fingerprint = Buffer.alloc(8);
    fingerprint.writeUInt16BE(0x8028, 0);
    fingerprint.writeUInt16BE(4, 2);
    fingerprint.writeUInt32BE((crc32(body) ^ 0x5354554e) >>> 0, 4);
    socket.send(Buffer.concat([body, fingerprint]), from.port, from.address);
  });
  await new Promise((resolve, reject) => {
    socket.once("error", reject);
    socket.bind(0, "127.0.0.1", resolve);
  });
  return {
    url: `stun:127.0.0.1:${socket.address().port}`,
    close: () => new Promise((resolve) => socket.close(resolve)),
  };
}
