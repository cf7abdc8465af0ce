// #/projects : every project with its export and backups, importing an exported file, and
// the deleted projects kept in the trash. Every step that replaces stored data asks first.
import { api, download, getShownProject, upload } from "../api.js";
import { ask, attempt, clear, formatBytes, formatTime, h, showMessage } from "../dom.js";
import { renderProjectControl } from "../projects.js";

const REASONS = {
  manual: "taken by hand",
  hourly: "hourly",
  "clear-all": "before clear all",
  "delete-nodes": "before deleting notes",
  import: "before an import",
  reembed: "before re-embedding",
  restore: "before a restore",
};

function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

// "My project-2026-12-13.ekke.jsonl.gz" -> "My project": the name an export was saved under,
// without its date and endings.
function projectNameFromFile(fileName) {
  let name = fileName.replace(/\.gz$/i, "").replace(/\.(jsonl|ndjson|json)$/i, "").replace(/\.ekke$/i, "");
  name = name.replace(/-\d{4}-\d{2}-\d{2}$/, "");
  return name.trim() || "Imported project";
}

// "OLD:NEW" lines -> the list of rewrites; throws on a line without an old prefix.
function parseRewrites(text) {
  const out = [];
  text.split("\n").forEach((raw, i) => {
    const line = raw.trim();
    if (!line) return;
    if (line.indexOf(":") <= 0) throw new Error(`Path rewrite line ${i + 1} is not OLD:NEW: ${line}`);
    out.push(line);
  });
  return out;
}

// A file that starts with gzip's magic bytes is sent as gzip-encoded.
async function isGzip(file) {
  const head = new Uint8Array(await file.slice(0, 2).arrayBuffer());
  return head.length === 2 && head[0] === 0x1f && head[1] === 0x8b;
}

function refreshHeader() {
  renderProjectControl(document.getElementById("project-control"));
}

