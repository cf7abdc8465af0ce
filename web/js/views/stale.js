// #/stale : the stale review. Every reference that needs a look (STALE, MISSING, or never
// hashed and its file gone), grouped by file; for each, the note's text beside the
// referenced lines as they are now and what changed since the reference was hashed; and
// what to do about it: mark reviewed, edit the note, remove or re-point the reference,
// delete the note. Bulk actions are confirmed with their count and report their results.
import { api, onLiveChange } from "../api.js";
import { ask, attempt, badge, clear, h } from "../dom.js";
import { lineDiff } from "../diff.js";

// What the last action came to, shown by the renders that follow it (a re-render clears
// the message bar, and a live change may redraw the page right after the action) until the
// next action or a minute later.
let notice = null;
const NOTICE_MS = 60_000;

function plural(n, one, many = `${one}s`) {
  return `${n} ${n === 1 ? one : many}`;
}

// "Re-hashed 3 references; 2 still MISSING (their files cannot be read); 1 not found."
export function resultText(out) {
  const parts = [];
  if (out.fresh) parts.push(`re-hashed ${plural(out.fresh, "reference")}, now fresh`);
  if (out.stale) parts.push(`${plural(out.stale, "reference")} changed again while re-hashing (still STALE)`);
  if (out.missing) parts.push(`${plural(out.missing, "reference")} still MISSING: the file cannot be read, so the stored hash was kept`);
  if (out.removed) parts.push(`removed ${plural(out.removed, "reference")}`);
  if (out.not_found) parts.push(`${plural(out.not_found, "reference")} not found (changed by someone else meanwhile)`);
  if (!parts.length) return "Nothing changed.";
  const text = parts.join("; ");
  return text[0].toUpperCase() + text.slice(1) + ".";
}

function target(r) {
  return { node_id: r.node_id, path: r.path, line_start: r.line_start, line_end: r.line_end };
}

function rangeText(r) {
  if (r.line_start === null) return "whole file";
  return r.line_end !== null && r.line_end !== r.line_start ? `lines ${r.line_start}–${r.line_end}` : `line ${r.line_start}`;
}

function diffView(before, after) {
  const rows = lineDiff(before.split("\n"), after.split("\n"));
  return h("pre", { class: "diff" }, rows.map(([op, text]) =>
    h("span", { class: op === "+" ? "add" : op === "-" ? "del" : "same" }, `${op} ${text}\n`)));
}

