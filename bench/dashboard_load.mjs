// Measures how long the dashboard's overview and knowledge views take to show their data
// against a running service (e.g. one started in a root made by ekke_make_graph), in
// headless chromium, next to the time of the bare API calls those views make.
// Usage: node bench/dashboard_load.mjs <dir-with-node_modules/puppeteer-core> [base-url] [runs]
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";

const [modules, base = "http://localhost:47821", runsText = "5"] = process.argv.slice(2);
const runs = Number(runsText);
const require = createRequire(path.join(path.resolve(modules), "package.json"));
const { default: puppeteer } = await import(pathToFileURL(require.resolve("puppeteer-core")));

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function apiTime(route) {
  const times = [];
  for (let i = 0; i < runs; i++) {
    const t = performance.now();
    const res = await fetch(`${base}/api${route}`);
    await res.arrayBuffer();
    times.push(performance.now() - t);
  }
  return median(times);
}

const profile = fs.mkdtempSync(path.join(os.tmpdir(), "ekke-bench-profile-"));
const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", `--user-data-dir=${profile}`],
});
try {
  const page = await browser.newPage();
  for (const [hash, view, routes] of [
    ["#/", "overview", ["/dashboard/overview"]],
    ["#/knowledge", "knowledge", ["/dashboard/nodes?offset=0&limit=50"]],
  ]) {
    const times = [];
    for (let i = 0; i < runs; i++) {
      await page.goto("about:blank");
      const t = performance.now();
      await page.goto(`${base}/${hash}`, { waitUntil: "domcontentloaded" });
      await page.waitForSelector(`#view[data-view="${view}"][data-ready="yes"]`, { timeout: 120000 });
      times.push(performance.now() - t);
    }
    const floor = [];
    for (const r of routes) floor.push(`${r} ${(await apiTime(r)).toFixed(1)} ms`);
    console.log(`${view}: page shows its data in ${median(times).toFixed(1)} ms (median of ${runs}); API alone: ${floor.join(", ")}`);
  }
} finally {
  await browser.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
