// #/ : the active project at a glance, kept current from the dashboard's event stream.
import { api, followDashboard } from "../api.js";
import { attempt, clear, formatBytes, h } from "../dom.js";

function card(label, value, href) {
  const body = [h("div", { class: "value" }, String(value)), h("div", { class: "label" }, label)];
  return h("div", { class: "card" }, href ? h("a", { href }, body) : body);
}

// What went wrong with the project's files (served read-only, a file set aside) and
// what to do about it; nothing when all is well.
function projectProblems(status) {
  if (!status || (!status.read_only && status.set_aside.length === 0)) return null;
  return h("div", { class: "warning", id: "project-status" },
    status.read_only && h("p", {}, h("strong", {}, "This project is read-only: "), status.read_only_reason),
    status.set_aside.length > 0 &&
      h("ul", {}, status.set_aside.map((f) =>
        h("li", {}, `${f.file} could not be decoded${f.why ? ` (${f.why})` : ""}; it was kept as `,
          h("code", {}, f.kept_as), ` on ${new Date(f.at).toLocaleString()}.`))),
    h("p", {}, h("strong", {}, "What to do: ")),
    h("ul", {}, status.what_to_do.map((text) => h("li", {}, text))),
  );
}

// Calls `run` now, or once more after the call in progress when one is, so that a burst
// of triggers costs at most two calls.
function coalesced(run) {
  let running = false;
  let again = false;
  return async function trigger() {
    if (running) {
      again = true;
      return;
    }
    running = true;
    try {
      do {
        again = false;
        await run();
      } while (again);
    } finally {
      running = false;
    }
  };
}

async function fetchOverview(signal) {
  const o = await attempt(() => api("/dashboard/overview", { signal }));
  if (!o) return null;
  const status = o.project
    ? await attempt(() => api(`/projects/${encodeURIComponent(o.project.id)}/status`, { signal }))
    : null;
  return { o, status };
}

function draw(body, { o, status }) {
  const e = o.embedding;
  // Parts left out (null, false) are dropped, not shown as text.
  const parts = [
    h("p", {}, o.project ? ["Active project: ", h("strong", { id: "active-project" }, o.project.name)] : "No project is active, so nothing can be saved: create one with New in the header."),
    projectProblems(status),
    e.other_dimension_nodes > 0 &&
      h("div", { class: "warning", id: "dimension-warning" },
        `${e.other_dimension_nodes} node(s) have embeddings of another dimension than the ${e.dimension} most nodes have ` +
          "(they were saved with another embedding model). Searches skip them; re-add their text with the current model."),
    h("div", { class: "cards" },
      card("notes", o.notes, "#/knowledge"),
      card("inferences", o.inferences, "#/knowledge?topic=inference"),
      card("plans", o.plans, "#/knowledge?topic=plan"),
      card("queued tasks", o.queue.pending + o.queue.in_progress, "#/queue"),
      card("STALE references", o.stale, "#/stale"),
      card("MISSING references", o.missing, "#/stale"),
    ),
    h("div", { class: "panel" },
      h("h2", {}, "Storage and embeddings"),
      h("table", {},
        h("tbody", {},
          h("tr", {}, h("th", {}, "Graph file"), h("td", {}, o.graph_file ? `${formatBytes(o.graph_file.bytes)} (${o.graph_file.path})` : "–")),
          h("tr", {}, h("th", {}, "Nodes"), h("td", {}, String(o.nodes))),
          h("tr", {}, h("th", {}, "Embedding provider"), h("td", {}, e.provider)),
          h("tr", {}, h("th", {}, "Embedding model"), h("td", {}, e.model)),
          h("tr", {}, h("th", {}, "Dimension"), h("td", {}, e.dimension ? String(e.dimension) : "– (no nodes yet)")),
          h("tr", {}, h("th", {}, "Queue"), h("td", {}, `${o.queue.pending} pending, ${o.queue.in_progress} in progress, ${o.queue.done} done`)),
        ),
      ),
    ),
  ];
  clear(body, ...parts.filter(Boolean));
}

export async function render(root, { signal }) {
  root.append(h("h1", {}, "Overview"));
  let shown = await fetchOverview(signal);
  if (!shown) return;
  const body = h("div", { id: "overview-body" });
  root.append(body);
  draw(body, shown);

  // A graph change (any project's count, a switch) reloads the figures; a queue change
  // carries the queue's counts itself.
  const reload = coalesced(async () => {
    const fresh = await fetchOverview(signal);
    if (!fresh || signal.aborted) return;
    shown = fresh;
    draw(body, shown);
  });
  followDashboard({
    signal,
    onMissed: reload,
    onEvent: (event) => {
      if (event.type === "GraphChanged") reload();
      else if (event.queue && event.project === shown.o.project?.id) {
        shown.o.queue = event.queue;
        draw(body, shown);
      } else if (event.queue) reload();
    },
  });
}
