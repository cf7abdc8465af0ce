// Opens every dashboard view in headless chromium against a freshly seeded service and
// checks what a person would look for. Fails (exit 1) on the first missing thing, on any
// console error, on any request to another host and on a stored key reaching the page.
// Usage: node dashboard.mjs <base-url> <work-dir> <profile-dir> <screenshot-dir>
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { launchChromium, nextDownload, openLocalPage } from "./launch.mjs";

const [base, work, profile, shots] = process.argv.slice(2);
const SECRET = "gsk-browser-test-secret-4f1c9a";
const WAIT = { timeout: 30000 };

function fail(message) {
  throw new Error(message);
}

async function call(method, route, body) {
  const res = await fetch(`${base}/api${route}`, {
    method,
    headers: body === undefined ? {} : { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) fail(`${method} ${route}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

// One MCP tool call over streamable HTTP, as an agent makes it.
async function mcpCall(tool, args) {
  const headers = { "Content-Type": "application/json", Accept: "application/json, text/event-stream" };
  const post = async (message, session) => {
    const res = await fetch(`${base}/mcp`, {
      method: "POST",
      headers: session ? { ...headers, "Mcp-Session-Id": session } : headers,
      body: JSON.stringify(message),
    });
    if (!res.ok && res.status !== 202) fail(`MCP ${message.method}: ${res.status} ${await res.text()}`);
    return { session: res.headers.get("mcp-session-id"), text: await res.text() };
  };
  const init = await post({ jsonrpc: "2.0", id: 1, method: "initialize",
    params: { protocolVersion: "2025-03-26", capabilities: {}, clientInfo: { name: "browser-test", version: "1" } } });
  await post({ jsonrpc: "2.0", method: "notifications/initialized" }, init.session);
  const out = await post({ jsonrpc: "2.0", id: 2, method: "tools/call", params: { name: tool, arguments: args } }, init.session);
  if (!out.text.includes("result")) fail(`MCP ${tool} gave no result: ${out.text}`);
}

async function seed() {
  const project = await call("POST", "/projects", { name: "Browser test" });
  await call("POST", `/projects/${project.id}/switch`);
  const kept = path.join(work, "kept.txt");
  const edited = path.join(work, "edited.txt");
  const removed = path.join(work, "removed.txt");
  for (const f of [kept, edited, removed]) fs.writeFileSync(f, "line one\nline two\nline three\n");
  await call("POST", "/vector-db/add-node", { context: "Queue tasks are persisted in queue.json after every change.", topics: ["queue"], files: [`${kept}:1-2`] });
  await call("POST", "/vector-db/add-node", { context: "The graph file starts with the magic bytes of its layout.", topics: ["storage"], files: [`${edited}:2`] });
  await call("POST", "/vector-db/add-node", { context: "Pairing tokens protect calls from other machines.", topics: ["security"], files: [removed] });
  fs.writeFileSync(edited, "line one\nline two was edited\nline three\n");
  fs.rmSync(removed);
  await call("POST", "/queue", { topic: "Research the chunk overlap", description: "is 64 right?" });
  await call("POST", "/queue", { topic: "Check stale references" });
  await call("POST", "/service/chat-config", { groq_api_key: SECRET });
  await mcpCall("locate", { query: "queue tasks persisted" });
  return project;
}

// #/projects: export downloads the project, the file imports as a new project (and a broken
// one is refused by line), an import into the project asks first and skips what is there,
// backups are listed, taken and restored after a confirmation, and the trash gives a deleted
// project back.
async function projectsView(page, project, { open, text, expectText, shot, setRefusal }) {
  const restores = [];  // every restore request the page sent
  page.on("request", (req) => {
    if (req.method() === "POST" && /\/api\/projects\/[^/]+\/backups\/[^/]+\/restore$/.test(new URL(req.url()).pathname)) restores.push(req.url());
  });
  const nodeCount = async () => (await call("GET", "/vector-db/get-nodes")).length;
  const message = () => page.$eval("#message", (el) => el.innerText);
  const expectMessage = async (what, needle) => {
    await page.waitForFunction((n) => { const m = document.getElementById("message"); return !m.hidden && m.innerText.includes(n); }, WAIT, needle)
      .catch(async () => fail(`${what}: the message bar lacks "${needle}": ${await message()}`));
  };
  const confirmDialog = async (what, needle, answer) => {
    await page.waitForSelector("#ask-dialog[open]", WAIT).catch(() => fail(`${what}: no confirmation was asked`));
    const asked = await page.$eval("#ask-text", (el) => el.textContent);
    if (!asked.includes(needle)) fail(`${what}: the confirmation says "${asked}", not "${needle}"`);
    await page.click(answer === "ok" ? "#ask-ok" : '#ask-dialog button[value="cancel"]');
    await page.waitForSelector("#ask-dialog:not([open])", WAIT);
  };
  await open("#/projects", "projects");
  // Drawn anew from the service (a second visit to the same address would keep the page).
  const reload = async () => {
    await page.reload({ waitUntil: "load" });
    await page.waitForSelector('#view[data-view="projects"][data-ready="yes"]', WAIT);
  };
  const row = `#project-table tr[data-id="${project.id}"]`;
  await page.waitForSelector(row, WAIT);

  // Export: the answer is the project's file, saved by the browser under the answer's name.
  const downloads = path.join(work, "downloads");
  fs.mkdirSync(downloads, { recursive: true });
  const saved = await nextDownload(page, downloads);
  const answered = page.waitForResponse((res) => new URL(res.url()).pathname === `/api/projects/${project.id}/export`, WAIT);
  await page.click(`${row} button.export`);
  const answer = await answered;
  const disposition = answer.headers()["content-disposition"] ?? "";
  if (answer.status() !== 200 || !/^attachment;.*filename=".+-\d{4}-\d{2}-\d{2}\.ekke\.jsonl"/.test(disposition))
    fail(`export answered ${answer.status()} with Content-Disposition "${disposition}"`);
  const fileName = await saved.finished;
  const exported = path.join(downloads, fileName);
  const readLines = (file) => fs.readFileSync(file, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
  const lines = readLines(exported);
  const nodeLines = lines.filter((l) => l.type === "node");
  if (lines[0].format !== "ekke-export" || lines[0].project?.name !== "Browser test" || nodeLines.length !== 3 ||
      !nodeLines.some((l) => l.text === "Queue tasks are persisted in queue.json after every change.") || !nodeLines.every((l) => l.vector))
    fail(`the downloaded ${fileName} is not the project's export:\n${lines.slice(0, 3).map((l) => JSON.stringify(l)).join("\n")}`);
  await expectText("export status", `as ${fileName}`);
  // Without embeddings: the same notes, without their vectors.
  await page.click("#export-no-vectors");
  const savedBare = await nextDownload(page, path.join(downloads, "bare"));
  const answeredBare = page.waitForResponse((res) => new URL(res.url()).pathname === `/api/projects/${project.id}/export`, WAIT);
  await page.click(`${row} button.export`);
  const bareAnswer = await answeredBare;
  if (bareAnswer.status() !== 200 || new URL(bareAnswer.url()).search !== "?vectors=false")
    fail(`the export without embeddings asked for ${bareAnswer.url()} and got ${bareAnswer.status()}`);
  const bare = path.join(downloads, "bare", await savedBare.finished);
  const bareNodes = readLines(bare).filter((l) => l.type === "node");
  if (JSON.stringify(bareNodes.map((l) => l.text)) !== JSON.stringify(nodeLines.map((l) => l.text)) || bareNodes.some((l) => "vector" in l))
    fail(`the export without embeddings is not the same notes without vectors: ${JSON.stringify(bareNodes)}`);
  await page.click("#export-no-vectors");

  // Import of that file as a new project: the name comes from the file, the counts are shown.
  const fileInput = await page.$("#import-form input[type=file]");
  await fileInput.uploadFile(exported);
  const suggested = await page.$eval("#import-form input[name=name]", (el) => el.value);
  if (!suggested || /\d{4}-\d{2}-\d{2}|\.ekke|\.jsonl/.test(suggested)) fail(`the name suggested for ${fileName} is "${suggested}"`);
  await page.$eval("#import-form input[name=name]", (el) => (el.value = ""));
  await page.type("#import-form input[name=name]", "Imported copy");
  await page.click("#import-go");
  await page.waitForSelector("#import-counts", WAIT).catch(async () => fail(`no import counts; page says:\n${await text()}`));
  const counts = await page.$eval("#import-counts", (el) => el.innerText);
  if (!counts.includes("Imported into Imported copy: 3 nodes") || !counts.includes("3 tasks; skipped 0 nodes"))
    fail(`the import of ${fileName} shows: ${counts}`);
  const copy = (await call("GET", "/projects")).find((p) => p.name === "Imported copy");
  if (!copy) fail("the imported project is not listed by the service");
  await page.waitForSelector(`#project-table tr[data-id="${copy.id}"]`, WAIT);
  await shot("projects-imported");

  // The same file gzipped is sent as such and imports the same.
  const gzipped = path.join(work, "copy.ekke.jsonl.gz");
  fs.writeFileSync(gzipped, zlib.gzipSync(fs.readFileSync(exported)));
  await fileInput.uploadFile(gzipped);
  await page.$eval("#import-form input[name=name]", (el) => (el.value = "Gzipped copy"));
  await page.click("#import-go");
  await page.waitForFunction(() => document.querySelector("#import-counts")?.innerText.includes("Imported into Gzipped copy"), WAIT)
    .catch(async () => fail(`no counts for the gzipped file; page says:\n${await text()}`));
  const gzCounts = await page.$eval("#import-counts", (el) => el.innerText);
  if (!gzCounts.includes("Imported into Gzipped copy: 3 nodes") || !gzCounts.includes("3 tasks")) fail(`the gzipped import shows: ${gzCounts}`);

  // A file broken at its second line is refused by line, and no project is made of it.
  const broken = path.join(work, "broken.ekke.jsonl");
  fs.writeFileSync(broken, `${JSON.stringify(lines[0])}\n{"not a node\n`);
  await fileInput.uploadFile(broken);
  await page.$eval("#import-form input[name=name]", (el) => (el.value = "Broken import"));
  setRefusal("status of 400");
  await page.click("#import-go");
  await page.waitForSelector("#import-error", WAIT).catch(async () => fail(`a broken file was not refused; page says:\n${await text()}`));
  setRefusal(null);
  const refusal = await page.$eval("#import-error", (el) => el.innerText);
  if (!refusal.includes("nothing was changed") || !refusal.includes("line 2")) fail(`the refusal of a broken file says: ${refusal}`);
  if ((await call("GET", "/projects")).some((p) => p.name === "Broken import")) fail("a refused import left a project behind");

  // Into the active project, skipping duplicates: asked first, and every note is already there.
  await fileInput.uploadFile(exported);
  await page.click('#import-form input[name=target][value="into"]');
  await page.click("#import-form input[name=skip_duplicates]");
  await page.click("#import-go");
  const size = fs.statSync(exported).size;
  await confirmDialog("import into the project", "into Browser test? A backup is taken first.", "ok");
  await page.waitForSelector("#import-counts", WAIT).catch(async () => fail(`no counts for the import into the project; page says:\n${await text()}`));
  const into = await page.$eval("#import-counts", (el) => el.innerText);
  if (!into.includes("Imported into Browser test: 0 nodes") || !into.includes("skipped 3 nodes")) fail(`the import of ${size} bytes into the project shows: ${into}`);
  if ((await nodeCount()) !== 3) fail("an import of nothing but duplicates changed the project's notes");

  // Backups: the import's own, one taken now, and a restore that asks first.
  await reload();
  await page.waitForSelector('#backup-list tr[data-name]', WAIT).catch(async () => fail(`no backup listed after an import into the project; page says:\n${await text()}`));
  const reasons = () => page.$$eval("#backup-list tr[data-name]", (rows) => rows.map((r) => r.children[1].innerText));
  if (!(await reasons()).includes("before an import")) fail(`the backups list ${JSON.stringify(await reasons())} lacks the import's backup`);
  await page.click("#backup-now");
  await page.waitForFunction(() => [...document.querySelectorAll("#backup-list tr[data-name]")].some((r) => r.children[1].innerText === "taken by hand"), WAIT)
    .catch(async () => fail(`Back up now listed no manual backup; page says:\n${await text()}`));
  const manual = await page.$$eval("#backup-list tr[data-name]", (rows) => rows.find((r) => r.children[1].innerText === "taken by hand").dataset.name);
  const noteAdded = await call("POST", "/vector-db/add-node", { context: "A note added after the backup." });
  if ((await nodeCount()) !== 4) fail("the note added after the backup is not stored");
  const restoreButton = `#backup-list tr[data-name="${manual}"] button.restore`;
  await page.click(restoreButton);
  await confirmDialog("restore, cancelled", "A backup of the current state is taken first", "cancel");
  await page.click(restoreButton);
  await confirmDialog("restore", "A backup of the current state is taken first", "ok");
  await expectMessage("restore", "Restored Browser test to its state of");
  if (restores.length !== 1) fail(`a cancelled restore was sent: ${restores.length} restore requests`);
  const after = (await call("GET", "/vector-db/get-nodes")).map((n) => n.id);
  if (after.length !== 3 || after.includes(noteAdded.ids[0])) fail(`the restore left the notes ${after}`);
  await page.waitForFunction(() => [...document.querySelectorAll("#backup-list tr[data-name]")].some((r) => r.children[1].innerText === "before a restore"), WAIT)
    .catch(async () => fail(`no backup of the state before the restore is listed; page says:\n${await text()}`));
  await shot("projects-backups");

  // Trash: a deleted project is listed (its name as text, never as markup) and comes back.
  const markup = '<img src="x">Trashed';
  const doomed = await call("POST", "/projects", { name: markup });
  await call("DELETE", `/projects/${doomed.id}`);
  if ((await call("GET", "/projects")).some((p) => p.id === doomed.id)) fail("a deleted project is still listed");
  await reload();
  await page.waitForFunction((n) => [...document.querySelectorAll("#trash-list tr[data-name]")].some((r) => r.innerText.includes(n)), WAIT, markup)
    .catch(async () => fail(`the deleted project is not in the trash list; page says:\n${await text()}`));
  if (await page.$("#view img")) fail("a project's name was rendered as markup");
  await shot("projects-trash");
  const entry = await page.$$eval("#trash-list tr[data-name]", (rows, n) => rows.find((r) => r.innerText.includes(n)).dataset.name, markup);
  await page.click(`#trash-list tr[data-name="${entry}"] button.restore`);
  await expectMessage("trash restore", `Restored ${markup}`);
  await page.waitForSelector(`#project-table tr[data-id="${doomed.id}"]`, WAIT)
    .catch(async () => fail(`the restored project is not listed; page says:\n${await text()}`));
  // The two lists are drawn again one after the other: waited for, not raced.
  await page.waitForFunction((e) => !document.querySelector(`#trash-list tr[data-name="${e}"]`), WAIT, entry)
    .catch(() => fail("the restored project is still in the trash list"));
  if (!(await call("GET", "/projects")).some((p) => p.id === doomed.id && p.name === markup)) fail("the service does not list the restored project");
  return { bare };
}

// Many MCP calls in few requests (JSON-RPC batches in one session), as a busy agent leaves them.
async function fillCallLog(total) {
  const headers = { "Content-Type": "application/json", Accept: "application/json, text/event-stream" };
  const init = await fetch(`${base}/mcp`, { method: "POST", headers, body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "initialize",
    params: { protocolVersion: "2025-03-26", capabilities: {}, clientInfo: { name: "browser-test", version: "1" } } }) });
  const session = init.headers.get("mcp-session-id");
  await init.text();
  const withSession = { ...headers, "Mcp-Session-Id": session };
  await (await fetch(`${base}/mcp`, { method: "POST", headers: withSession, body: JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }) })).text();
  const have = (await call("GET", "/dashboard/activity?limit=1")).matching;
  const BATCH = 500;
  for (let done = have, id = 10; done < total; ) {
    const n = Math.min(BATCH, total - done);
    const batch = Array.from({ length: n }, () => ({ jsonrpc: "2.0", id: id++, method: "tools/call",
      params: { name: "search_keywords", arguments: { query: `entry ${id}` } } }));
    const res = await fetch(`${base}/mcp`, { method: "POST", headers: withSession, body: JSON.stringify(batch) });
    if (!res.ok) fail(`filling the call log: ${res.status} ${await res.text()}`);
    await res.text();
    done += n;
  }
  const matching = (await call("GET", "/dashboard/activity?limit=1")).matching;
  if (matching < total) fail(`the call log holds ${matching} entries after filling it to ${total}`);
}

