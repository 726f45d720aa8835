// The node side of the fake adb: what FakeAdbPhone writes is what the fake reads, and what
// the fake records comes back through it.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { once } from "node:events";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { afterEach, beforeEach, test } from "node:test";
import { FakeAdbPhone, TINY_PNG, fakeAdbProgram } from "../../support/fake-adb.mjs";

const ADDRESS = "192.168.1.65:45173";
let phone;
beforeEach(() => { phone = new FakeAdbPhone(); });
afterEach(() => phone.remove());

test("the program exists and the environment points a program under test at this phone", () => {
  assert.ok(fs.statSync(fakeAdbProgram()).isFile());
  assert.deepEqual(phone.env, { FAKE_ADB_STATE: phone.folder, PHONE_ADB: fakeAdbProgram() });
});

test("pairing by standard input, then the advertised phone connects by itself", async () => {
  phone.pairing("192.168.1.65:37001", "482913", "adb-R58M123ABCD-AbCdEf")
    .mdns("adb-R58M123ABCD-AbCdEf", "_adb-tls-connect._tcp", ADDRESS)
    .endpoint(ADDRESS, "paired");
  const paired = await phone.run(["pair", "192.168.1.65:37001"], { input: "482913\n" });
  assert.equal(paired.code, 0);
  assert.equal(paired.stdout, "Enter pairing code: Successfully paired to 192.168.1.65:37001 [guid=adb-R58M123ABCD-AbCdEf]\n");
  assert.equal(paired.stderr, "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n");
  assert.deepEqual(phone.paired(), ["192.168.1.65:37001"]);
  assert.deepEqual(phone.connected(), ["adb-R58M123ABCD-AbCdEf._adb-tls-connect._tcp"]);
  const [call] = phone.calls();
  assert.deepEqual(call.args, ["pair", "192.168.1.65:37001"]);
  assert.equal(call.stdin, "482913\n");
});

test("apps, icons, battery and shell answers written here are what the phone answers", async () => {
  phone.connectNow(ADDRESS);
  phone.app("Chrome", "com.android.chrome", { versionName: "126.0" }).icon("com.android.chrome", TINY_PNG)
    .iconError("com.android.settings", "no drawable").battery(41, 100, 2)
    .shell("getprop ro.serialno", { stdout: "R58M123ABCD\n" });
  const jar = path.join(phone.folder, "icons.jar");
  fs.writeFileSync(jar, "PK stand-in");
  assert.equal((await phone.run(["-s", ADDRESS, "push", jar, "/data/local/tmp/phone-icons-v4.jar"])).code, 0);
  assert.deepEqual(phone.pushes().map(({ serial, remote, size, sha256 }) => ({ serial, remote, size, sha256 })), [{
    serial: ADDRESS, remote: "/data/local/tmp/phone-icons-v4.jar", size: 11,
    sha256: createHash("sha256").update("PK stand-in").digest("hex"),
  }]);

  const icons = await phone.run(["-s", ADDRESS, "shell",
    "CLASSPATH=/data/local/tmp/phone-icons-v4.jar app_process / PhoneIcons com.android.chrome com.android.settings"]);
  assert.equal(icons.stdout, `PHONE_ICON\tcom.android.chrome\t${TINY_PNG.toString("base64")}\n`
    + "PHONE_ICON_ERROR\tcom.android.settings\tno drawable\n");
  const battery = await phone.run(["-s", ADDRESS, "shell", "dumpsys", "battery"]);
  assert.match(battery.stdout, /\n {2}status: 2\n[^]*\n {2}level: 41\n {2}scale: 100\n/);
  assert.equal((await phone.run(["-s", ADDRESS, "shell", "getprop", "ro.serialno"])).stdout, "R58M123ABCD\n");
  const dump = await phone.run(["-s", ADDRESS, "shell", "dumpsys", "package", "com.android.chrome"]);
  assert.match(dump.stdout, /\n {4}versionName=126\.0\n/);
});

test("a hanging call is killed at the time limit; installs are recorded", async () => {
  phone.connectNow(ADDRESS);
  phone.fault({ match: "shell dumpsys battery", hang: true });
  phone.phone.install = { result: "Failure [INSTALL_FAILED_VERSION_DOWNGRADE]" };
  phone.save();
  const hung = await phone.run(["-s", ADDRESS, "shell", "dumpsys", "battery"], { timeoutMs: 300 });
  assert.equal(hung.timedOut, true);
  assert.equal(hung.code, null);

  const apk = path.join(phone.folder, "Oxae.apk");
  fs.writeFileSync(apk, "PK apk");
  const install = await phone.run(["-s", ADDRESS, "install", "-r", apk]);
  assert.equal(install.code, 1);
  assert.equal(install.stdout, "Performing Streamed Install\n");
  assert.equal(install.stderr, `adb: failed to install ${apk}: Failure [INSTALL_FAILED_VERSION_DOWNGRADE]\n`);
  const [record] = phone.installs();
  assert.equal(record.result, "Failure [INSTALL_FAILED_VERSION_DOWNGRADE]");
  assert.deepEqual(record.options, ["-r"]);
});

