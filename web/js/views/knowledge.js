// #/knowledge : browse, filter, search and edit notes, inferences and plans; preview what an
// agent would receive; one node's detail with its checked references.
import { api, apiWithHeaders } from "../api.js";
import { attempt, badge, clear, h, showMessage } from "../dom.js";

const PAGE = 50;

function topicsText(topics) {
  return topics.join(", ");
}

// The outcome of the last "Delete selected", shown once by the render that follows it.
let afterDelete = null;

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

export async function render(root, ctx) {
  const { params, signal } = ctx;
  const nodeId = params.get("node");
  const topic = params.get("topic") ?? "";
  const words = params.get("q") ?? "";
  const offset = Math.max(0, Number(params.get("offset") ?? 0) || 0);
  const go = (changes) => {
    const next = new URLSearchParams(params);
    for (const [k, v] of Object.entries(changes)) v === null || v === "" ? next.delete(k) : next.set(k, v);
    location.hash = `#/knowledge?${next}`;
  };

  root.append(h("h1", {}, "Knowledge"));
  if (afterDelete) showMessage(afterDelete, "info");
  afterDelete = null;
  const left = h("div", {});
  const right = h("div", {});
  root.append(h("div", { class: "split" }, left, right));

  // ---- listing ----
  const selected = new Set();
  const wordsInput = h("input", { name: "q", placeholder: "words or names", value: words, class: "grow" });
  const topicInput = h("input", { name: "topic", placeholder: "topic", value: topic, class: "grow" });
  left.append(
    h("form", { class: "row", onsubmit: (ev) => (ev.preventDefault(), go({ q: wordsInput.value.trim(), topic: topicInput.value.trim(), offset: null })) },
      h("label", {}, "Filter by words"), wordsInput, h("label", {}, "topic"), topicInput, h("button", { type: "submit" }, "Filter"),
      (topic || words) && h("button", { type: "button", onclick: () => go({ q: null, topic: null, offset: null }) }, "Clear")),
  );
  const list = h("div", { class: "panel", id: "node-list" }, h("span", { class: "spinner" }), " Loading…");
  left.append(list);
  const filter = (words ? `&q=${encodeURIComponent(words)}` : "") + (topic ? `&topic=${encodeURIComponent(topic)}` : "");
  const page = await attempt(() => api(`/dashboard/nodes?offset=${offset}&limit=${PAGE}${filter}`, { signal }));
  if (page) {
    const deleteButton = h("button", { class: "danger", disabled: true, onclick: (ev) => removeNodes([...selected], ev.currentTarget) }, "Delete selected");
    const rows = page.items.map((n) =>
      h("tr", { class: "clickable", "data-id": n.id, onclick: (ev) => ev.target.type !== "checkbox" && go({ node: n.id }) },
        h("td", {}, h("input", { type: "checkbox", "aria-label": `select node ${n.id}`, onchange: (ev) => {
          ev.target.checked ? selected.add(n.id) : selected.delete(n.id);
          deleteButton.disabled = selected.size === 0;
        } })),
        h("td", {}, String(n.id)),
        h("td", {}, badge(n.kind)),
        h("td", {}, n.preview),
        h("td", {}, topicsText(n.topics)),
        h("td", {}, n.ref_count ? String(n.ref_count) : ""),
      ),
    );
    const last = Math.min(page.total, offset + page.items.length);
    clear(list,
      h("div", { class: "row" },
        h("span", { class: "grow muted" }, page.total ? `${offset + 1}–${last} of ${page.total}${words ? ", best match first" : ""}` : "No nodes" + (words ? ` holding "${words}"` : "") + (topic ? ` with topic "${topic}"` : "")),
        h("button", { disabled: offset === 0, onclick: () => go({ offset: Math.max(0, offset - PAGE) }) }, "Previous"),
        h("button", { disabled: last >= page.total, onclick: () => go({ offset: offset + PAGE }) }, "Next"),
        deleteButton),
      h("table", {}, h("thead", {}, h("tr", {}, h("th", {}), h("th", {}, "id"), h("th", {}, "kind"), h("th", {}, "text"), h("th", {}, "topics"), h("th", {}, "refs"))), h("tbody", {}, rows)),
    );
  }

  // One request for the whole selection. Its outcome is shown on the redrawn list; a
  // refusal or failure stays in the message bar over the list as it was.
  async function removeNodes(ids, button) {
    if (!ids.length) return;
    button.disabled = true;
    showMessage(`Deleting ${countText(ids.length)}…`, "info");
    const out = await attempt(() => api("/vector-db/delete-nodes", { method: "POST", body: { ids } }));
    if (out === undefined) {
      button.disabled = false;
      return;
    }
    afterDelete = deletedText(out);
    if (nodeId !== null && out.deleted.some((id) => String(id) === nodeId)) go({ node: null });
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
        const topics = addTopics.value.split(",").map((t) => t.trim()).filter(Boolean);
        const files = addFiles.value.split(",").map((t) => t.trim()).filter(Boolean);
        showMessage("Embedding and saving…", "info");
        const added = await attempt(() => api("/vector-db/add-node", { method: "POST", body: { context: addText.value, topics, files } }));
        if (added) {
          showMessage(`Saved as node(s) ${added.ids.join(", ")}.${added.warnings.length ? " " + added.warnings.join(" ") : ""}`, "info");
          go({ node: added.ids[0] });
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
          h("tr", { class: "clickable", onclick: () => go({ node: n.id }) },
            h("td", {}, String(n.id)), h("td", {}, n.role ? badge(n.role, "role") : badge(n.kind)),
            h("td", {}, n.score.toFixed(2)), h("td", {}, n.preview))))) : h("p", { class: "muted" }, "No results."));
      } }, query, mode, h("button", { type: "submit", class: "primary", id: "search-go" }, "Go")),
      results),
  );

  // ---- detail ----
  if (nodeId !== null) right.append(await detail(nodeId, signal, go, ctx));
}

