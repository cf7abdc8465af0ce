// Debian's chromium, headless, as both browser tests start it: a fresh profile, and none of
// the background connections that a closed network refuses.
import fs from "node:fs";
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

// A 1280 × 900 page that may reach only `base`'s origin (and data: URLs); any other request
// is aborted and reported in `problems` as "<label>: <url>".
export async function openLocalPage(browser, base, problems, label) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 900 });
  await page.setRequestInterception(true);
  const origin = new URL(base).origin;
  page.on("request", (req) => {
    const url = req.url();
    if (url.startsWith(`${origin}/`) || url.startsWith("data:")) return req.continue();
    problems.push(`${label}: ${url}`);
    req.abort();
  });
  return page;
}

// Lets the browser save downloads into `dir`; answers {finished}, a promise of the name of the
// next download once it has been saved whole.
export async function nextDownload(page, dir) {
  fs.mkdirSync(dir, { recursive: true });
  const cdp = await page.browser().target().createCDPSession();
  await cdp.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: dir, eventsEnabled: true });
  let name = null;
  const done = new Promise((resolve, reject) => {
    cdp.on("Browser.downloadWillBegin", (ev) => (name = ev.suggestedFilename));
    cdp.on("Browser.downloadProgress", (ev) => {
      if (ev.state === "completed") resolve(name);
      else if (ev.state === "canceled") reject(new Error(`the download of ${name} was cancelled`));
    });
  });
  const finished = done.finally(() => cdp.detach().catch(() => {}));
  finished.catch(() => {});  // reported to whoever awaits it, not as an unhandled rejection
  return { finished };
}