test("the phone's shell reads quotes, and the commands show the words it made", async () => {
  phone.connectNow(ADDRESS);
  const secret = `it's "$HOME"; reboot`;
  const quoted = `'${secret.replaceAll("'", "'\\''")}'`;
  const started = await phone.run(["-s", ADDRESS, "shell", `echo 'a b'; am start -n app.ombrix.desktopmirror/.FileShareActivity --es file_secret ${quoted}`]);
  assert.equal(started.stdout, "a b\nStarting: Intent { cmp=app.ombrix.desktopmirror/.FileShareActivity (has extras) }\n");
  assert.deepEqual(phone.commands().map((command) => command.words), [
    ["echo", "a b"],
    ["am", "start", "-n", "app.ombrix.desktopmirror/.FileShareActivity", "--es", "file_secret", secret],
  ]);
});

/** What arrives on a stream until it has length bytes (or ends), leaving the stream open. */
function receive(stream, length) {
  return new Promise((resolve) => {
    const chunks = [];
    let size = 0;
    const done = () => {
      stream.off("data", onData);
      stream.off("end", done);
      stream.pause();
      resolve(Buffer.concat(chunks).toString("utf8"));
    };
    const onData = (chunk) => {
      chunks.push(chunk);
      size += chunk.length;
      if (size >= length) done();
    };
    stream.on("data", onData);
    stream.once("end", done);
  });
}

/** The first line a stream gives. */
async function firstLine(stream) {
  let text = "";
  for await (const chunk of stream) {
    text += chunk;
    if (text.includes("\n")) break;
  }
  return text.slice(0, text.indexOf("\n"));
}

/** A connection to the forwarded port; rejects when the port refuses. */
async function dial(port) {
  const socket = net.connect(port, "127.0.0.1");
  await once(socket, "connect");
  return socket;
}

test("forward listens at once, closes until the phone side listens, then relays", async (t) => {
  phone.connectNow(ADDRESS);
  const forward = await phone.run(["-s", ADDRESS, "forward", "tcp:0", "localabstract:scrcpy_0000abcd"]);
  assert.equal(forward.code, 0, forward.stderr);
  const port = Number(forward.stdout);

  const early = await dial(port);
  early.resume();
  await once(early, "close");

  const phoneSide = await phone.listen(ADDRESS, "localabstract:scrcpy_0000abcd");
  t.after(() => phoneSide.close());
  const accepted = once(phoneSide, "connection");
  const pc = await dial(port);
  t.after(() => pc.destroy());
  const [relayed] = await accepted;
  t.after(() => relayed.destroy());
  relayed.write("\0device");
  assert.equal(await receive(pc, 7), "\0device");
  pc.write("touch");
  assert.equal(await receive(relayed, 5), "touch");

  assert.notEqual(phone.forwardServer(), 0);
  const killed = await phone.run(["kill-server"]);
  assert.equal(killed.code, 0, killed.stderr);
  assert.equal(phone.forwardServer(), 0);
  await assert.rejects(dial(port), { code: "ECONNREFUSED" });
});

test("the forward server ends with the test process that owns the folder", async (t) => {
  phone.connectNow(ADDRESS);
  const phoneSide = await phone.listen(ADDRESS, "localabstract:x");
  t.after(() => phoneSide.close());
  // Another test process takes the folder over, starts the forward and is killed.
  const module = new URL("../../support/fake-adb.mjs", import.meta.url).href;
  const child = spawn(process.execPath, ["--input-type=module", "-e", `
    const { FakeAdbPhone } = await import(${JSON.stringify(module)});
    const phone = new FakeAdbPhone(${JSON.stringify(phone.folder)});
    const forward = await phone.run(["-s", ${JSON.stringify(ADDRESS)}, "forward", "tcp:0", "localabstract:x"]);
    process.stdout.write(forward.stdout);
    process.stdin.resume();
  `], { stdio: ["pipe", "pipe", "inherit"] });
  t.after(() => child.kill("SIGKILL"));
  const port = Number(await firstLine(child.stdout));
  assert.ok(port > 0);
  const accepted = once(phoneSide, "connection");
  const pc = await dial(port);
  t.after(() => pc.destroy());
  const [relayed] = await accepted;
  t.after(() => relayed.destroy());
  pc.write("ok");
  assert.equal(await receive(relayed, 2), "ok");

  child.kill("SIGKILL");
  pc.resume();
  await once(pc, "close");
  await assert.rejects(dial(port), { code: "ECONNREFUSED" });
});