// Every view on a 390 × 844 screen: nothing wider than the screen, and the view's main
// action on screen (not cut off at the right). A screenshot of each.
async function phonePass(page, { open, text, shot }) {
  await page.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true });
  const views = [
    ["#/", "overview", ".card a"],
    ["#/knowledge", "knowledge", "#node-list tr[data-id] a.row-link"],
    ["#/stale", "stale", ".review-ref button.primary"],
    ["#/graph", "graph", "svg.graph"],
    ["#/queue", "queue", "#queue-board .task button"],
    ["#/activity", "activity", "#activity-list .log-entry"],
    ["#/chat", "chat", "form button.primary[type=submit]"],
    ["#/projects", "projects", "#project-table tr[data-id] button"],
    ["#/settings", "settings", "#chunk-form button[type=submit]"],
    ["#/connect", "connect", "#show-token"],
  ];
  for (const [hash, name, action] of views) {
    await open(hash, name);
    // Present and laid out (it has a size) before anything is measured.
    await page.waitForFunction((sel) => { const el = document.querySelector(sel); return el && el.getBoundingClientRect().width > 0; }, WAIT, action)
      .catch(async () => fail(`${name} at 390 px: no ${action}; page says:\n${await text()}`));
    const wide = await page.evaluate(() => document.documentElement.scrollWidth);
    if (wide > 390) {
      const culprits = await page.evaluate(() => [...document.querySelectorAll("#view *, header *")].filter((el) => el.getBoundingClientRect().right > 391)
        .slice(0, 5).map((el) => `${el.tagName.toLowerCase()}#${el.id}.${el.className}`));
      fail(`${name} is ${wide} px wide on a 390 px screen (${culprits.join(", ")})`);
    }
    // Measured in one step in the page: a live view may draw its parts anew at any time.
    const box = await page.$eval(action, (el) => { const r = el.getBoundingClientRect(); return { x: r.x, width: r.width, height: r.height }; });
    if (box.width === 0 || box.x < 0 || box.x + box.width > 390) fail(`${name} at 390 px: ${action} is off the screen (${JSON.stringify(box)})`);
    await shot(`${name}-phone`);
  }
  // A note opens in a drawer over the list, which keeps its place.
  await open("#/knowledge", "knowledge");
  await page.evaluate(() => window.scrollTo(0, 200));
  const before = await page.evaluate(() => window.scrollY);
  await page.$eval("#node-list tr[data-id] a.row-link", (el) => el.click());
  await page.waitForSelector("#node-detail", WAIT);
  const drawer = await page.$eval("#node-detail", (el) => { const r = el.getBoundingClientRect(); return { y: r.y, width: r.width, height: r.height }; });
  if (drawer.width > 390 || drawer.y > 1 || drawer.height < 800) fail(`the note does not open in a drawer at 390 px: ${JSON.stringify(drawer)}`);
  await shot("knowledge-drawer-phone");
  await page.click("#node-detail button.close");
  await page.waitForFunction(() => !document.querySelector("#node-detail"), WAIT);
  const after = await page.evaluate(() => window.scrollY);
  if (after !== before) fail(`closing the drawer moved the list from ${before} to ${after}`);
  // The queue's columns stack.
  await open("#/queue", "queue");
  // Laid out first (the board's columns have a size), then measured.
  await page.waitForFunction(() => { const c = [...document.querySelectorAll("#queue-board .column")]; return c.length === 3 && c.every((e) => e.getBoundingClientRect().width > 0); }, WAIT)
    .catch(() => fail("the queue's columns are never laid out at 390 px"));
  const columns = await page.$$eval("#queue-board .column", (els) => els.map((e) => e.getBoundingClientRect().width));
  if (columns.some((w) => w < 300)) fail(`the queue's columns do not stack at 390 px: widths ${columns}; ${await page.evaluate(() => `${document.body.className} ${location.href} ${getComputedStyle(document.querySelector("#queue-board")).display} ${document.querySelector("#view").dataset.view}`)}`);
}

