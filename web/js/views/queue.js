// #/queue : the research queue as a board, kept current from the dashboard's event stream.
import { api, followDashboard, getShownProject, onLiveChange } from "../api.js";
import { ask, attempt, clear, formatTime, h } from "../dom.js";

const COLUMNS = [
  ["pending", "Pending"],
  ["in_progress", "In progress"],
  ["done", "Done"],
];

export async function render(root, { signal }) {
  const status = h("span", { class: "status", id: "live-status" }, "connecting…");
  const topic = h("input", { name: "topic", placeholder: "topic", class: "grow", required: true });
  const description = h("input", { name: "description", placeholder: "description (optional)", class: "grow" });
  const board = h("div", { class: "board", id: "queue-board" });
  root.append(
    h("div", { class: "row" }, h("h1", { class: "grow" }, "Queue"), status),
    h("form", { class: "row panel", onsubmit: async (ev) => {
      ev.preventDefault();
      const body = { topic: topic.value };
      if (description.value.trim()) body.description = description.value;
      if (await attempt(() => api("/queue", { method: "POST", body }))) {
        topic.value = description.value = "";
        load();
      }
    } }, topic, description, h("button", { type: "submit", class: "primary" }, "Add task")),
    board,
  );

  let tasks = [];
  let project = getShownProject();  // the project whose queue the board holds
  let loads = 0;  // loads in flight
  let heard = [];  // events that arrived meanwhile, applied again on top of the answer
  async function load() {
    loads += 1;
    let list;
    try {
      list = await attempt(() => api("/queue?include_done=true", { signal }));
    } finally {
      loads -= 1;
    }
    if (!list || signal.aborted) return;
    tasks = list;
    // The answer may predate events already heard: applying them again is harmless.
    for (const event of heard) apply(event);
    if (loads === 0) heard = [];
    draw();
  }

  // Applies one queue change to the board's tasks. Each is idempotent, so an event that
  // the list already reflects changes nothing.
  function apply(event) {
    const at = tasks.findIndex((t) => t.id === event.id);
    switch (event.type) {
      case "TaskAdded":
        if (at < 0) tasks.push(event.task);
        break;
      case "TaskStarted":
      case "TaskEdited":
      case "TaskCompleted":
        if (at >= 0) tasks[at] = event.task;
        break;
      case "TaskDeleted":
        if (at >= 0) tasks.splice(at, 1);
        break;
      case "QueueReordered": {
        const position = new Map(event.ids.map((id, i) => [id, i]));
        const place = (t) => position.get(t.id) ?? event.ids.length;
        tasks.sort((a, b) => place(a) - place(b));
        break;
      }
    }
  }

  function onEvent(event) {
    if (!("project" in event)) return;  // not about the queue or the active project
    if (event.project !== project) {
      // Another project became active: the board shows its queue from now on.
      project = event.project;
      load();
      return;
    }
    if (!event.type.startsWith("Task") && event.type !== "QueueReordered") return;
    if (loads > 0) heard.push(event);
    apply(event);
    // A card being edited stays open; Save or Cancel draws the board.
    if (!board.querySelector("form")) draw();
  }

  const act = (call) => async () => {
    if ((await attempt(call)) !== undefined) load();
  };

  // Moves a task past its neighbour in the same column; the first or last of a column
  // stays where it is (its button is disabled).
  function neighbour(task, delta) {
    const own = tasks.filter((t) => t.status === task.status);
    return own[own.findIndex((t) => t.id === task.id) + delta] ?? null;
  }

  async function move(task, delta) {
    const other = neighbour(task, delta);
    if (!other) return;
    const ids = tasks.map((t) => t.id);
    const i = ids.indexOf(task.id), j = ids.indexOf(other.id);
    [ids[i], ids[j]] = [ids[j], ids[i]];
    await act(() => api("/queue/reorder", { method: "POST", body: { ids } }))();
  }

  async function remove(task) {
    if (await ask({ title: `Delete task #${task.id}?`, text: `"${task.topic}" is removed from the queue.`, ok: "Delete" }))
      await act(() => api(`/queue/${task.id}`, { method: "DELETE" }))();
  }

  async function clearDone(count) {
    if (await ask({ title: `Clear ${count} done task${count === 1 ? "" : "s"}?`, text: "They are removed from the queue.", ok: `Clear ${count}` }))
      await act(() => api("/queue/done", { method: "DELETE" }))();
  }

  function edit(card, task) {
    const t = h("input", { value: task.topic, class: "grow", "aria-label": "topic" });
    const d = h("input", { value: task.description ?? "", class: "grow", "aria-label": "description" });
    clear(card, h("form", { onsubmit: async (ev) => {
      ev.preventDefault();
      const body = { topic: t.value };
      if (d.value.trim()) body.description = d.value;
      await act(() => api(`/queue/${task.id}`, { method: "PATCH", body }))();
    } }, h("div", { class: "row" }, t), h("div", { class: "row" }, d),
      h("div", { class: "actions" }, h("button", { type: "submit", class: "primary" }, "Save"), h("button", { type: "button", onclick: draw }, "Cancel"))));
  }

  function taskCard(task) {
    const card = h("div", { class: "task", "data-id": task.id },
      h("div", { class: "topic" }, task.topic),
      task.description && h("div", {}, task.description),
      h("div", { class: "muted" }, `#${task.id} · added ${formatTime(task.created_at)}`, task.completed_at ? ` · done ${formatTime(task.completed_at)}` : ""));
    const actions = h("div", { class: "actions" });
    if (task.status !== "done") {
      actions.append(
        h("button", { title: "Move up", "aria-label": "move up", disabled: !neighbour(task, -1), onclick: () => move(task, -1) }, "↑"),
        h("button", { title: "Move down", "aria-label": "move down", disabled: !neighbour(task, 1), onclick: () => move(task, 1) }, "↓"),
        h("button", { onclick: () => edit(card, task) }, "Edit"),
        h("button", { onclick: act(() => api(`/queue/${task.id}/complete`, { method: "POST" })) }, "Complete"));
    }
    actions.append(h("button", { class: "danger", onclick: () => remove(task) }, "Delete"));
    card.append(actions);
    return card;
  }

  function draw() {
    clear(board, COLUMNS.map(([key, title]) => {
      const own = tasks.filter((t) => t.status === key);
      return h("section", { class: "column", "data-status": key },
        h("h2", {}, `${title} (${own.length})`),
        own.map(taskCard),
        key === "done" && own.length > 0 && h("button", { onclick: () => clearDone(own.length) }, "Clear done"));
    }));
  }

  await load();
  // Coming back to the tab, or a message on /api/events, reloads the board too: nothing
  // missed while the page slept stays unshown.
  onLiveChange({ signal, dashboard: false, onChange: () => {
    if (!board.querySelector("form")) load();
  } });
  // Every queue change (from the REST API, another page or an agent's MCP call) is applied
  // as it is heard; after a reconnect or a gap the board is reloaded, since events may
  // have been missed.
  followDashboard({
    signal,
    onEvent,
    onMissed: load,
    onState: (state) => {
      status.textContent = state === "live" ? "live" : "reconnecting…";
      status.className = `status ${state === "live" ? "live" : "down"}`;
    },
  });
}
