// Opens every dashboard view in headless chromium against a freshly seeded service and
// checks what a person would look for. Fails (exit 1) on the first missing thing, on any
// console error, on any request to another host and on a stored key reaching the page.
// Usage: node dashboard.mjs <base-url> <work-dir> <profile-dir> <screenshot-dir>
import fs from "node:fs";
import path from "node:path";
import { launchChromium, openLocalPage } from "./launch.mjs";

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

async function main() {
  const project = await seed();
  const browser = await launchChromium(profile);
  const problems = [];
  try {
    const page = await openLocalPage(browser, base, problems, "request left the machine");
    let refusalExpected = false;  // the browser logs a refused request as a console error
    page.on("console", (msg) => {
      if (msg.type() !== "error") return;
      if (refusalExpected && msg.text().includes("status of 409")) return;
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

    const open = async (hash, name) => {
      await page.goto(`${base}/${hash}`, { waitUntil: "load" });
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
    const firstId = await page.$eval("#node-list tr[data-id]", (el) => el.dataset.id);
    await open(`#/knowledge?node=${firstId}`, "knowledge");
    await page.waitForSelector("#node-detail .badge.fresh", WAIT);
    await expectText("node detail", "Links: #");
    await shot("knowledge-detail");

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
    await page.click("#node-list button.danger");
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
    await page.waitForSelector("#stale-list .badge.STALE", WAIT);
    await page.waitForSelector("#stale-list .badge.MISSING", WAIT);
    await shot("stale");
    // Refresh all: the STALE reference is re-hashed; the removed file stays MISSING, and the
    // page shows why instead of claiming that every reference matches.
    await page.click("#view .row button.primary");
    await page.waitForSelector("#refresh-warnings", WAIT);
    await expectText("stale page after Refresh all", "kept the stored hash, still MISSING");
    await page.waitForSelector("#stale-list .badge.MISSING", WAIT);
    if (await page.$("#stale-list .badge.STALE")) fail("Refresh all left the STALE reference STALE");
    if (await page.$("#no-stale")) fail("the stale page says every reference matches while one is MISSING");
    await shot("stale-refreshed");

    await open("#/graph", "graph");
    await page.waitForSelector("svg.graph circle", WAIT);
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
    await shot("queue");

    // Another client switches projects: the page still shows the first one and its
    // delete is refused instead of landing in the other project.
    const other = await call("POST", "/projects", { name: "Other" });
    await call("POST", `/projects/${other.id}/switch`);
    await call("POST", "/queue", { topic: "Task of the other project" });
    // The live board redraws from the event, but the page still names its own project.
    await expectText("queue after another client's switch", "Task of the other project");
    refusalExpected = true;
    await page.click("#queue-board button.danger");
    await page.waitForFunction(() => !document.getElementById("message").hidden, WAIT);
    const refusal = await page.$eval("#message", (el) => el.innerText);
    if (!refusal.includes(`the active project is ${other.id}, not ${project.id}; nothing was written`))
      fail(`a write from a stale page was not refused as such: ${refusal}`);
    refusalExpected = false;
    const otherTasks = await call("GET", "/queue");
    if (otherTasks.length !== 1) fail(`the other project's queue changed: ${JSON.stringify(otherTasks)}`);
    await call("POST", `/projects/${project.id}/switch`);
    const ownTasks = await call("GET", "/queue");
    if (ownTasks.length !== 3) fail(`the page's project lost a task: ${JSON.stringify(ownTasks)}`);

    await open("#/activity", "activity");
    await page.waitForSelector('#activity-list .log-entry', WAIT);
    await expectText("activity", "locate");
    await shot("activity");

    await open("#/chat", "chat");
    await page.type("textarea[name=question]", "How are queue tasks persisted?");
    await page.click("form button.primary[type=submit]");
    await page.waitForSelector("#chat-log .assistant", WAIT);
    await page.waitForSelector("#chat-log .done", WAIT);
    await expectText("chat", "Answer from the fake chat model.");
    await expectText("chat steps", "spread_search_context");
    await shot("chat");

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
    await page.waitForSelector('#reembed-panel[data-state="done"]', WAIT)
      .catch(async () => fail(`re-embedding did not end as done; page says:\n${await text()}`));
    await expectText("re-embedding progress", "done · 3 / 3 notes into ollama/");
    await page.waitForFunction(() => !document.querySelector("#unsearched-notice"), WAIT)
      .catch(async () => fail(`the notice stayed after re-embedding; page says:\n${await text()}`));
    const spaces = await call("GET", "/vector-db/spaces");
    if (spaces.unsearched !== 0 || spaces.spaces.some((s) => s.provider === null))
      fail(`notes left outside the active model after re-embedding: ${JSON.stringify(spaces)}`);
    await shot("overview-reembedded");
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
