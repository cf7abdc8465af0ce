// #/stale : every STALE or MISSING reference with its note; refresh one note or all.
import { api } from "../api.js";
import { attempt, badge, clear, h, showMessage } from "../dom.js";

export async function render(root, ctx) {
  root.append(h("h1", {}, "Stale references"));
  const refs = await attempt(() => api("/dashboard/stale", { signal: ctx.signal }));
  if (!refs) return;
  if (!refs.length) {
    root.append(h("p", { id: "no-stale" }, "Every reference matches its file."));
    return;
  }
  const nodes = [...new Set(refs.map((r) => r.node_id))];
  const progress = h("progress", { max: nodes.length, value: 0, hidden: true });
  const refreshAll = h("button", { class: "primary", onclick: async () => {
    refreshAll.disabled = true;
    progress.hidden = false;
    for (const [i, id] of nodes.entries()) {
      if (ctx.signal.aborted) return;
      showMessage(`Refreshing node ${id} (${i + 1} of ${nodes.length})…`, "info");
      if ((await attempt(() => api("/vector-db/refresh-source", { method: "POST", body: { node_id: id } }))) === undefined) break;
      progress.value = i + 1;
    }
    ctx.refresh();
  } }, `Refresh all (${nodes.length} notes)`);
  root.append(
    h("p", {}, "Refreshing re-reads the referenced lines and stores their new hash; check the note's text first. A MISSING file keeps its reference without a hash."),
    h("div", { class: "row" }, refreshAll),
    progress,
    h("table", { id: "stale-list" },
      h("thead", {}, h("tr", {}, h("th", {}, "state"), h("th", {}, "reference"), h("th", {}, "note"), h("th", {}))),
      h("tbody", {}, refs.map((r) =>
        h("tr", {},
          h("td", {}, badge(r.state)),
          h("td", {}, h("code", {}, r.label)),
          h("td", {}, h("a", { href: `#/knowledge?node=${r.node_id}` }, `#${r.node_id}`), " ", r.preview),
          h("td", {}, h("button", { onclick: async (ev) => {
            ev.target.disabled = true;
            if ((await attempt(() => api("/vector-db/refresh-source", { method: "POST", body: { node_id: r.node_id } }))) !== undefined) ctx.refresh();
          } }, "Refresh")))))),
  );
}