async function detail(id, signal, go, ctx) {
  const panel = h("div", { class: "panel", id: "node-detail" });
  const n = await attempt(() => api(`/dashboard/nodes/${encodeURIComponent(id)}`, { signal }));
  if (!n) return panel;
  const link = (s) => s && h("a", { href: `#/knowledge?node=${s.id}` }, `#${s.id}`);
  clear(panel,
    h("h2", {}, `Node ${n.id} `, badge(n.kind)),
    h("pre", {}, n.context),
    h("p", {}, "Topics: ", topicsText(n.topics) || "–"),
    h("p", {}, "Chunk chain: ", n.prev ? ["previous ", link(n.prev)] : "first", " · ", n.next ? ["next ", link(n.next)] : "last"),
    h("p", {}, "Links: ", n.linked.length ? n.linked.map((l, i) => [i ? ", " : "", link(l)]) : "none"),
    h("h2", {}, "References"),
    n.refs.length
      ? h("ul", {}, n.refs.map((r) => h("li", {}, badge(r.state), " ", h("code", {}, r.label))))
      : h("p", { class: "muted" }, "No references."),
    h("div", { class: "row" },
      h("button", { onclick: async () => {
        showMessage("Re-reading the referenced files…", "info");
        const out = await attempt(() => api("/vector-db/refresh-source", { method: "POST", body: { node_id: n.id } }));
        if (out) ctx.refresh();
      } }, "Refresh references"),
      h("a", { href: `#/graph?node=${n.id}` }, "Show in graph"),
      h("button", { class: "danger", onclick: async () => {
        if ((await attempt(() => api("/vector-db/delete-node", { method: "POST", body: { id: n.id } }))) !== undefined) go({ node: null });
      } }, "Delete")),
  );
  return panel;
}
