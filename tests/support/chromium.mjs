// Chromium as the tests and benchmarks run it: Debian's browser, headless, quiet.
import { createHash, X509Certificate } from "node:crypto";
import fs from "node:fs";

export const CHROMIUM = "/usr/bin/chromium";
export const HEADLESS_ARGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];

// The flag that makes Chromium trust exactly the key of this certificate. Trusting the key
// keeps TLS quiet; ignoreHTTPSErrors alone makes Chromium abort each handshake once first.
export function trustKeyOf(certFile) {
  const spki = new X509Certificate(fs.readFileSync(certFile)).publicKey.export({ type: "spki", format: "der" });
  return `--ignore-certificate-errors-spki-list=${createHash("sha256").update(spki).digest("base64")}`;
}