function location_has(url, part) {
  return new URL(url).hash.includes(part);
}

async function main() {
  const project = await seed();
  const browser = await launchChromium(profile);
  const problems = [];
  try {
    const page = await openLocalPage(browser, base, problems, "request left the machine");
    let refusalExpected = null;  // "status of 409": the browser logs a refused request as a console error
    page.on("console", (msg) => {
      if (msg.type() !== "error") return;
      if (refusalExpected && msg.text().includes(refusalExpected)) return;
      problems.push(`console error: ${msg.text()}`);
    });
    page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
    page.on("response", async (res) => {
      try {
        if ((await res.text()).includes(SECRET)) problems.push(`stored key sent back by ${res.url()}`);
      } catch {
        // streamed or redirected answers have no readable body here
      }
    });

    // Each open loads the page anew (a query string that changes every time), so a view
    // never keeps what an earlier visit left in it.
    let opens = 0;
    const pendingReqs = new Set();
    page.on("request", (r) => pendingReqs.add(r));
    page.on("requestfinished", (r) => pendingReqs.delete(r));
    page.on("requestfailed", (r) => pendingReqs.delete(r));
    const open = async (hash, name) => {
      await page.goto(`${base}/?visit=${++opens}${hash}`, { waitUntil: "load" })
        .catch((err) => fail(`opening ${hash} (visit ${opens}): ${err.message}; waiting: ${[...pendingReqs].map((r) => r.url()).join(", ")}`));
      await page.waitForSelector(`#view[data-view="${name}"][data-ready="yes"]`, WAIT);
    };
    const text = () => page.$eval("#view", (el) => el.innerText);
    const expectText = async (what, needle) => {
      await page.waitForFunction((n) => document.querySelector("#view").innerText.includes(n), WAIT, needle)
        .catch(async () => fail(`${what}: "${needle}" not shown; page says:\n${await text()}`));
    };
    const shot = async (name) => {
      if ((await page.content()).includes(SECRET)) problems.push(`stored key shown on ${name}`);
      await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });
    };
    // Answers the confirmation the page asks (its text holding `needle`) with OK or Cancel.
    const confirmAsk = async (what, needle, answer) => {
      await page.waitForSelector("#ask-dialog[open]", WAIT).catch(() => fail(`${what}: no confirmation was asked`));
      const asked = await page.$eval("#ask-dialog", (el) => el.innerText);
      if (!asked.includes(needle)) fail(`${what}: the confirmation says "${asked}", not "${needle}"`);
      await page.click(answer === "ok" ? "#ask-ok" : '#ask-dialog button[value="cancel"]');
      await page.waitForSelector("#ask-dialog:not([open])", WAIT);
    };
    // Found and clicked in one step in the page: a live view may draw its parts anew.
    const clickButton = async (within, label) => {
      const clicked = await page.evaluate((sel, l) => {
        const button = [...document.querySelectorAll(`${sel} button`)].find((b) => b.textContent === l);
        button?.click();
        return Boolean(button);
      }, within, label);
      if (!clicked) fail(`no "${label}" button in ${within}`);
    };

    await open("#/", "overview");
    await expectText("overview", "Browser test");
    if (/^(null|false|undefined)+$/m.test(await text())) fail(`the overview shows a stray value:\n${await text()}`);
    // Cards are compared without white space: how innerText breaks a card's lines depends
    // on whether the page has been laid out yet, which is not what is being tested.
    const bare = (s) => s.replace(/\s+/g, "");
    const cards = await page.$$eval(".card", (els) => els.map((e) => e.innerText.replace(/\s+/g, "")));
    for (const c of ["3 notes", "2 queued tasks", "1 STALE references", "1 MISSING references"])
      if (!cards.includes(bare(c))) fail(`overview cards ${JSON.stringify(cards)} lack "${c}"`);
    await shot("overview");
    // The counts follow changes made elsewhere, without a reload.
    const expectCard = async (what, wanted) => {
      await page.waitForFunction((w) => [...document.querySelectorAll(".card")].some((e) => e.innerText.replace(/\s+/g, "") === w), WAIT, bare(wanted))
        .catch(async () => fail(`${what}: no "${wanted}" card; page says:\n${await text()}`));
    };
    const note = await call("POST", "/vector-db/add-node", { context: "A note added while the overview is open." });
    await expectCard("overview after a note was added", "4 notes");
    await call("POST", "/vector-db/delete-node", { id: note.ids[0] });
    await expectCard("overview after the note was deleted", "3 notes");
    await call("POST", "/queue", { topic: "Counted while the overview is open" });
    await expectCard("overview after a task was added", "3 queued tasks");
    await call("DELETE", `/queue/${(await call("GET", "/queue")).at(-1).id}`);
    await expectCard("overview after the task was deleted", "2 queued tasks");

    await open("#/knowledge", "knowledge");
    await expectText("knowledge", "Queue tasks are persisted");
    await page.type("input[name=query]", "Queue tasks are persisted in queue.json after every change.");
    await page.select("select[name=mode]", "spread_search_context");
    await page.click("#search-go");
    await page.waitForSelector("#preview-text", WAIT);
    const preview = await page.$eval("#preview-text", (el) => el.textContent);
    if (!/^\[\d+\|seed\|/.test(preview)) fail(`preview is not a spread_search_context answer: ${preview}`);
    await shot("knowledge");
    // Newest first: the note with the fresh reference is the oldest of the three.
    const order = await page.$$eval("#node-list tr[data-id]", (rows) => rows.map((r) => Number(r.dataset.id)));
    if (order.join() !== [...order].sort((x, y) => y - x).join()) fail(`the list is not newest first: ${order}`);
    const firstId = await page.$$eval("#node-list tr[data-id]", (rows) => rows.find((r) => r.innerText.includes("Queue tasks are persisted")).dataset.id);
    await open(`#/knowledge?node=${firstId}`, "knowledge");
    await page.waitForSelector("#node-detail .badge.fresh", WAIT);
    // Links name the linked note by its first words, not a bare id.
    const linkText = await page.$eval("#node-detail ul.links a", (el) => el.innerText).catch(() => "");
    if (!/^#\d+ \S+/.test(linkText)) fail(`a link in the note shows "${linkText}", not the linked note's first words`);
    await shot("knowledge-detail");

    // Opening a note keeps the list and the search results where they are.
    await open("#/knowledge", "knowledge");
    await page.type("input[name=query]", "queue tasks");
    await page.click("#search-go");
    await page.waitForSelector("#search-results tr[data-id]", WAIT);
    const hitsBefore = await page.$eval("#search-results", (el) => el.innerText);
    await page.$eval(`#node-list tr[data-id="${firstId}"] a.row-link`, (el) => el.click());
    await page.waitForSelector(`#node-detail`, WAIT);
    if (!location_has(await page.url(), `node=${firstId}`)) fail(`opening a note did not give it its address: ${await page.url()}`);
    if ((await page.$eval("#search-results", (el) => el.innerText)) !== hitsBefore) fail("opening a note cleared the search results");
    if (!(await page.$("#node-list tr[data-id]"))) fail("opening a note cleared the list");

    // The words filter lists the notes holding the words, through the keyword index.
    await open("#/knowledge", "knowledge");
    await page.type("input[name=q]", "MAGIC bytes");
    await page.keyboard.press("Enter");
    const rowsText = () => page.$$eval("#node-list tr[data-id]", (rows) => rows.map((r) => r.innerText));
    await page.waitForFunction(() => {
      const rows = [...document.querySelectorAll("#node-list tr[data-id]")];
      return location.hash.includes("q=") && rows.length === 1 && rows[0].innerText.includes("magic bytes");
    }, WAIT).catch(async () => fail(`words filter "MAGIC bytes" lists ${JSON.stringify(await rowsText())}`));
    await shot("knowledge-words");

    // Delete selected: three new notes are ticked, another client deletes one of them
    // meanwhile; one request removes the other two and the page names the one already gone.
    const extra = [];
    for (const context of ["Scratch note one.", "Scratch note two.", "Scratch note three."])
      extra.push((await call("POST", "/vector-db/add-node", { context })).ids[0]);
    await open("#/knowledge", "knowledge");
    // Coming from #/knowledge?node=…, the list drawn before the new notes may still be up.
    await page.waitForSelector(`#node-list tr[data-id="${extra[2]}"]`, WAIT);
    for (const id of extra) await page.click(`#node-list tr[data-id="${id}"] input[type=checkbox]`);
    await call("POST", "/vector-db/delete-node", { id: extra[1] });
    // The list redraws when the other client's delete is heard; what is ticked stays ticked.
    await page.waitForFunction(() => document.querySelector("#node-list button.danger")?.textContent === "Delete selected (3)", WAIT)
      .catch(() => fail("the ticked notes were not kept"));
    await page.$eval("#node-list button.danger", (el) => el.click());
    // A delete asks first, naming how many.
    await confirmAsk("Delete selected", "Delete 3 nodes?", "ok");
    const deletedNote = `Deleted 2 nodes. Node #${extra[1]} was already gone.`;
    await page.waitForFunction((n) => document.getElementById("message").innerText === n, WAIT, deletedNote)
      .catch(async () => fail(`Delete selected: message is "${await page.$eval("#message", (el) => el.innerText)}", not "${deletedNote}"`));
    await page.waitForSelector('#view[data-ready="yes"] #node-list tr[data-id]', WAIT);
    const listed = await page.$$eval("#node-list tr[data-id]", (rows) => rows.map((r) => Number(r.dataset.id)));
    const stored = (await call("GET", "/vector-db/get-nodes")).map((n) => n.id);
    for (const id of extra)
      if (listed.includes(id) || stored.includes(id)) fail(`node ${id} is still there after Delete selected: listed ${listed}, stored ${stored}`);
    if (stored.length !== 3) fail(`Delete selected touched other notes: ${stored}`);

    await open("#/stale", "stale");
    const card = (state) => `.review-ref[data-state="${state}"]`;
    for (const state of ["STALE", "MISSING"])
      await page.waitForSelector(card(state), WAIT).catch(async () => fail(`no ${state} reference in the review; page says:\n${await text()}`));
    // A STALE reference shows what changed in its lines: the copy kept when it was hashed
    // against the lines as they are now.
    const diff = await page.$eval(`${card("STALE")} pre.diff`, (el) => el.innerText).catch(() => "");
    if (!diff.includes("- line two") || !diff.includes("+ line two was edited"))
      fail(`the STALE reference does not show what changed:\n${diff}`);
    await shot("stale");
    // A delete asks first; cancelled, nothing goes.
    const staleNode = Number(await page.$eval(card("STALE"), (el) => el.dataset.node));
    await clickButton(card("STALE"), "Delete note");
    await confirmAsk("Delete note on the stale page", "", "cancel");
    if (!(await call("GET", "/vector-db/get-nodes")).some((n) => n.id === staleNode)) fail("a cancelled delete deleted the note");
    // A bulk action asks first, with its count; cancelled, nothing changes.
    await page.$eval("#remove-all-missing", (el) => el.click());
    await confirmAsk("Remove all MISSING", "Remove 1 reference to missing files?", "cancel");
    await page.waitForSelector(card("MISSING"), WAIT);
    // Mark reviewed on a MISSING reference: it stays listed and is reported as still missing.
    await clickButton(card("MISSING"), "Mark reviewed");
    await page.waitForSelector("#review-result", WAIT);
    const reviewed = await page.$eval("#review-result", (el) => el.innerText);
    if (!reviewed.includes("still MISSING")) fail(`Mark reviewed on a MISSING reference says: ${reviewed}`);
    await page.waitForSelector(card("MISSING"), WAIT);
    if (await page.$("#no-stale")) fail("the stale page says all is well while a reference is MISSING");
    // Editing the STALE note saves it, re-embeds it and re-hashes its reference: fresh.
    await clickButton(card("STALE"), "Edit note");
    await page.waitForSelector("form.edit-note textarea", WAIT);
    await page.$eval("form.edit-note", (form) => {
      form.querySelector("textarea").value = "The graph file starts with the magic bytes; line two was edited.";
      form.requestSubmit();
    });
    await page.waitForFunction(() => document.querySelector("#review-result")?.innerText.includes("re-hashed"), WAIT)
      .catch(async () => fail(`saving the note gave no result; page says:\n${await text()}`));
    await page.waitForFunction((sel) => !document.querySelector(sel), WAIT, card("STALE"))
      .catch(async () => fail(`the edited note's reference is still STALE; page says:\n${await text()}`));
    const edited = await call("GET", `/dashboard/nodes/${staleNode}`);
    if (edited.refs[0].state !== "fresh" || !edited.context.includes("line two was edited"))
      fail(`after the edit the note is ${JSON.stringify(edited)}`);
    await page.waitForSelector(card("MISSING"), WAIT);
    await shot("stale-reviewed");

    await open("#/graph", "graph");
    await page.waitForSelector("svg.graph circle", WAIT);
    const legend = await page.$eval("#graph-legend", (el) => el.innerText).catch(() => "");
    for (const needle of ["note", "inference", "plan", "chunk chain", "semantic link"])
      if (!legend.includes(needle)) fail(`the graph's legend lacks "${needle}": ${legend}`);
    await expectText("graph count", "notes within 2 hops");
    // Zoom in narrows the drawing's view; Fit brings the whole drawing back.
    const viewBox = () => page.$eval("svg.graph", (el) => el.getAttribute("viewBox").split(" ").map(Number));
    const fitted = await viewBox();
    await page.click('.graph-controls button[aria-label="zoom in"]');
    const zoomed = await viewBox();
    if (!(zoomed[2] < fitted[2])) fail(`zoom in left the view at ${zoomed} (was ${fitted})`);
    await clickButton(".graph-controls", "Fit");
    if ((await viewBox()).join() !== fitted.join()) fail("Fit did not bring the whole drawing back");
    // Hiding a kind of link hides its lines.
    await page.click("input[name=link]");
    if (await page.$eval("svg.graph", (el) => [...el.querySelectorAll("line.link")].some((l) => getComputedStyle(l).display !== "none")))
      fail("semantic links are still drawn after hiding them");
    await page.click("input[name=link]");
    await shot("graph");

    await open("#/queue", "queue");
    await expectText("queue", "Research the chunk overlap");
    await page.waitForSelector("#live-status.live", WAIT);
    await call("POST", "/queue", { topic: "Added by another client" });
    await expectText("queue without a reload", "Added by another client");
    // An agent claims the first task, another client edits and deletes: all shown live.
    await mcpCall("get_next_task", {});
    await page.waitForFunction(() => document.querySelector('#queue-board [data-status="in_progress"]')?.innerText.includes("Research the chunk overlap"), WAIT)
      .catch(async () => fail(`a task claimed by an agent is not shown in progress; page says:\n${await text()}`));
    const [, second] = await call("GET", "/queue");
    await call("PATCH", `/queue/${second.id}`, { topic: "Check stale references, edited elsewhere" });
    await expectText("an edit from another client", "Check stale references, edited elsewhere");
    const gone = await call("POST", "/queue", { topic: "Deleted by another client" });
    await expectText("a task added by another client", "Deleted by another client");
    await call("DELETE", `/queue/${gone.id}`);
    await page.waitForFunction(() => !document.querySelector("#view").innerText.includes("Deleted by another client"), WAIT)
      .catch(async () => fail(`a task deleted elsewhere is still shown; page says:\n${await text()}`));
    const added = (await call("GET", "/queue")).find((t) => t.topic === "Added by another client");
    await call("POST", "/queue/reorder", { ids: [added.id] });
    await page.waitForFunction(() => document.querySelector('#queue-board [data-status="pending"] .task .topic')?.innerText === "Added by another client", WAIT)
      .catch(async () => fail(`a reorder from another client is not shown; page says:\n${await text()}`));
    // Tasks move within their column only: the first pending task cannot go up, the last
    // cannot go down (no silent swap with a task of another column).
    const ends = await page.evaluate(() => {
      const cards = [...document.querySelectorAll('#queue-board [data-status="pending"] .task')];
      return { up: cards[0].querySelector('button[aria-label="move up"]').disabled, down: cards.at(-1).querySelector('button[aria-label="move down"]').disabled };
    });
    if (!ends.up || !ends.down) fail(`the ends of the pending column can move out of it: ${JSON.stringify(ends)}`);
    await shot("queue");

    // Another client switches projects: the page still shows the first one and its
    // delete is refused instead of landing in the other project.
    const other = await call("POST", "/projects", { name: "Other" });
    await call("POST", `/projects/${other.id}/switch`);
    await call("POST", "/queue", { topic: "Task of the other project" });
    // The live board redraws from the event, but the page still names its own project.
    await expectText("queue after another client's switch", "Task of the other project");
    refusalExpected = "status of 409";
    await page.$eval("#queue-board button.danger", (el) => el.click());
    await confirmAsk("queue delete", "is removed from the queue", "ok");
    await page.waitForFunction(() => !document.getElementById("message").hidden, WAIT);
    const refusal = await page.$eval("#message", (el) => el.innerText);
    if (!refusal.includes(`the active project is ${other.id}, not ${project.id}; nothing was written`))
      fail(`a write from a stale page was not refused as such: ${refusal}`);
    refusalExpected = null;
    const otherTasks = await call("GET", "/queue");
    if (otherTasks.length !== 1) fail(`the other project's queue changed: ${JSON.stringify(otherTasks)}`);
    await call("POST", `/projects/${project.id}/switch`);
    const ownTasks = await call("GET", "/queue");
    if (ownTasks.length !== 3) fail(`the page's project lost a task: ${JSON.stringify(ownTasks)}`);

    // Activity on a 10,000-entry log: one page is loaded, never the whole log; the client
    // is named; older pages come on request.
    await fillCallLog(10000);
    const logRequests = [];
    const noteRequest = (req) => {
      const u = new URL(req.url());
      if (u.pathname === "/api/mcp-logs" || u.pathname === "/api/dashboard/activity") logRequests.push(u.pathname + u.search);
    };
    page.on("request", noteRequest);
    await open("#/activity", "activity");
    await page.waitForSelector("#activity-list .log-entry", WAIT);
    const shownEntries = await page.$$eval("#activity-list .log-entry", (els) => els.length);
    if (shownEntries !== 50) fail(`the activity view shows ${shownEntries} entries, not one page of 50`);
    if (logRequests.some((r) => r.startsWith("/api/mcp-logs") || !/limit=50/.test(r)))
      fail(`the activity view asked for more than a page: ${logRequests.join(", ")}`);
    await expectText("activity count", "50 of 10000 call(s) shown");
    await expectText("activity client", "browser-test");
    await shot("activity");
    await page.click("#activity-more");
    await page.waitForFunction(() => document.querySelectorAll("#activity-list .log-entry").length === 100, WAIT)
      .catch(() => fail("Older calls did not add the next page"));
    await page.select("select[name=tool]", "locate");
    await page.waitForFunction(() => { const e = [...document.querySelectorAll("#activity-list .log-entry")]; return e.length === 1 && e[0].innerText.includes("locate"); }, WAIT)
      .catch(async () => fail(`filtering by tool: page says\n${await text()}`));
    page.off("request", noteRequest);

    // Chat: Enter sends; the conversation stays after leaving the view; New chat clears it.
    await open("#/chat", "chat");
    await page.waitForFunction(() => document.querySelector("#chat-models option"), WAIT)
      .catch(() => fail("the chat model list stays empty for Ollama"));
    await page.type("textarea[name=question]", "How are queue tasks persisted?");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#chat-log .assistant", WAIT).catch(async () => fail(`no answer after Enter; page says:\n${await text()}`));
    await page.waitForSelector("#chat-log .done", WAIT);
    await expectText("chat", "Answer from the fake chat model.");
    // The step's summary says what its answer holds: so many notes, or nothing.
    const step = await page.$eval("#chat-log details.step", (el) => ({ summary: el.querySelector("summary").innerText, result: el.querySelector("pre").textContent }));
    const ids = [...step.result.matchAll(/^\[id:(\d+) /gm)].map((m) => m[1]);
    const honest = ids.length ? `spread_search_context found ${ids.length} note${ids.length === 1 ? "" : "s"}` : "spread_search_context found nothing";
    if (step.summary !== honest) fail(`the search step says "${step.summary}" for the answer:\n${step.result}`);
    const linked = await page.$$eval("#chat-log .used-notes a", (els) => els.map((a) => a.getAttribute("href")));
    if (linked.join() !== ids.map((id) => `#/knowledge?node=${id}`).join()) fail(`the answer links ${linked}, not the notes it used (${ids})`);
    await shot("chat");
    // Away to another view and back (the page stays), then a reload.
    await page.evaluate(() => (location.hash = "#/"));
    await page.waitForSelector('#view[data-view="overview"][data-ready="yes"]', WAIT);
    await page.evaluate(() => (location.hash = "#/chat"));
    await page.waitForSelector('#view[data-view="chat"][data-ready="yes"]', WAIT);
    await expectText("chat after leaving the view", "Answer from the fake chat model.");
    await open("#/chat", "chat");
    await expectText("chat after a reload", "Answer from the fake chat model.");
    // The provider's list follows: OpenAI's names replace a model of Ollama's.
    await page.select("select[name=provider]", "openai");
    await page.waitForFunction(() => document.querySelector("input[name=model]").value === "gpt-5.5", WAIT)
      .catch(async () => fail(`switching to OpenAI kept the model "${await page.$eval("input[name=model]", (el) => el.value)}"`));
    await page.select("select[name=provider]", "ollama");
    await page.click("#new-chat");
    if ((await page.$eval("#chat-log", (el) => el.children.length)) !== 0) fail("New chat left the conversation");

    // Settings: values the service would normalise are refused on the page, saying why.
    await open("#/settings", "settings");
    await page.waitForSelector("#embedder-ok", WAIT).catch(async () => fail(`the embedding service is not shown as answering; page says:\n${await text()}`));
    const chunkPosts = [];
    const noteChunkPost = (req) => req.method() === "POST" && req.url().endsWith("/api/vector-db/chunk-config") && chunkPosts.push(req.postData());
    page.on("request", noteChunkPost);
    await page.$eval("#chunk-form input[name=chunk_size]", (el) => (el.value = ""));
    await page.click("#chunk-form button[type=submit]");
    await expectText("emptied chunk size", "A chunk size is a whole number of bytes, at least 1.");
    await page.$eval("#chunk-form input[name=chunk_size]", (el) => (el.value = "100"));
    await page.$eval("#chunk-form input[name=overlap]", (el) => (el.value = "100"));
    await page.click("#chunk-form button[type=submit]");
    await expectText("overlap not below the size", "The overlap must be smaller than the chunk size (100).");
    if (chunkPosts.length) fail(`invalid chunk settings were sent: ${chunkPosts}`);
    await page.$eval("#chunk-form input[name=overlap]", (el) => (el.value = "10"));
    await page.click("#chunk-form button[type=submit]");
    await expectText("saved chunk settings", "Saved: chunks of 100 bytes overlapping by 10");
    page.off("request", noteChunkPost);
    await page.select("select[name=embed_provider]", "openai");
    await page.click("#embedding-form button[type=submit]");
    await expectText("OpenAI without a key", "An OpenAI embedder needs an API key");
    if ((await call("GET", "/dashboard/overview")).embedding.provider !== "ollama") fail("an OpenAI embedder without a key was applied");
    await open("#/settings", "settings");
    await page.waitForSelector('[data-key-state="groq_api_key"]', WAIT);
    const groq = await page.$eval('[data-key-state="groq_api_key"]', (el) => el.textContent);
    if (groq !== "set") fail(`settings say the Groq key is "${groq}"`);
    await shot("settings");

    await open("#/connect", "connect");
    await expectText("connect", "claude mcp add --transport http ekke http://localhost:47821/mcp");
    await page.click("#show-token");
    await page.waitForSelector("#pairing-token", WAIT);
    await shot("connect");

    await phonePass(page, { open, text, shot });
    await page.setViewport({ width: 1280, height: 900 });

    const exports = await projectsView(page, project, { open, text, expectText, shot, setRefusal: (r) => (refusalExpected = r) });

    // A project whose queue file does not decode: the overview says where it was kept
    // and what to do. (The data root sits next to the work directory.)
    fs.writeFileSync(path.join(work, "..", "data", "projects", other.id, "queue.json"), "{not a queue");
    await call("POST", `/projects/${other.id}/switch`);
    await open("#/", "overview");
    await page.waitForSelector("#project-status", WAIT);
    const problem = await page.$eval("#project-status", (el) => el.innerText);
    for (const needle of ["queue.json could not be decoded", "queue.json.corrupt-", "What to do"])
      if (!problem.includes(needle)) fail(`the overview's project problems lack "${needle}":\n${problem}`);
    await shot("overview-set-aside");

    // A project whose notes were made by a model the service cannot name (its record of
    // models is gone): the overview says they are not searched and re-embeds them.
    const old = await call("POST", "/projects", { name: "Old model" });
    await call("POST", `/projects/${old.id}/switch`);
    for (const context of ["First note of an older model.", "Second note of an older model.", "Third note of an older model."])
      await call("POST", "/vector-db/add-node", { context });
    await call("POST", `/projects/${project.id}/switch`);
    fs.rmSync(path.join(work, "..", "data", "projects", old.id, "vectordb.spaces"));
    await call("POST", `/projects/${old.id}/switch`);
    await page.setViewport({ width: 390, height: 844 });
    await open("#/", "overview");
    await page.waitForSelector("#unsearched-notice", WAIT)
      .catch(async () => fail(`no notice for notes of an unknown model; page says:\n${await text()}`));
    const notice = await page.$eval("#unsearched-notice", (el) => el.innerText);
    if (!notice.includes("3 notes are not searched: they were made by another model"))
      fail(`the unsearched notice says: ${notice}`);
    await expectText("spaces panel", "model unknown");
    const wide = await page.evaluate(() => document.documentElement.scrollWidth);
    if (wide > 390) fail(`the overview is ${wide} px wide on a 390 px screen`);
    await shot("overview-unsearched");
    await page.click("#reembed-start");
    await confirmAsk("Re-embed", "Re-embed 3 notes with", "ok");
    await page.waitForSelector('#reembed-panel[data-state="done"]', WAIT)
      .catch(async () => fail(`re-embedding did not end as done; page says:\n${await text()}`));
    await expectText("re-embedding progress", "done · 3 / 3 notes into ollama/");
    await page.waitForFunction(() => !document.querySelector("#unsearched-notice"), WAIT)
      .catch(async () => fail(`the notice stayed after re-embedding; page says:\n${await text()}`));
    const spaces = await call("GET", "/vector-db/spaces");
    if (spaces.unsearched !== 0 || spaces.spaces.some((s) => s.provider === null))
      fail(`notes left outside the active model after re-embedding: ${JSON.stringify(spaces)}`);
    await shot("overview-reembedded");

    // A file without embeddings imports with its notes pending: the page says they wait for
    // the re-embedding job.
    await open("#/projects", "projects");
    await (await page.$("#import-form input[type=file]")).uploadFile(exports.bare);
    await page.$eval("#import-form input[name=name]", (el) => (el.value = "Imported without embeddings"));
    await page.click("#import-go");
    await page.waitForSelector("#import-pending", WAIT).catch(async () => fail(`no pending notes shown for a file without embeddings; page says:\n${await text()}`));
    const pending = await page.$eval("#import-pending", (el) => el.innerText);
    if (!pending.startsWith("3 nodes have no embedding yet") || !pending.includes("switch to the project and re-embed"))
      fail(`the import without embeddings says: ${pending}`);

    // Browsing many notes: newest first, a jump to any page, topics with counts in any
    // letter case, a kind filter.
    const many = await call("POST", "/projects", { name: "Many notes" });
    await call("POST", `/projects/${many.id}/switch`);
    const made = [];
    for (let i = 1; i <= 120; i++)
      made.push((await call("POST", "/vector-db/add-node", { context: `Bulk note number ${i}.`, topics: [i % 2 ? "Parser" : "parser"] })).ids[0]);
    await call("POST", "/vector-db/add-node", { context: "A plan among many.", topics: ["plan"] });
    await page.setViewport({ width: 1280, height: 900 });
    await open("#/knowledge", "knowledge");
    await expectText("many notes", "1–50 of 121, newest first");
    const topicOptions = await page.$$eval("select[name=topic] option", (els) => els.map((e) => e.textContent));
    if (!topicOptions.includes("Parser (120)")) fail(`topics differing only in case are not counted as one: ${topicOptions}`);
    await page.$eval("input[name=page]", (el) => (el.value = "3"));
    await page.$eval("form.pager", (f) => f.requestSubmit());
    await page.waitForFunction(() => document.querySelector("#view[data-ready=yes] #list-count")?.innerText === "101–121 of 121, newest first", WAIT)
      .catch(async () => fail(`jumping to page 3: ${await page.$eval("#list-count", (el) => el.innerText).catch(() => "no count")}`));
    const lastPage = await page.$$eval("#node-list tr[data-id]", (rows) => rows.map((r) => Number(r.dataset.id)));
    if (lastPage.at(-1) !== made[0]) fail(`the last page does not end with the oldest note: ${lastPage}`);
    await page.select("select[name=kind]", "knowledge");
    await expectText("kind filter", "1–50 of 120, newest first");
    await shot("knowledge-many");
  } finally {
    await browser.close();
  }
  if (problems.length) fail(problems.join("\n"));
  console.log(`dashboard browser test passed; screenshots in ${shots}`);
}

main().catch((err) => {
  console.error(err.message ?? err);
  process.exit(1);
});
