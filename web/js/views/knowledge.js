// #/knowledge : browse, filter, search and edit notes, inferences and plans; preview what an
// agent would receive; one node's detail with its checked references. Opening a note (its
// own address, #/knowledge?node=ID) keeps the list and the search results as they are: the
// note shows beside them, or in a drawer over them on a narrow screen.
import { api, apiWithHeaders, onLiveChange } from "../api.js";
import { ask, attempt, badge, clear, h, showMessage } from "../dom.js";

const PAGE = 50;
const KINDS = ["knowledge", "inference", "plan"];

function topicsText(topics) {
  return topics.join(", ");
}

// The outcome of the last delete, shown once by the render that follows it.
let afterDelete = null;

// The drawn view: lets an address change that only opens another note be shown in place.
let drawn = null;  // {listKey, openNode(id)}

function countText(n) {
  return `${n} node${n === 1 ? "" : "s"}`;
}

function deletedText({ deleted, missing }) {
  let text = `Deleted ${countText(deleted.length)}.`;
  if (missing.length)
    text += ` ${missing.length === 1 ? "Node" : "Nodes"} ${missing.map((id) => `#${id}`).join(", ")} ` +
      `${missing.length === 1 ? "was" : "were"} already gone.`;
  return text;
}

// Every parameter but the open note: what the list shows.
function listKey(params) {
  const p = new URLSearchParams(params);
  p.delete("node");
  p.sort();
  return p.toString();
}

// A score as text; a note whose stored vector is not finite has none.
export function scoreText(score) {
  return typeof score === "number" && Number.isFinite(score) ? score.toFixed(2) : "–";
}

export function update(params) {
  if (!drawn || drawn.listKey !== listKey(params)) return false;
  drawn.openNode(params.get("node"));
  return true;
}

