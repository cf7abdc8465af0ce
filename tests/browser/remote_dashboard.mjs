// The dashboard opened from another machine, as a person there uses it: the page loads
// from the service's address, asks for the pairing token, shows the active project, and
// a task added through the queue form is saved. Fails (exit 1) on the first missing
// thing, on any console error, on any refusal (403) and on any request to another host.
// Usage: node remote_dashboard.mjs <base-url> <token> <profile-dir> <screenshot-dir>
import fs from "node:fs";
import path from "node:path";
import { launchChromium, nextDownload, openLocalPage } from "./launch.mjs";

const [base, token, profile, shots] = process.argv.slice(2);
const WAIT = { timeout: 30000 };

function fail(message) {
  throw new Error(message);
}

async function main() {
  const browser = await launchChromium(profile);
  const problems = [];
  const answers = [];  // "<status> <method> <path> origin=<Origin sent>"
  try {
    const page = await openLocalPage(browser, base, problems, "request left for another host");
    const origin = new URL(base).origin;
    page.on("console", (msg) => {
      // A 401 before the token is typed in is the expected way to ask for it.
      if (msg.type() === "error" && !msg.text().includes("401")) problems.push(`console error: ${msg.text()}`);
    });
    page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
    page.on("response", (res) => {
      const req = res.request();
      const line = `${res.status()} ${req.method()} ${new URL(req.url()).pathname} origin=${req.headers().origin ?? "-"}`;
      answers.push(line);
      if (res.status() === 403 || res.status() >= 500) problems.push(`refused: ${line}`);
    });
    const viewText = () => page.$eval("#view", (el) => el.innerText);
    const expectText = async (what, needle) => {
      await page.waitForFunction((n) => document.querySelector("#view")?.innerText.includes(n), WAIT, needle)
        .catch(async () => fail(`${what}: "${needle}" not shown; page says:\n${await viewText()}`));
    };

    await page.goto(`${base}/`, { waitUntil: "load" });
    // The page's first API call is refused for want of the token, and the page asks for it.
    await page.waitForSelector("#ask-dialog[open]", WAIT)
      .catch(async () => fail(`no token prompt; answers so far:\n${answers.join("\n")}\npage:\n${await page.content()}`));
    const title = await page.$eval("#ask-title", (el) => el.textContent);
    if (title !== "Pairing token needed") fail(`the prompt is "${title}"`);
    await page.type("#ask-input", token);
    await page.click("#ask-ok");

    await page.waitForSelector('#view[data-view="overview"][data-ready="yes"]', WAIT)
      .catch(async () => fail(`the overview never rendered; answers:\n${answers.join("\n")}`));
    await expectText("overview", "Remote pairing test");
    const cards = await page.$$eval(".card", (els) => els.map((e) => e.innerText.replace(/\s+/g, " ").trim()));
    // Compared without white space: how innerText breaks a card's lines is the layout's affair.
    if (!cards.map((c) => c.replace(/\s+/g, "")).includes("1queuedtasks")) fail(`overview cards ${JSON.stringify(cards)} lack "1 queued tasks"`);
    await page.screenshot({ path: path.join(shots, "remote-overview.png"), fullPage: true });

    // A write from the page: a POST, which a browser always sends with its Origin.
    await page.goto(`${base}/#/queue`, { waitUntil: "load" });
    await page.waitForSelector('#view[data-view="queue"][data-ready="yes"]', WAIT);
    await expectText("queue", "Seeded from the other machine");
    await page.type("input[name=topic]", "Added in the remote browser");
    await page.click("form.panel button.primary[type=submit]");
    await expectText("queue after adding", "Added in the remote browser");
    await page.screenshot({ path: path.join(shots, "remote-queue.png"), fullPage: true });

    const added = answers.find((a) => a.startsWith("201 POST /api/queue "));
    if (!added) fail(`no 201 for the task added in the page; answers:\n${answers.join("\n")}`);
    if (!added.endsWith(`origin=${origin}`)) fail(`the write did not carry the page's own Origin: ${added}`);

    // Export and import carry the token as well: the export is fetched with it (a plain
    // link could not send it) and the import's upload sends it.
    await page.goto(`${base}/#/projects`, { waitUntil: "load" });
    await page.waitForSelector('#view[data-view="projects"][data-ready="yes"] #project-table tr[data-id]', WAIT);
    const downloads = path.join(profile, "downloads");
    fs.mkdirSync(downloads, { recursive: true });
    const saved = await nextDownload(page, downloads);
    await page.click("#project-table tr[data-id] button.export");
    const exported = path.join(downloads, await saved.finished);
    if (!fs.readFileSync(exported, "utf8").includes("Added in the remote browser"))
      fail(`the export saved in the remote browser lacks the task added there`);
    await (await page.$("#import-form input[type=file]")).uploadFile(exported);
    await page.$eval("#import-form input[name=name]", (el) => (el.value = "Remote copy"));
    await page.click("#import-go");
    await page.waitForSelector("#import-counts", WAIT).catch(async () => fail(`no import counts; page says:\n${await viewText()}`));
    const counts = await page.$eval("#import-counts", (el) => el.innerText);
    if (!counts.includes("Imported into Remote copy: 0 nodes") || !counts.includes("2 tasks")) fail(`the remote import shows: ${counts}`);
    await page.screenshot({ path: path.join(shots, "remote-projects.png"), fullPage: true });
  } finally {
    await browser.close();
  }
  if (problems.length) fail(`${problems.join("\n")}\nanswers:\n${answers.join("\n")}`);
  console.log(`remote dashboard passed: ${answers.filter((a) => a.includes("/api/")).length} API answers`);
}

main().catch((err) => {
  console.error(err.message ?? err);
  process.exit(1);
});
