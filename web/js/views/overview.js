// #/ : the active project at a glance, kept current from the dashboard's event stream.
import { api, followDashboard, onLiveChange } from "../api.js";
import { ask, attempt, clear, formatBytes, h, showMessage } from "../dom.js";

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

// A shared project's database: where it is and whether this service reaches it.
function sharedDatabase(status) {
  if (!status || !status.shared) return null;
  const db = status.database;
  const where = `${db.host}/${db.database}`;
  if (db.connected)
    return h("p", { id: "shared-database" }, "Shared with your team through ", h("code", {}, where),
      " · connected", db.root ? [" · checkout here: ", h("code", {}, db.root)] : " · no checkout folder set on this machine (references are shown as stored)");
  return h("div", { class: "warning", id: "shared-database" },
    h("p", {}, h("strong", {}, "The shared database cannot be reached: "), h("code", {}, where),
      db.error ? ` (${db.error})` : "", db.since ? `, since ${new Date(db.since).toLocaleTimeString()}` : ""),
    h("p", {}, db.loaded
      ? "Searches go on from this machine's copy; writes are refused until it is back. EkkE reconnects by itself."
      : "The project is not loaded yet; EkkE loads it as soon as the database answers."));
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
    sharedDatabase(status),
    e.other_dimension_nodes > 0 &&
      h("div", { class: "warning", id: "dimension-warning" },
        `${e.other_dimension_nodes} node(s) have embeddings of another dimension than the ${e.dimension} most nodes have ` +
          "(they were saved with another embedding model). Searches skip them; re-embed them from the Embedding models panel below."),
    h("div", { class: "cards" },
      card("notes", o.notes, "#/knowledge"),
      card("inferences", o.inferences, "#/knowledge?kind=inference"),
      card("plans", o.plans, "#/knowledge?kind=plan"),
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
          o.project && h("tr", {}, h("th", {}, "Backups"), h("td", {}, h("a", { href: `#/projects?backups=${encodeURIComponent(o.project.id)}`, id: "backups-link" }, "Back up, restore, export or import"))),
        ),
      ),
    ),
  ];
  clear(body, ...parts.filter(Boolean));
}

// ---- embedding models and re-embedding ----

const OLLAMA_DEFAULT_MODEL = "mxbai-embed-large:latest";

function spaceName(s) {
  return s.provider === null || s.model === null ? "model unknown" : `${s.provider}/${s.model}`;
}

function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

// Notes searches leave out: the service's count, or (before the active model has made a
// note, when it answers null) the rows it marks as not searched.
function unsearchedCount(report) {
  if (report.unsearched !== null && report.unsearched !== undefined) return report.unsearched;
  return report.spaces.filter((s) => !s.searched).reduce((sum, s) => sum + s.nodes, 0);
}

function isActive(report, s) {
  return s.provider === report.active.provider && s.model === report.active.model;
}

// Switches the active embedder to the one that made a space's notes. OpenAI needs a key,
// asked for in a small inline form; Ollama can only be chosen with its default model.
function useEmbedderControl(s, afterSwitch) {
  const configure = async (body, button) => {
    button.disabled = true;
    const out = await attempt(() => api("/service/configure-provider", { method: "POST", body }));
    button.disabled = false;
    if (out !== undefined) {
      showMessage(`Searches now use ${s.provider}/${s.model}.`, "info");
      afterSwitch();
    }
  };
  if (s.provider === "ollama" && s.model === OLLAMA_DEFAULT_MODEL)
    return h("button", { class: "use-embedder", onclick: (ev) => configure({ provider: "ollama" }, ev.currentTarget) },
      "Use this project's embedder");
  if (s.provider === "openai") {
    const key = h("input", { type: "password", name: "api_key", placeholder: "OpenAI API key", required: true, autocomplete: "off", class: "grow" });
    return h("form", { class: "row use-embedder", onsubmit: (ev) => {
      ev.preventDefault();
      configure({ provider: "openai", api_key: key.value.trim(), embed_model: s.model }, ev.submitter ?? ev.currentTarget.querySelector("button"));
    } }, key, h("button", { type: "submit" }, "Use this project's embedder"));
  }
  return null;
}

function drawSpaces(panel, report, { onReembed, onSwitched }) {
  const a = report.active;
  const activeName = `${a.provider}/${a.model}`;
  const missing = unsearchedCount(report);
  // The switch for a space goes on a row of its own, so that the table fits a phone.
  const rows = report.spaces.map((s) => {
    const control = !s.searched && s.provider !== null && !isActive(report, s) ? useEmbedderControl(s, onSwitched) : null;
    return [
      h("tr", { "data-space": spaceName(s), class: control ? "has-action" : null },
        h("td", {}, spaceName(s), isActive(report, s) ? h("span", { class: "muted" }, " (active)") : null),
        h("td", { class: "nowrap" }, String(s.dim)),
        h("td", { class: "nowrap" }, String(s.nodes)),
        h("td", { class: "nowrap" }, s.searched ? "searched" : h("strong", {}, "not searched"))),
      control && h("tr", { class: "space-action" }, h("td", { colspan: 4 }, control)),
    ];
  });
  clear(panel,
    h("h2", {}, "Embedding models"),
    h("p", {}, "Active embedder: ", h("strong", { id: "active-embedder" }, activeName),
      " · dimension ", a.dim === null || a.dim === undefined ? "not yet known" : String(a.dim)),
    missing > 0 &&
      h("div", { class: "warning", id: "unsearched-notice" },
        h("p", {}, `${plural(missing, "note is", "notes are")} not searched: they were made by another model.`),
        h("div", { class: "row" },
          h("button", { class: "primary", id: "reembed-start", onclick: async (ev) => {
            const button = ev.currentTarget;
            const ok = await ask({ title: `Re-embed ${plural(missing, "note", "notes")} with ${activeName}?`,
              text: "Each is sent to the embedding model again, in the background; a backup of the project is taken first.", ok: `Re-embed ${missing}` });
            if (ok) onReembed(button);
          } }, `Re-embed with ${activeName}`))),
    report.spaces.length
      ? h("div", { class: "table-wrap" }, h("table", { id: "spaces-table" },
          h("thead", {}, h("tr", {}, h("th", {}, "model"), h("th", {}, "dim"), h("th", {}, "notes"), h("th", {}, "searches"))),
          h("tbody", {}, rows)))
      : h("p", { class: "muted" }, "No notes yet."),
  );
}

