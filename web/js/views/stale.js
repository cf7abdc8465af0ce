// #/stale : every STALE or MISSING reference with its note; refresh one note or all.
import { api } from "../api.js";
import { attempt, badge, h, showMessage } from "../dom.js";

// Warnings of the last refresh, shown once on the page that the refresh re-renders.
let lastWarnings = [];

// Refreshes one note; its warnings (files that could not be read) go to `warnings`.
// False when the call failed (the failure is in the message bar).
async function refreshNode(id, warnings) {
  const answer = await attempt(() => api("/vector-db/refresh-source", { method: "POST", body: { node_id: id } }));
  if (answer === undefined) return false;
  for (const w of answer?.warnings ?? []) warnings.push(`Note #${id}: ${w}`);
  return true;
}

export async function render(root, ctx) {
  root.append(h("h1", {}, "Stale references"));
  const warnings = lastWarnings;
  lastWarnings = [];
  if (warnings.length)
    root.append(h("div", { class: "warning", id: "refresh-warnings" },
      h("p", {}, "Some files could not be read, so their references were not re-hashed:"),
      h("ul", {}, warnings.map((w) => h("li", {}, w)))));
  const refs = await attempt(() => api("/dashboard/stale", { signal: ctx.signal }));
  if (!refs) return;
  if (!refs.length) {
    root.append(h("p", { id: "no-stale" }, "No reference is STALE or MISSING: every reference with a hash matches its file."));
    return;
  }
  const missing = refs.filter((r) => r.state === "MISSING").length;
  const nodes = [...new Set(refs.map((r) => r.node_id))];
  const progress = h("progress", { max: nodes.length, value: 0, hidden: true });
  const refreshAll = h("button", { class: "primary", onclick: async () => {
    refreshAll.disabled = true;
    progress.hidden = false;
    const found = [];
    for (const [i, id] of nodes.entries()) {
      if (ctx.signal.aborted) return;
      showMessage(`Refreshing node ${id} (${i + 1} of ${nodes.length})…`, "info");
      if (!(await refreshNode(id, found))) break;
      progress.value = i + 1;
    }
    lastWarnings = found;
    ctx.refresh();
  } }, `Refresh all (${nodes.length} notes)`);
  root.append(
    h("p", {}, "Refreshing re-reads the referenced lines and stores their new hash; check the note's text first. " +
      "A MISSING file cannot be re-read: its reference keeps the stored hash and stays MISSING until the file is back " +
      "or the note gets other references."),
    missing > 0 && h("p", { id: "missing-count" }, `${missing} reference(s) point at files that cannot be read.`),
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
            const found = [];
            if (await refreshNode(r.node_id, found)) {
              lastWarnings = found;
              ctx.refresh();
            }
          } }, "Refresh")))))),
  );
}
