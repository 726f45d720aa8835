import fs from "node:fs";
import path from "node:path";

const quoted = (text) => "'" + text.replaceAll("'", "'\\''") + "'";

// The desktop's link tools, as Chromium calls them on Linux: xdg-settings to learn which
// program handles a scheme, xdg-open to hand it the link. Each call is written down (its
// arguments, tab-separated, one line per call) and nothing is started.
export function desktopStandIns(folder) {
  const bin = path.join(folder, "desktop-bin");
  const calls = path.join(folder, "desktop-calls.txt");
  fs.mkdirSync(bin, { recursive: true });
  const record = (name) => `printf '%s' ${quoted(name)} >> ${quoted(calls)}; ` +
    `for a in "$@"; do printf '\\t%s' "$a" >> ${quoted(calls)}; done; printf '\\n' >> ${quoted(calls)}\n`;
  const scripts = {
    "xdg-open": record("xdg-open"),
    // As registered: the bridge's desktop entry handles corvane:.
    "xdg-settings": record("xdg-settings") + `[ "$1" = get ] && echo oxae-bridge.desktop\nexit 0\n`,
    "xdg-mime": record("xdg-mime") + `[ "$1" = query ] && echo oxae-bridge.desktop\nexit 0\n`,
  };
  for (const [name, body] of Object.entries(scripts)) {
    fs.writeFileSync(path.join(bin, name), "#!/bin/sh\n" + body, { mode: 0o755 });
  }
  const read = () => (fs.existsSync(calls) ? fs.readFileSync(calls, "utf8") : "")
    .split("\n").filter(Boolean).map((line) => line.split("\t"));
  return {
    bin,
    calls: read,
    // The links handed to xdg-open so far.
    opened: () => read().filter(([name]) => name === "xdg-open").map((call) => call.slice(1)),
    path: `${bin}:${process.env.PATH || "/usr/bin:/bin"}`,
  };
}