function drawProgress(panel, job, onCancel) {
  // Nothing to show before any job ran and when nothing is left to do.
  if (!job || (job.state === "idle" && !job.total)) return clear(panel).classList.add("hidden");
  panel.classList.remove("hidden");
  panel.dataset.state = job.state;
  // The status route gives the space as an object, the event stream as its label.
  const space = typeof job.space === "string" && job.space
    ? job.space
    : job.space?.provider ? `${job.space.provider}/${job.space.model}` : "the active embedder";
  const bar = h("progress", { max: Math.max(job.total, 1), value: job.done, "aria-label": "re-embedding progress" });
  clear(panel,
    h("h2", {}, "Re-embedding"),
    bar,
    h("div", { class: "row" },
      h("span", { class: "grow", id: "reembed-status" },
        `${job.state} · ${job.done} / ${job.total} notes into ${space}`,
        job.failed ? ` · ${job.failed} failed` : "",
        job.state === "running" && job.rate ? ` · ${Number(job.rate).toFixed(1)} notes/s` : ""),
      job.state === "running" && h("button", { class: "danger", id: "reembed-cancel", onclick: (ev) => onCancel(ev.currentTarget) }, "Cancel")),
    (job.last_error || job.error) && h("p", { class: "muted", id: "reembed-error" }, "Last error: ", job.last_error ?? job.error),
  );
}

export async function render(root, { signal }) {
  root.append(h("h1", {}, "Overview"));
  let shown = await fetchOverview(signal);
  if (!shown) return;
  const body = h("div", { id: "overview-body" });
  const spacesPanel = h("div", { class: "panel", id: "spaces-panel" });
  const progressPanel = h("div", { class: "panel hidden", id: "reembed-panel" });
  root.append(body, spacesPanel, progressPanel);
  draw(body, shown);

  let job = null;
  // Progress events counted, so an answer that left the service before an event that has
  // already arrived (a job that ends at once) never draws over it.
  let progressEvents = 0;
  const showJob = (next) => {
    job = next;
    drawProgress(progressPanel, job, cancelJob);
  };
  const reloadSpaces = coalesced(async () => {
    const report = await attempt(() => api("/vector-db/spaces", { signal }));
    if (!report || signal.aborted) return;
    drawSpaces(spacesPanel, report, { onReembed: startJob, onSwitched: () => (reloadSpaces(), reloadJob()) });
  });
  const reloadJob = coalesced(async () => {
    const seen = progressEvents;
    const status = await attempt(() => api("/vector-db/reembed", { signal }));
    if (status && !signal.aborted && seen === progressEvents) showJob(status);
  });
  async function startJob(button) {
    button.disabled = true;
    const seen = progressEvents;
    const started = await attempt(() => api("/vector-db/reembed", { method: "POST" }));
    if (!started) {
      button.disabled = false;
      return;
    }
    if (seen === progressEvents) showJob(started);
  }
  async function cancelJob(button) {
    button.disabled = true;
    const status = await attempt(() => api("/vector-db/reembed", { method: "DELETE" }));
    if (status) showJob(status);
    reloadSpaces();
  }
  await Promise.all([reloadSpaces(), reloadJob()]);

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
    onMissed: () => (reload(), reloadSpaces(), reloadJob()),
    onEvent: (event) => {
      if (event.type === "ReembedProgress") {
        progressEvents += 1;
        const ended = event.state !== "running";
        showJob({ ...event, last_error: event.error ?? event.last_error });
        // A finished job moved notes between models: the panel's counts follow.
        if (ended) reloadSpaces(), reload();
      } else if (event.type === "GraphChanged") reload(), reloadSpaces();
      else if (event.queue && event.project === shown.o.project?.id) {
        shown.o.queue = event.queue;
        draw(body, shown);
      } else if (event.queue) reload();
    },
  });
  // Files change without an event (STALE and MISSING counts): coming back to the tab, or
  // any /api/events message, reloads the figures too.
  onLiveChange({ signal, dashboard: false, onChange: () => (reload(), reloadSpaces()) });
  // A shared database's connection changes without an event: a shared project is looked at
  // every few seconds while the view is open.
  const timer = setInterval(() => { if (shown?.status?.shared) reload(); }, 5000);
  signal.addEventListener("abort", () => clearInterval(timer));
}