export async function render(root, { params, signal }) {
  root.append(h("h1", {}, "Projects"));
  let projects = await attempt(() => api("/projects", { signal }));
  if (!projects) return;
  const activeId = getShownProject();

  const projectsPanel = h("div", { class: "panel", id: "projects-panel" });
  const backupsPanel = h("div", { class: "panel", id: "backups-panel" });
  const importPanel = h("div", { class: "panel", id: "import-panel" });
  const trashPanel = h("div", { class: "panel", id: "trash-panel" });
  root.append(projectsPanel, backupsPanel, importPanel, trashPanel);

  // ---- projects and export ----
  const noVectors = h("input", { type: "checkbox", id: "export-no-vectors" });
  const exportStatus = h("p", { class: "muted", id: "export-status" });
  async function exportProject(project, button) {
    button.disabled = true;
    const withVectors = !noVectors.checked;
    exportStatus.textContent = `Exporting ${project.name}…`;
    const route = `/projects/${encodeURIComponent(project.id)}/export${withVectors ? "" : "?vectors=false"}`;
    const date = new Date().toISOString().slice(0, 10);
    const saved = await attempt(() => download(route, { fallbackName: `${project.name}-${date}.ekke.jsonl`, signal }));
    button.disabled = false;
    exportStatus.textContent = saved
      ? `Saved ${project.name} as ${saved.name} (${formatBytes(saved.bytes)}${withVectors ? "" : ", without embeddings"}).`
      : "";
  }
  function drawProjects() {
    const rows = projects.map((p) =>
      h("tr", { "data-id": p.id },
        h("td", {}, h("strong", {}, p.name), p.id === activeId ? h("span", { class: "muted" }, " (active)") : null),
        h("td", { class: "muted project-id" }, p.id),
        h("td", {}, p.created_at ? formatTime(p.created_at) : "–"),
        h("td", { class: "actions" },
          h("button", { class: "export", onclick: (ev) => exportProject(p, ev.currentTarget) }, "Export"),
          h("a", { href: `#/projects?backups=${encodeURIComponent(p.id)}`, class: "show-backups" }, "Backups"))));
    clear(projectsPanel,
      h("h2", {}, "Projects"),
      projects.length
        ? h("div", { class: "table-wrap" }, h("table", { id: "project-table" },
            h("thead", {}, h("tr", {}, h("th", {}, "name"), h("th", { class: "project-id" }, "id"), h("th", {}, "created"), h("th", {}, ""))),
            h("tbody", {}, rows)))
        : h("p", { class: "muted" }, "There are no projects yet: create one with New in the header, or import one below."),
      h("label", {}, noVectors, "Export without embeddings (a small, readable file; importing it needs an embedding model)"),
      exportStatus);
  }
  async function reloadProjects() {
    const fresh = await attempt(() => api("/projects", { signal }));
    if (!fresh || signal.aborted) return;
    projects = fresh;
    drawProjects();
    refreshHeader();
  }
  drawProjects();

  // ---- backups of one project (the one the address names, else the active one) ----
  const owner = projects.find((p) => p.id === params.get("backups")) ?? projects.find((p) => p.id === activeId);
  async function reloadBackups() {
    if (!owner) {
      clear(backupsPanel, h("h2", {}, "Backups"), h("p", { class: "muted" }, "Choose a project's Backups above to see them."));
      return;
    }
    const base = `/projects/${encodeURIComponent(owner.id)}/backups`;
    const list = await attempt(() => api(base, { signal }));
    if (!list || signal.aborted) return;
    const backUpNow = async (button) => {
      button.disabled = true;
      const made = await attempt(() => api(base, { method: "POST" }));
      button.disabled = false;
      if (made) showMessage(`Backed up ${owner.name} (${plural(made.nodes, "node", "nodes")}, ${plural(made.tasks, "task", "tasks")}).`, "info");
      await reloadBackups();
    };
    const restore = async (backup, button) => {
      const when = formatTime(backup.at_ms);
      const sure = await ask({
        title: "Restore a backup",
        text: `Restore ${owner.name} to its state of ${when} (${plural(backup.nodes, "node", "nodes")}, ` +
          `${plural(backup.tasks, "task", "tasks")})? A backup of the current state is taken first, so this can be undone.`,
        ok: "Restore",
      });
      if (!sure) return;
      button.disabled = true;
      const out = await attempt(() => api(`${base}/${encodeURIComponent(backup.name)}/restore`, { method: "POST" }));
      button.disabled = false;
      if (out) {
        const before = out.backup ? ` The state before it was kept as the backup of ${formatTime(out.backup.at_ms)}.` : "";
        showMessage(`Restored ${owner.name} to its state of ${when}.${before}`, "info");
      }
      await reloadBackups();
    };
    const rows = list.map((b) =>
      h("tr", { "data-name": b.name },
        h("td", {}, formatTime(b.at_ms)),
        h("td", {}, REASONS[b.reason] ?? b.reason),
        h("td", { class: "nowrap", title: "bytes only this backup holds; files it shares with the project or another backup count nothing" }, formatBytes(b.bytes)),
        h("td", { class: "nowrap" }, String(b.nodes)),
        h("td", { class: "nowrap" }, String(b.tasks)),
        h("td", {}, h("button", { class: "danger restore", onclick: (ev) => restore(b, ev.currentTarget) }, "Restore"))));
    clear(backupsPanel,
      h("div", { class: "row" },
        h("h2", { class: "grow" }, "Backups of ", h("span", { id: "backups-owner" }, owner.name)),
        h("button", { class: "primary", id: "backup-now", onclick: (ev) => backUpNow(ev.currentTarget) }, "Back up now")),
      h("p", { class: "muted" }, "A backup is taken before every step that replaces or removes notes, and hourly while the project changes."),
      list.length
        ? h("div", { class: "table-wrap" }, h("table", { id: "backup-list" },
            h("thead", {}, h("tr", {}, h("th", {}, "time"), h("th", {}, "reason"), h("th", {}, "size on disk"), h("th", {}, "nodes"), h("th", {}, "tasks"), h("th", {}, ""))),
            h("tbody", {}, rows)))
        : h("p", { class: "muted", id: "no-backups" }, "No backups yet."));
  }

  // ---- import ----
  const file = h("input", { type: "file", name: "file", accept: ".jsonl,.ndjson,.gz,application/x-ndjson,application/gzip", required: true });
  const asNew = h("input", { type: "radio", name: "target", value: "new", checked: true });
  const intoActive = h("input", { type: "radio", name: "target", value: "into", disabled: !activeId });
  const newName = h("input", { name: "name", placeholder: "project name", class: "grow" });
  let nameTyped = false;
  newName.addEventListener("input", () => (nameTyped = true));
  file.addEventListener("change", () => {
    if (file.files[0] && !nameTyped) newName.value = projectNameFromFile(file.files[0].name);
  });
  const skipDuplicates = h("input", { type: "checkbox", name: "skip_duplicates" });
  const rewrites = h("textarea", { name: "rewrites", class: "code", rows: 2, placeholder: "/old/checkout:/new/checkout" });
  const submit = h("button", { type: "submit", class: "primary", id: "import-go" }, "Import");
  const progress = h("div", { id: "import-progress", class: "hidden" });
  const result = h("div", { id: "import-result" });
  const activeProject = () => projects.find((p) => p.id === activeId);

  function showProgress(sent, total) {
    progress.classList.remove("hidden");
    const done = sent >= total;
    clear(progress,
      h("progress", { max: Math.max(total, 1), value: sent, "aria-label": "upload progress" }),
      h("span", { class: "muted" }, done
        ? "Sent; the service is checking and storing the file…"
        : `${formatBytes(sent)} of ${formatBytes(total)} sent`));
  }

  function showResult(out, into) {
    const i = out.imported ?? {};
    const s = out.skipped ?? {};
    const name = out.project?.name ?? into?.name ?? "";
    clear(result,
      h("div", { class: "message info", id: "import-counts" },
        h("p", {}, `Imported into ${name}: ${plural(i.nodes ?? 0, "node", "nodes")}, ${plural(i.links ?? 0, "link", "links")}, ` +
          `${plural(i.tasks ?? 0, "task", "tasks")}; skipped ${plural(s.nodes ?? 0, "node", "nodes")}, ${plural(s.tasks ?? 0, "task", "tasks")}.`),
        out.pending > 0 &&
          h("p", { id: "import-pending" }, `${plural(out.pending, "node has", "nodes have")} no embedding yet and ${out.pending === 1 ? "is" : "are"} found by keywords until embedded: `,
            out.reembed
              ? ["the re-embedding job is embedding them now (its progress is on the ", h("a", { href: "#/" }, "Overview"), ")."]
              : "switch to the project and re-embed them from its Overview."),
        !into && out.project && out.project.id !== getShownProject() &&
          h("button", { id: "import-switch", onclick: async () => {
            if ((await attempt(() => api(`/projects/${encodeURIComponent(out.project.id)}/switch`, { method: "POST" }))) !== undefined) {
              refreshHeader();
              window.dispatchEvent(new Event("ekke:project-changed"));
            }
          } }, `Switch to ${out.project.name}`)),
      out.warnings?.length > 0 &&
        h("div", { class: "warning", id: "import-warnings" }, h("strong", {}, "Warnings"), h("ul", {}, out.warnings.map((w) => h("li", {}, w)))));
  }

  function showRefusal(err) {
    const reason = err.body?.error ?? err.message;
    const where = err.body?.line && !/^line \d+/.test(reason) ? `line ${err.body.line}: ` : "";
    clear(result, h("div", { class: "message", id: "import-error" },
      err.status === 400 ? `The file was refused and nothing was changed: ${where}${reason}` : reason));
  }

  let uploading = null;  // the AbortController of the upload in progress
  const cancel = h("button", { type: "button", class: "hidden", id: "import-cancel", onclick: () => uploading?.abort() }, "Cancel");
  async function runImport(ev) {
    ev.preventDefault();
    const chosen = file.files[0];
    if (!chosen) return showMessage("Choose an exported file first.");
    let lines;
    try {
      lines = parseRewrites(rewrites.value);
    } catch (err) {
      return showMessage(err.message);
    }
    const into = intoActive.checked ? activeProject() : null;
    if (intoActive.checked && !into) return showMessage("There is no active project to import into.");
    if (!into && !newName.value.trim()) return showMessage("Name the new project.");
    if (into) {
      const sure = await ask({
        title: "Import into a project",
        text: `Import ${formatBytes(chosen.size)} into ${into.name}? A backup is taken first.`,
        ok: "Import",
      });
      if (!sure) return;
    }
    const query = new URLSearchParams();
    if (!into) query.set("name", newName.value.trim());
    if (skipDuplicates.checked) query.set("skip_duplicates", "true");
    for (const line of lines) query.append("rewrite", line);
    const route = into ? `/projects/${encodeURIComponent(into.id)}/import` : "/projects/import";
    const qs = query.toString();

    clear(result);
    submit.disabled = true;
    cancel.classList.remove("hidden");
    uploading = new AbortController();
    showProgress(0, chosen.size);
    try {
      const out = await upload(qs ? `${route}?${qs}` : route, chosen, {
        contentType: "application/x-ndjson",
        encoding: (await isGzip(chosen)) ? "gzip" : undefined,
        onProgress: showProgress,
        signal: uploading.signal,
      });
      showResult(out ?? {}, into);
      if (!into) await reloadProjects();
      if (into?.id === owner?.id) await reloadBackups();
    } catch (err) {
      if (err?.name === "AbortError") clear(result, h("p", { class: "muted" }, "The import was cancelled; nothing was changed."));
      else showRefusal(err);
    } finally {
      uploading = null;
      submit.disabled = false;
      cancel.classList.add("hidden");
      progress.classList.add("hidden");
    }
  }
  const active = activeProject();
  clear(importPanel,
    h("h2", {}, "Import"),
    h("form", { id: "import-form", onsubmit: runImport },
      h("div", { class: "row" }, file),
      h("div", { class: "row" }, h("label", {}, asNew, "As a new project named"), newName),
      h("div", { class: "row" }, h("label", {}, intoActive,
        active ? ["Into the active project ", h("strong", {}, active.name)] : "Into the active project (none is active)")),
      h("div", { class: "row" }, h("label", {}, skipDuplicates, "Skip notes whose text and topics are already stored")),
      h("label", { class: "block" }, "Path rewrites for file references, one OLD:NEW prefix per line (for a project from another checkout)", rewrites),
      h("div", { class: "row" }, submit, cancel)),
    progress,
    result);

  // ---- trash ----
  async function reloadTrash() {
    const list = await attempt(() => api("/projects/trash", { signal }));
    if (!list || signal.aborted) return;
    const restore = async (entry, button) => {
      button.disabled = true;
      const meta = await attempt(() => api(`/projects/trash/${encodeURIComponent(entry.name)}/restore`, { method: "POST" }));
      button.disabled = false;
      if (!meta) return;
      const renamed = meta.id !== entry.id ? ` under the id ${meta.id} (its old id is in use)` : "";
      showMessage(`Restored ${meta.name}${renamed}.`, "info");
      await Promise.all([reloadProjects(), reloadTrash()]);
    };
    const rows = list.map((t) =>
      h("tr", { "data-name": t.name },
        h("td", {}, h("strong", {}, t.project_name ?? t.id)),
        h("td", {}, formatTime(t.deleted_at_ms)),
        h("td", {}, formatTime(t.expires_at_ms)),
        h("td", { class: "nowrap" }, formatBytes(t.bytes)),
        h("td", {}, h("button", { class: "restore", onclick: (ev) => restore(t, ev.currentTarget) }, "Restore"))));
    clear(trashPanel,
      h("h2", {}, "Trash"),
      h("p", { class: "muted" }, "A deleted project is kept here, with its backups, for 7 days."),
      list.length
        ? h("div", { class: "table-wrap" }, h("table", { id: "trash-list" },
            h("thead", {}, h("tr", {}, h("th", {}, "project"), h("th", {}, "deleted"), h("th", {}, "removed for good"), h("th", {}, "size"), h("th", {}, ""))),
            h("tbody", {}, rows)))
        : h("p", { class: "muted", id: "trash-empty" }, "The trash is empty."));
  }

  await Promise.all([reloadBackups(), reloadTrash()]);
}