export async function render(root, ctx) {
  const { params, signal } = ctx;
  drawn = null;
  const topic = params.get("topic") ?? "";
  const kind = params.get("kind") ?? "";
  const words = params.get("q") ?? "";
  const sort = params.get("sort") === "oldest" ? "oldest" : "newest";
  const offset = Math.max(0, Number(params.get("offset") ?? 0) || 0);
  const addressWith = (changes) => {
    const next = new URLSearchParams(params);
    for (const [k, v] of Object.entries(changes)) v === null || v === "" ? next.delete(k) : next.set(k, v);
    return `#/knowledge?${next}`;
  };
  const go = (changes) => (location.hash = addressWith(changes));

  root.append(h("h1", {}, "Knowledge"));
  if (afterDelete) showMessage(afterDelete, "info");
  afterDelete = null;
  const left = h("div", { class: "list-side" });
  const right = h("div", { class: "detail-side" });
  root.append(h("div", { class: "split" }, left, right));

  // ---- filters ----
  const topics = (await attempt(() => api("/dashboard/topics", { signal }))) ?? [];
  const selected = new Set();
  const wordsInput = h("input", { name: "q", type: "search", placeholder: "words or names", value: words, class: "grow", "aria-label": "words" });
  const topicSelect = h("select", { name: "topic", "aria-label": "topic" },
    h("option", { value: "" }, "every topic"),
    topics.map((t) => h("option", { value: t.topic, selected: t.topic.toLowerCase() === topic.toLowerCase() ? "selected" : null }, `${t.topic} (${t.count})`)));
  const kindSelect = h("select", { name: "kind", "aria-label": "kind" },
    h("option", { value: "" }, "every kind"), KINDS.map((k) => h("option", { value: k, selected: k === kind ? "selected" : null }, k)));
  const sortSelect = h("select", { name: "sort", "aria-label": "order", disabled: Boolean(words) },
    h("option", { value: "newest", selected: sort === "newest" ? "selected" : null }, "newest first"),
    h("option", { value: "oldest", selected: sort === "oldest" ? "selected" : null }, "oldest first"));
  const submitFilters = () => go({ q: wordsInput.value.trim(), topic: topicSelect.value, kind: kindSelect.value,
    sort: sortSelect.value === "newest" ? null : sortSelect.value, offset: null, node: null });
  for (const el of [topicSelect, kindSelect, sortSelect]) el.addEventListener("change", submitFilters);
  left.append(
    h("form", { class: "row filters", role: "search", onsubmit: (ev) => (ev.preventDefault(), submitFilters()) },
      wordsInput, h("button", { type: "submit" }, "Find"), topicSelect, kindSelect, sortSelect,
      (topic || words || kind) && h("button", { type: "button", onclick: () => go({ q: null, topic: null, kind: null, offset: null, node: null }) }, "Clear")),
  );
  const list = h("div", { class: "panel", id: "node-list" }, h("span", { class: "spinner" }), " Loading…");
  left.append(list);

  async function loadList() {
    const query = new URLSearchParams({ offset, limit: PAGE });
    if (words) query.set("q", words);
    if (topic) query.set("topic", topic);
    if (kind) query.set("kind", kind);
    if (sort !== "newest") query.set("sort", sort);
    const page = await attempt(() => api(`/dashboard/nodes?${query}`, { signal }));
    if (!page) return;
    // A redraw (a change elsewhere) keeps what is ticked: a note deleted meanwhile is named
    // as already gone by the delete.
    const deleteButton = h("button", { class: "danger", onclick: (ev) => removeNodes([...selected], ev.currentTarget) }, "Delete selected");
    const showSelection = () => {
      deleteButton.disabled = selected.size === 0;
      deleteButton.textContent = selected.size ? `Delete selected (${selected.size})` : "Delete selected";
    };
    showSelection();
    const rows = page.items.map((n) =>
      h("tr", { "data-id": n.id, class: "node-row" },
        h("td", {}, h("input", { type: "checkbox", "aria-label": `select node ${n.id}`, checked: selected.has(n.id), onchange: (ev) => {
          ev.target.checked ? selected.add(n.id) : selected.delete(n.id);
          showSelection();
        } })),
        h("td", {}, h("a", { href: addressWith({ node: n.id }), class: "row-link" }, `#${n.id}`)),
        h("td", { class: "wide-only" }, badge(n.kind)),
        h("td", { class: "preview" }, n.preview),
        h("td", { class: "wide-only" }, topicsText(n.topics)),
        h("td", { class: "wide-only" }, n.ref_count ? String(n.ref_count) : ""),
      ),
    );
    const pages = Math.max(1, Math.ceil(page.total / PAGE));
    const pageNo = Math.floor(offset / PAGE) + 1;
    const jump = h("input", { type: "number", min: 1, max: pages, value: pageNo, name: "page", "aria-label": "page number", class: "page-input" });
    const last = Math.min(page.total, offset + page.items.length);
    const order = words ? ", best match first" : sort === "newest" ? ", newest first" : ", oldest first";
    clear(list,
      h("div", { class: "row" },
        h("span", { class: "grow muted", id: "list-count" }, page.total ? `${offset + 1}–${last} of ${page.total}${order}` : "No nodes" + (words ? ` holding "${words}"` : "") + (topic ? ` with topic "${topic}"` : "") + (kind ? ` of kind ${kind}` : "")),
        deleteButton),
      h("div", { class: "table-wrap" }, h("table", { class: "node-table" },
        h("thead", {}, h("tr", {}, h("th", {}), h("th", {}, "id"), h("th", { class: "wide-only" }, "kind"), h("th", {}, "text"), h("th", { class: "wide-only" }, "topics"), h("th", { class: "wide-only" }, "refs"))),
        h("tbody", {}, rows))),
      pages > 1 && h("form", { class: "row pager", onsubmit: (ev) => {
        ev.preventDefault();
        const n = Math.min(pages, Math.max(1, Math.round(Number(jump.value)) || 1));
        go({ offset: (n - 1) * PAGE, node: null });
      } },
        h("button", { type: "button", disabled: offset === 0, onclick: () => go({ offset: Math.max(0, offset - PAGE), node: null }) }, "Previous"),
        h("label", {}, "Page", jump, `of ${pages}`), h("button", { type: "submit" }, "Go"),
        h("button", { type: "button", disabled: last >= page.total, onclick: () => go({ offset: offset + PAGE, node: null }) }, "Next")),
    );
  }
  await loadList();

  // Confirmed first; one request for the whole selection. Its outcome is shown on the
  // redrawn list; a refusal or failure stays in the message bar over the list as it was.
  async function removeNodes(ids, button) {
    if (!ids.length) return;
    const ok = await ask({ title: `Delete ${countText(ids.length)}?`,
      text: `Nodes ${ids.map((id) => `#${id}`).join(", ")} and their links are deleted. ` +
        (ids.length > 1 ? "A backup of the project is taken first (Projects, Backups)." : ""), ok: `Delete ${ids.length}` });
    if (!ok) return;
    button.disabled = true;
    showMessage(`Deleting ${countText(ids.length)}…`, "info");
    const out = await attempt(() => api("/vector-db/delete-nodes", { method: "POST", body: { ids } }));
    if (out === undefined) {
      button.disabled = false;
      return;
    }
    afterDelete = deletedText(out);
    const open = new URLSearchParams(location.hash.split("?")[1] ?? "").get("node");  // the note open now
    if (open !== null && out.deleted.some((id) => String(id) === open)) go({ node: null });
    else ctx.refresh();
  }

  // ---- add ----
  const addText = h("textarea", { name: "text", placeholder: "Text of the note", required: true });
  const addTopics = h("input", { name: "topics", placeholder: "topics, comma separated", class: "grow" });
  const addFiles = h("input", { name: "files", placeholder: "/abs/path.rs:10-42, …", class: "grow" });
  left.append(
    h("details", { class: "panel" }, h("summary", {}, "Add a note"),
      h("form", { onsubmit: async (ev) => {
        ev.preventDefault();
        const topicList = addTopics.value.split(",").map((t) => t.trim()).filter(Boolean);
        const files = addFiles.value.split(",").map((t) => t.trim()).filter(Boolean);
        showMessage("Embedding and saving…", "info");
        const added = await attempt(() => api("/vector-db/add-node", { method: "POST", body: { context: addText.value, topics: topicList, files } }));
        if (added) {
          showMessage(`Saved as node(s) ${added.ids.join(", ")}.${added.warnings.length ? " " + added.warnings.join(" ") : ""}`, "info");
          go({ node: added.ids[0], offset: null, sort: null });
        }
      } }, addText, h("div", { class: "row" }, addTopics, addFiles, h("button", { type: "submit", class: "primary" }, "Add")))),
  );

  // ---- search and preview ----
  const query = h("input", { name: "query", placeholder: "search the knowledge", class: "grow", required: true });
  const mode = h("select", { name: "mode", "aria-label": "search kind" },
    h("option", { value: "search" }, "search"), h("option", { value: "spread" }, "spread search"),
    h("option", { value: "search_context" }, "preview search_context"), h("option", { value: "spread_search_context" }, "preview spread_search_context"));
  const results = h("div", { id: "search-results" });
  right.append(
    h("div", { class: "panel" },
      h("h2", {}, "Search"),
      h("form", { class: "row", onsubmit: async (ev) => {
        ev.preventDefault();
        clear(results, h("span", { class: "spinner" }), " Searching…");
        const m = mode.value;
        if (m.endsWith("_context")) {
          const out = await attempt(() => api("/dashboard/preview", { method: "POST", body: { query: query.value, tool: m } }));
          clear(results, out ? [h("p", { class: "muted" }, `Exactly what ${m} answers an agent:`), h("pre", { id: "preview-text" }, out.text)] : null);
          return;
        }
        const answer = await attempt(() => apiWithHeaders("/dashboard/search", { method: "POST", body: { query: query.value, tool: m, k: 10 } }));
        if (!answer) return clear(results);
        const hits = answer.body;
        // Notes of another embedding model were left out: the service says so in a header.
        const unsearched = answer.headers.get("X-Ekke-Unsearched");
        clear(results, unsearched && h("div", { class: "warning", id: "search-unsearched" }, unsearched), hits.length ? h("table", {}, h("tbody", {}, hits.map((n) =>
          h("tr", { "data-id": n.id },
            h("td", {}, h("a", { href: addressWith({ node: n.id }) }, `#${n.id}`)), h("td", {}, n.role ? badge(n.role, "role") : badge(n.kind)),
            h("td", { class: "score" }, scoreText(n.score)), h("td", {}, n.preview))))) : h("p", { class: "muted" }, "No results."));
      } }, query, mode, h("button", { type: "submit", class: "primary", id: "search-go" }, "Go")),
      results),
  );

  // ---- detail: beside the list, or a drawer over it on a narrow screen ----
  const detailSlot = h("div", { id: "detail-slot" });
  right.prepend(detailSlot);
  let shownNode = null;
  async function openNode(id) {
    shownNode = id;
    for (const row of list.querySelectorAll("tr.node-row")) row.classList.toggle("open", row.dataset.id === id);
    if (id === null) {
      clear(detailSlot);
      document.body.classList.remove("drawer-open");
      return;
    }
    const panel = await detail(id, signal, go, ctx, addressWith);
    if (shownNode !== id || signal.aborted) return;
    clear(detailSlot, panel);
    document.body.classList.add("drawer-open");
    panel.querySelector("h2")?.focus();
  }
  signal.addEventListener("abort", () => document.body.classList.remove("drawer-open"), { once: true });
  drawn = { listKey: listKey(params), openNode };
  await openNode(params.get("node"));

  // Changes made elsewhere (another client, an agent) show without a reload.
  onLiveChange({ signal, onChange: () => {
    loadList();
    if (shownNode !== null && !detailSlot.querySelector("form")) openNode(shownNode);
  } });
}