export async function render(root, ctx) {
  const { signal } = ctx;
  root.append(h("h1", {}, "Stale references"));
  const shown = notice && Date.now() - notice.at < NOTICE_MS ? notice : null;
  if (shown) root.append(h("div", { class: shown.kind === "error" ? "warning" : "message info", id: "review-result", role: "status" }, shown.text,
    shown.warnings?.length ? h("ul", {}, shown.warnings.map((w) => h("li", {}, w))) : null));
  const review = await attempt(() => api("/dashboard/review", { signal }));
  if (!review) return;
  const all = review.files.flatMap((f) => f.refs);
  if (!all.length) {
    root.append(h("p", { id: "no-stale" }, "Nothing to review: every hashed reference matches its file and every referenced file is there."));
    follow();
    return;
  }

  // One edit request; its outcome is shown on the redrawn page.
  async function send(edits, doing) {
    notice = null;
    const out = await attempt(() => api("/dashboard/review/refs", { method: "POST", body: { edits } }));
    if (out === undefined) return;
    notice = { at: Date.now(), kind: out.missing || out.not_found ? "warn" : "info", text: `${doing}: ${resultText(out)}`,
      warnings: out.results.flatMap((r) => r.warnings) };
    ctx.refresh();
  }

  const stale = all.filter((r) => r.state === "STALE");
  const missing = all.filter((r) => r.state !== "STALE");
  const bulk = h("div", { class: "row" },
    stale.length > 0 && h("button", { id: "review-all-stale", onclick: async () => {
      const ok = await ask({ title: `Mark ${plural(stale.length, "STALE reference")} reviewed?`,
        text: "Each is re-hashed against its file as it is now, without anyone reading the notes. " +
          "Do this only when you know the changes do not affect what the notes say.", ok: `Re-hash ${stale.length}` });
      if (ok) send(stale.map(target), "Mark all STALE reviewed");
    } }, `Mark all STALE reviewed (${stale.length})`),
    missing.length > 0 && h("button", { class: "danger", id: "remove-all-missing", onclick: async () => {
      const ok = await ask({ title: `Remove ${plural(missing.length, "reference")} to missing files?`,
        text: "The notes stay; only their references to files that cannot be read are dropped.", ok: `Remove ${missing.length}` });
      if (ok) send(missing.map((r) => ({ ...target(r), action: "remove" })), "Remove missing references");
    } }, `Remove all MISSING (${missing.length})`));

  root.append(
    h("p", { id: "review-counts" }, `${plural(review.stale, "STALE reference")} (the file changed since the note was checked), ` +
      `${plural(review.missing, "reference")} to files that cannot be read, in ${plural(review.files.length, "file")}.`),
    h("p", { class: "muted" }, "For each one: read the note beside the lines as they are now. If it still holds, Mark reviewed. " +
      "If not, Edit the note (saving re-hashes its references), Re-point the reference, Remove it, or Delete the note."),
    bulk,
    ...review.files.map((f) => h("section", { class: "panel review-file", "data-path": f.path },
      h("h2", { class: "path" }, h("code", {}, f.path), " ", f.exists ? null : badge("MISSING")),
      f.refs.map((r) => refCard(r)))),
  );
  follow();

  function refCard(r) {
    const card = h("article", { class: "review-ref", "data-node": r.node_id, "data-state": r.state });
    const text = h("pre", { class: "note-text" }, r.context);
    let lines;
    if (r.state === "STALE" && r.copy && r.current)
      lines = [h("p", { class: "muted" }, "What changed in these lines since the reference was hashed (− then, + now):"), diffView(r.copy.lines, r.current.lines)];
    else if (r.current)
      lines = [h("p", { class: "muted" }, "The lines as they are now (no copy of them as they were: the reference was hashed before copies were kept):"),
        h("pre", { class: "current-lines" }, r.current.lines)];
    else
      lines = [h("p", { class: "muted" }, "The file cannot be read now."),
        r.copy && [h("p", { class: "muted" }, "The lines as they were when the reference was hashed:"), h("pre", { class: "copy-lines" }, r.copy.lines)]];
    const actions = h("div", { class: "row actions" },
      h("button", { class: "primary", onclick: () => send([target(r)], `Reference of note #${r.node_id} marked reviewed`) }, "Mark reviewed"),
      h("button", { onclick: () => editNote(card, r, text) }, "Edit note"),
      h("button", { onclick: async () => {
        const to = await ask({ title: "Re-point the reference", text: "An absolute path with an optional line range, e.g. /src/app.rs:10-42.",
          label: "New reference", value: `${r.path}${r.line_start !== null ? `:${r.line_start}${r.line_end !== null && r.line_end !== r.line_start ? `-${r.line_end}` : ""}` : ""}`, ok: "Re-point" });
        if (to) send([{ ...target(r), action: "repoint", to: to.trim() }], `Reference of note #${r.node_id} re-pointed`);
      } }, "Re-point…"),
      h("button", { class: "danger", onclick: async () => {
        if (await ask({ title: "Remove this reference?", text: `Note #${r.node_id} keeps its text and other references; this one (${r.path}, ${rangeText(r)}) goes.`, ok: "Remove" }))
          send([{ ...target(r), action: "remove" }], `Reference of note #${r.node_id} removed`);
      } }, "Remove reference"),
      h("button", { class: "danger", onclick: async () => {
        if (!(await ask({ title: `Delete note #${r.node_id}?`, text: "The note, its references and its links are deleted.", ok: "Delete note" }))) return;
        if ((await attempt(() => api("/vector-db/delete-node", { method: "POST", body: { id: r.node_id } }))) === undefined) return;
        notice = { at: Date.now(), kind: "info", text: `Deleted note #${r.node_id}.` };
        ctx.refresh();
      } }, "Delete note"));
    card.append(
      h("header", { class: "row" }, badge(r.state), h("span", {}, rangeText(r)), h("a", { href: `#/knowledge?node=${r.node_id}` }, `note #${r.node_id}`), badge(r.kind)),
      h("div", { class: "review-columns" },
        h("div", {}, h("h3", {}, "The note"), text),
        h("div", {}, h("h3", {}, "The referenced lines"), lines)),
      actions);
    return card;
  }

  function editNote(card, r, textEl) {
    const area = h("textarea", { class: "code", name: "note-text", rows: 8 }, r.context);
    area.value = r.context;
    const form = h("form", { class: "edit-note", onsubmit: async (ev) => {
      ev.preventDefault();
      save.disabled = true;
      const out = await attempt(() => api("/vector-db/edit-node", { method: "POST", body: { node_id: r.node_id, text: area.value } }));
      save.disabled = false;
      if (out === undefined) return;
      notice = { at: Date.now(), kind: out.warnings?.length ? "warn" : "info", text: `Note #${r.node_id} saved, re-embedded and its references re-hashed.`, warnings: out.warnings };
      ctx.refresh();
    } });
    const save = h("button", { type: "submit", class: "primary" }, "Save note");
    clear(form, area, h("div", { class: "row" }, save, h("button", { type: "button", onclick: () => form.replaceWith(textEl) }, "Cancel")));
    textEl.replaceWith(form);
    area.focus();
  }

  // Another client's change (or coming back to the tab) redraws the list, unless a note
  // is being edited here.
  function follow() {
    onLiveChange({ signal, onChange: () => {
      if (!root.querySelector("form.edit-note") && !document.getElementById("ask-dialog").open) ctx.refresh();
    } });
  }
}
