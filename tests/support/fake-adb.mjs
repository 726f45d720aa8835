// The simulated phone behind the fake adb (tests/support/fake-adb), for node and end-to-end
// tests: writes its phone.json, reads what the fake remembers and logs, and runs the fake.
// The folder layout and every phone.json member are described in tests/support/fake-adb/README.md.
//
//   const phone = new FakeAdbPhone();                  // a fresh state folder
//   phone.endpoint("192.168.1.65:45173").app("Chrome", "com.android.chrome");
//   spawn(engine, { env: { ...process.env, ...phone.env } });   // FAKE_ADB_STATE, PHONE_ADB
//   assert.deepEqual(phone.connected(), ["192.168.1.65:45173"]);
//   phone.remove();
//
// The program is $FAKE_ADB_PROGRAM, else build/<$OXAE_PRESET or asan>/bin/fake-adb.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

/** The built fake-adb executable. */
export function fakeAdbProgram() {
  return process.env.FAKE_ADB_PROGRAM || path.join(root, "build", process.env.OXAE_PRESET || "asan", "bin", "fake-adb");
}

/** A valid 1×1 PNG image. */
export const TINY_PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNQSFjwHwAD5AIgpNgczAAAAABJRU5ErkJggg==", "base64");

const EMPTY_SERVER = { running: false, transports: [], nextTransportId: 1, paired: [], forwards: [], reverses: [] };

function readJson(file, empty) {
  try {
    return JSON.parse(fs.readFileSync(file, "utf8"));
  } catch (error) {
    if (error.code === "ENOENT") return structuredClone(empty);
    throw error;
  }
}

function readLines(file) {
  try {
    return fs.readFileSync(file, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line));
  } catch (error) {
    if (error.code === "ENOENT") return [];
    throw error;
  }
}

// A serial or socket address (localabstract:NAME) as one file name, as the fake names them
// (phone_socket.h).
function socketNamePart(text) {
  let name = "";
  for (const byte of Buffer.from(text, "utf8")) {
    const ch = String.fromCharCode(byte);
    name += byte !== 0 && /[A-Za-z0-9._:=+,@-]/.test(ch) ? ch : `%${byte.toString(16).toUpperCase().padStart(2, "0")}`;
  }
  return name === "." || name === ".." ? `%2E${name.slice(1)}` : name;
}

// Field 22 of /proc/PID/stat: when the process started, which a reused pid does not share.
function processStart(pid) {
  const text = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  return text.slice(text.lastIndexOf(")") + 2).split(" ")[19];
}

function writeAtomic(file, text) {
  fs.writeFileSync(`${file}.tmp`, text, { mode: 0o600 });
  fs.renameSync(`${file}.tmp`, file);
}

export class FakeAdbPhone {
  /** folder: an existing state folder to use (kept by remove()); default: a fresh one. */
  constructor(folder) {
    this.owned = !folder;
    this.folder = folder || fs.mkdtempSync(path.join(os.tmpdir(), "fake-adb-"));
    fs.mkdirSync(this.folder, { recursive: true });
    // The fake's forward server ends when this process does.
    writeAtomic(path.join(this.folder, "owner"), `${process.pid} ${processStart(process.pid)}\n`);
    /** The phone.json document: change it and call save(), or use the shortcuts, which save. */
    this.phone = readJson(path.join(this.folder, "phone.json"), {});
  }

  /** FAKE_ADB_STATE and PHONE_ADB for a program under test. */
  get env() {
    return { FAKE_ADB_STATE: this.folder, PHONE_ADB: fakeAdbProgram() };
  }

  save() {
    writeAtomic(path.join(this.folder, "phone.json"), `${JSON.stringify(this.phone, null, 2)}\n`);
    return this;
  }

  /** connect: "accept", "refuse", "unauthorized", "timeout", "silent" or "paired". */
  endpoint(address, connect = "accept") {
    this.phone.endpoints ??= {};
    this.phone.endpoints[address] = { ...this.phone.endpoints[address], connect };
    return this.save();
  }

  pairing(address, code, guid) {
    this.phone.pairing ??= {};
    this.phone.pairing[address] = { code, guid };
    return this.save();
  }

  /** type: "_adb-tls-connect._tcp" or "_adb-tls-pairing._tcp". */
  mdns(instance, type, address) {
    (this.phone.mdns ??= []).push({ instance, type, endpoint: address });
    return this.save();
  }

  /** An installed app; extra: system, launchable, icon, iconError, apkIcon, apkIconError, apkPaths, versionName, versionCode. */
  app(label, packageName, extra = {}) {
    this.phone.apps ??= [];
    let entry = this.phone.apps.find((app) => app.package === packageName);
    if (!entry) {
      entry = { label, package: packageName };
      this.phone.apps.push(entry);
    }
    Object.assign(entry, { label }, extra);
    return this.save();
  }