async function detail(id, signal, go, ctx, addressWith) {
  const panel = h("div", { class: "panel drawer", id: "node-detail", role: "dialog", "aria-label": `note ${id}` });
  const n = await attempt(() => api(`/dashboard/nodes/${encodeURIComponent(id)}`, { signal }));
  const checkout = await sharedCheckout(signal);
  if (!n) return clear(panel, h("p", { class: "muted" }, `Note #${id} could not be shown.`), h("button", { onclick: () => go({ node: null }) }, "Close"));
  // A linked note by its first words, not a bare id.
  const link = (s) => s && h("a", { href: addressWith({ node: s.id }), title: s.preview }, `#${s.id} `, h("span", { class: "muted" }, firstWords(s.preview)));
  clear(panel,
    h("div", { class: "row" }, h("h2", { class: "grow", tabindex: -1 }, `Note ${n.id} `, badge(n.kind)),
      h("button", { class: "close", "aria-label": "close the note", onclick: () => go({ node: null }) }, "Close")),
    h("pre", {}, n.context),
    h("p", {}, "Topics: ", topicsText(n.topics) || "–"),
    h("p", {}, "Chunk chain: ", n.prev ? ["previous ", link(n.prev)] : "first", " · ", n.next ? ["next ", link(n.next)] : "last"),
    h("div", {}, "Links: ", n.linked.length ? h("ul", { class: "links" }, n.linked.map((l) => h("li", {}, link(l)))) : "none"),
    h("h2", {}, "References"),
    n.refs.length
      ? h("ul", {}, n.refs.map((r) => h("li", {}, badge(r.state), " ", h("code", {}, r.label),
          checkout && !r.label.startsWith(`${checkout}/`) &&
            h("span", { class: "muted", title: "Teammates' machines keep this path as it is; it is not under this machine's checkout of the shared project." }, " · not portable"))))
      : h("p", { class: "muted" }, "No references."),
    n.refs.some((r) => r.state === "STALE" || r.state === "MISSING") &&
      h("p", {}, h("a", { href: "#/stale" }, "Review the stale references"), " to see what changed."),
    h("div", { class: "row" },
      n.refs.length > 0 && h("button", { onclick: async () => {
        const ok = await ask({ title: `Re-hash the ${n.refs.length} reference(s) of note #${n.id}?`,
          text: "Only when the note's text still holds for the files as they are now.", ok: "Re-hash" });
        if (!ok) return;
        const out = await attempt(() => api("/vector-db/refresh-source", { method: "POST", body: { node_id: n.id } }));
        if (out) {
          ctx.refresh();
          if (out.warnings.length) showMessage(out.warnings.join(" "), "info");
        }
      } }, "Refresh references"),
      h("a", { href: `#/graph?node=${n.id}` }, "Show in graph"),
      h("button", { class: "danger", onclick: async () => {
        if (!(await ask({ title: `Delete note #${n.id}?`, text: "The note, its references and its links are deleted.", ok: "Delete" }))) return;
        if ((await attempt(() => api("/vector-db/delete-node", { method: "POST", body: { id: n.id } }))) !== undefined) {
          afterDelete = `Deleted note #${n.id}.`;
          go({ node: null });
          ctx.refresh();
        }
      } }, "Delete")),
  );
  return panel;
}

// This machine's checkout folder of the active project, when it is shared and one is set:
// references outside it are the same path on every machine.
async function sharedCheckout(signal) {
  const active = await attempt(() => api("/projects/active", { signal }));
  if (!active) return null;
  const status = await attempt(() => api(`/projects/${encodeURIComponent(active.id)}/status`, { signal }));
  return status?.shared ? status.database.root : null;
}

function firstWords(text, n = 8) {
  const words = text.split(/\s+/).filter(Boolean);
  return words.slice(0, n).join(" ") + (words.length > n ? " …" : "");
}
