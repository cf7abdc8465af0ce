// Debian's chromium, headless, as both browser tests start it: a fresh profile, and none of
// the background connections that a closed network refuses.
import puppeteer from "puppeteer-core";

export function launchChromium(profile) {
  return puppeteer.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      `--user-data-dir=${profile}`],
  });
}
