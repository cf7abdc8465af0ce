// The header control: pick the active project, create, rename or delete projects.
import { api } from "./api.js";
import { ask, attempt, clear, h, showMessage } from "./dom.js";

export async function renderProjectControl(root) {
  const projects = (await attempt(() => api("/projects"))) ?? [];
  const active = await attempt(() => api("/projects/active"));
  const select = h(
    "select",
    { "aria-label": "Active project", id: "project-select", onchange: () => switchTo(select.value) },
    projects.length ? null : h("option", { value: "" }, "no project"),
    projects.map((p) => h("option", { value: p.id, selected: p.id === active?.id ? "selected" : null }, p.name)),
  );
  if (!active && projects.length) select.prepend(h("option", { value: "", selected: "selected" }, "choose a project"));

  const changed = () => {
    renderProjectControl(root);
    window.dispatchEvent(new Event("ekke:project-changed"));
  };
  async function switchTo(id) {
    if (!id) return;
    if (await attempt(() => api(`/projects/${encodeURIComponent(id)}/switch`, { method: "POST" })) !== undefined) changed();
  }
  async function create() {
    const name = await ask({ title: "New project", label: "Name", ok: "Create" });
    if (name === null) return;
    const made = await attempt(() => api("/projects", { method: "POST", body: { name } }));
    if (made) await switchTo(made.id);
  }
  async function rename() {
    if (!active) return showMessage("There is no active project to rename.");
    const name = await ask({ title: "Rename project", label: "Name", value: active.name, ok: "Rename" });
    if (name === null) return;
    if ((await attempt(() => api(`/projects/${encodeURIComponent(active.id)}/rename`, { method: "POST", body: { name } }))) !== undefined) changed();
  }
  // Chosen from a list by id: two projects may have the same name.
  async function remove() {
    const others = projects.filter((p) => p.id !== active?.id);
    if (!others.length) return showMessage("Only the active project exists; the active project cannot be deleted.");
    const id = await ask({
      title: "Delete a project",
      text: "Its knowledge, queue and backups go to the trash, where they are kept for 7 days (Projects, Trash). The active project cannot be deleted.",
      label: "Project",
      choices: others.map((p) => ({ value: p.id, label: `${p.name} (${p.id}, created ${new Date(p.created_at).toLocaleDateString()})` })),
      ok: "Delete",
    });
    if (id === null) return;
    const target = others.find((p) => p.id === id);
    if (!target) return;
    if ((await attempt(() => api(`/projects/${encodeURIComponent(target.id)}`, { method: "DELETE" }))) !== undefined) changed();
  }
  clear(
    root,
    select,
    h("button", { onclick: create, title: "Create a project" }, "New"),
    h("button", { onclick: rename, title: "Rename the active project" }, "Rename"),
    h("button", { onclick: remove, title: "Delete a project" }, "Delete"),
  );
}