  #appEntry(packageName) {
    if (!this.phone.apps?.some((app) => app.package === packageName)) this.app(packageName, packageName);
    return this.phone.apps.find((app) => app.package === packageName);
  }

  icon(packageName, png) {
    this.#appEntry(packageName).icon = Buffer.from(png).toString("base64");
    return this.save();
  }

  iconError(packageName, message) {
    this.#appEntry(packageName).iconError = message;
    return this.save();
  }

  battery(level, scale = 100, status = 3) {
    this.phone.battery = { level, scale, status };
    return this.save();
  }

  /** A shell command line (arguments joined by single spaces) and its answer. */
  shell(line, { stdout = "", stderr = "", exit = 0 } = {}) {
    this.phone.shell ??= {};
    this.phone.shell[line] = { stdout, stderr, exit };
    return this.save();
  }

  /** { match: "shell dumpsys battery", hang: true } and the like (README.md). */
  fault(fault) {
    (this.phone.faults ??= []).push(fault);
    return this.save();
  }

  /** What the fake's server holds now. */
  server() {
    return readJson(path.join(this.folder, "server.json"), EMPTY_SERVER);
  }

  /** Serials of the connected devices, in connection order. */
  connected() {
    return this.server().transports.map((entry) => entry.serial);
  }

  /** Pairing addresses paired so far. */
  paired() {
    return this.server().paired.map((entry) => entry.endpoint);
  }

  /** Marks the server running with this address connected, as after `adb connect`. */
  connectNow(address) {
    const server = this.server();
    server.running = true;
    const id = server.nextTransportId ?? 1;
    server.nextTransportId = id + 1;
    server.transports.push({ serial: address, endpoint: address, id });
    writeAtomic(path.join(this.folder, "server.json"), `${JSON.stringify(server, null, 2)}\n`);
    return this;
  }

  /** Where the phone side of the forward to remote ("localabstract:NAME") on serial listens. */
  socketPath(serial, remote) {
    return path.join(this.folder, "phone-sockets", socketNamePart(serial), socketNamePart(remote));
  }

  /**
   * Makes the phone side of that forward listen: a net.Server, which gets the relayed
   * connections. Until it listens, the forward's PC port accepts and closes at once.
   */
  async listen(serial, remote) {
    const file = this.socketPath(serial, remote);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.rmSync(file, { force: true });
    // A path too long for a Unix socket address is reached through its open folder.
    const folder = file.length >= 108 ? fs.openSync(path.dirname(file), "r") : null;
    const address = folder === null ? file : `/proc/self/fd/${folder}/${path.basename(file)}`;
    const server = net.createServer();
    try {
      await new Promise((resolve, reject) => {
        server.once("error", reject);
        server.listen(address, resolve);
      });
    } finally {
      if (folder !== null) fs.closeSync(folder);
    }
    return server;
  }

  /** The forward server's process id while it runs, else 0. */
  forwardServer() {
    try {
      const pid = Number(fs.readFileSync(path.join(this.folder, "forward-server.pid"), "utf8").trim());
      if (!fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("--serve-forwards")) return 0;
      const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
      return /[ZX]/.test(stat[stat.lastIndexOf(")") + 2]) ? 0 : pid;
    } catch (error) {
      if (error.code === "ENOENT" || error.code === "ESRCH") return 0;
      throw error;
    }
  }

  /** [{ serial, words, assignments, time }] for every simple command the phone's shell ran. */
  commands() {
    return readLines(path.join(this.folder, "phone-commands.jsonl"));
  }

  /** [{ args, stdin, time }] for every call, in order. */
  calls() {
    return readLines(path.join(this.folder, "calls.jsonl"));
  }

  /** [{ serial, local, remote, size, sha256, time }] for every pushed file. */
  pushes() {
    return readLines(path.join(this.folder, "pushed.jsonl"));
  }

  /** [{ serial, command, options, files: [{ local, size, sha256 }], result, package, time }]. */
  installs() {
    return readLines(path.join(this.folder, "installs.jsonl"));
  }

  /** Runs the fake against this phone: { code (null when killed), stdout, stderr, timedOut }. */
  run(args, { input = "", timeoutMs = 10000 } = {}) {
    return new Promise((resolve, reject) => {
      const env = { ...process.env, FAKE_ADB_STATE: this.folder };
      delete env.ANDROID_SERIAL;
      const child = spawn(fakeAdbProgram(), args, { env, stdio: ["pipe", "pipe", "pipe"] });
      const stdout = [];
      const stderr = [];
      let timedOut = false;
      const timer = setTimeout(() => {
        timedOut = true;
        child.kill("SIGKILL");
      }, timeoutMs);
      child.stdout.on("data", (chunk) => stdout.push(chunk));
      child.stderr.on("data", (chunk) => stderr.push(chunk));
      child.on("error", (error) => {
        clearTimeout(timer);
        reject(error);
      });
      child.on("close", (code) => {
        clearTimeout(timer);
        resolve({ code, stdout: Buffer.concat(stdout).toString("utf8"), stderr: Buffer.concat(stderr).toString("utf8"), timedOut });
      });
      child.stdin.on("error", () => {});
      child.stdin.end(input);
    });
  }

  /** Removes a folder this object made. */
  remove() {
    if (this.owned) fs.rmSync(this.folder, { recursive: true, force: true });
  }
}
