// #/activity : the MCP call log, newest first, one page at a time (never the whole log),
// filtered by tool, client, failures and text; new calls appear on top as they come.
import { api } from "../api.js";
import { attempt, clear, formatTime, h } from "../dom.js";

const POLL_MS = 2000;
const PAGE = 50;

export async function render(root, { params, signal }) {
  const status = h("span", { class: "status" }, "loading…");
  const list = h("div", { class: "panel", id: "activity-list" });
  const more = h("button", { id: "activity-more", hidden: true }, "Older calls");
  const counts = h("span", { class: "muted grow", id: "activity-count" });
  const tool = h("select", { name: "tool", "aria-label": "tool" }, h("option", { value: "" }, "every tool"));
  const client = h("select", { name: "client", "aria-label": "client" }, h("option", { value: "" }, "every client"));
  const errors = h("input", { type: "checkbox", name: "errors" });
  const text = h("input", { type: "search", name: "q", placeholder: "text in arguments or answers", class: "grow", "aria-label": "text" });
  const form = h("form", { class: "row panel filters", role: "search", onsubmit: (ev) => (ev.preventDefault(), restart()) },
    text, tool, client, h("label", {}, errors, "failures only"), h("button", { type: "submit" }, "Filter"));
  for (const el of [tool, client, errors]) el.addEventListener("change", () => restart());
  root.append(h("div", { class: "row" }, h("h1", { class: "grow" }, "Activity"), status), form,
    h("div", { class: "row" }, counts), list, h("div", { class: "row" }, more));

  let top = null;       // highest id shown
  let before = null;    // where the next older page starts, or null on the last page
  let newest = null;    // the log's highest id when last asked (a lower one: the service restarted)
  let generation = 0;   // filters changed: answers for older filters are dropped

  function query(extra = {}) {
    const q = new URLSearchParams({ limit: PAGE });
    if (tool.value) q.set("tool", tool.value);
    if (client.value) q.set("client", client.value);
    if (errors.checked) q.set("errors", "1");
    if (text.value.trim()) q.set("q", text.value.trim());
    for (const [k, v] of Object.entries(extra)) q.set(k, v);
    return `/dashboard/activity?${q}`;
  }

  function options(select, names, label) {
    const keep = select.value;
    clear(select, h("option", { value: "" }, label), names.map((n) => h("option", { value: n, selected: n === keep ? "selected" : null }, n)));
    if (keep && !names.includes(keep)) select.append(h("option", { value: keep, selected: "selected" }, keep));
  }

  function entry(e) {
    return h("div", { class: `log-entry${e.failed ? " failed" : ""}`, "data-id": e.id },
      h("div", { class: "head" }, h("span", { class: "tool" }, e.tool_name), e.failed && h("span", { class: "badge MISSING" }, "failed"),
        h("span", {}, e.client || h("span", { class: "muted" }, "unnamed client")), h("span", { class: "muted" }, formatTime(e.timestamp_ms)), h("span", { class: "muted" }, `#${e.id}`)),
      h("details", {}, h("summary", {}, "arguments"), h("pre", {}, JSON.stringify(e.args, null, 2))),
      h("details", {}, h("summary", {}, "answer"), h("pre", {}, e.result)));
  }

  function describe(page) {
    counts.textContent = page.matching ? `${list.querySelectorAll(".log-entry").length} of ${page.matching} call(s) shown, newest first` : "";
    options(tool, page.tools, "every tool");
    options(client, page.clients, "every client");
  }

  async function restart(note) {
    const mine = ++generation;
    const page = await attempt(() => api(query(), { signal }));
    if (!page || mine !== generation) return;
    clear(list, note && h("p", { class: "muted", id: "activity-restarted" }, note));
    if (!page.items.length) list.append(h("p", { class: "muted" }, page.newest_id === null ? "No MCP calls yet." : "No call matches the filters."));
    for (const e of page.items) list.append(entry(e));
    top = page.items[0]?.id ?? null;
    newest = page.newest_id;
    before = page.next_before;
    more.hidden = before === null;
    describe(page);
  }

  more.addEventListener("click", async () => {
    if (before === null) return;
    const mine = generation;
    more.disabled = true;
    const page = await attempt(() => api(query({ before_id: before }), { signal }));
    more.disabled = false;
    if (!page || mine !== generation) return;
    for (const e of page.items) list.append(entry(e));
    before = page.next_before;
    more.hidden = before === null;
    describe(page);
  });

  // New calls: the newest page again, keeping those above the top shown. A log whose newest
  // id went down belongs to a restarted service: the view starts over instead of waiting
  // for ids it will never see.
  async function poll() {
    const mine = generation;
    let page;
    try {
      page = await api(query(), { signal });
    } catch {
      if (signal.aborted) return;
      status.textContent = "service unreachable, retrying…";
      status.className = "status down";
      return;
    }
    status.textContent = "live";
    status.className = "status live";
    if (mine !== generation) return;
    if (newest !== null && (page.newest_id === null || page.newest_id < newest)) {
      await restart("The service restarted; its call log started again.");
      return;
    }
    newest = page.newest_id;
    const fresh = page.items.filter((e) => top === null || e.id > top);
    if (!fresh.length) return;
    // More new calls than one page: the ones between would be missing, so start over.
    if (top !== null && fresh.length === page.items.length && page.next_before !== null) return restart();
    if (top === null) clear(list);
    for (const e of fresh.reverse()) list.prepend(entry(e));
    top = page.items[0].id;
    describe(page);
  }

  if (params.get("tool")) options(tool, [params.get("tool")], "every tool"), (tool.value = params.get("tool"));
  await restart();
  status.textContent = "live";
  status.className = "status live";
  (async () => {
    while (!signal.aborted) {
      await new Promise((resolve) => setTimeout(resolve, POLL_MS));
      if (!signal.aborted && !document.hidden) await poll();
    }
  })();
}
