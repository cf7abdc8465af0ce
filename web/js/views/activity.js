// #/activity : the MCP call log, newest first, polled for new entries.
import { api } from "../api.js";
import { clear, formatTime, h } from "../dom.js";

const POLL_MS = 1500;
const KEEP = 500;

export async function render(root, { signal }) {
  const status = h("span", { class: "status" }, "loading…");
  const list = h("div", { class: "panel", id: "activity-list" }, h("p", { class: "muted" }, "No MCP calls yet."));
  root.append(h("div", { class: "row" }, h("h1", { class: "grow" }, "Activity"), status), list);
  let lastId = null;
  let shown = 0;

  function entry(e) {
    return h("div", { class: "log-entry", "data-id": e.id },
      h("div", { class: "head" }, h("span", { class: "tool" }, e.tool_name), h("span", { class: "muted" }, formatTime(e.timestamp_ms))),
      h("details", {}, h("summary", {}, "arguments"), h("pre", {}, JSON.stringify(e.args, null, 2))),
      h("details", {}, h("summary", {}, "answer"), h("pre", {}, e.result)));
  }

  async function poll() {
    try {
      const q = lastId === null ? "" : `?since_id=${lastId}`;
      const entries = await api(`/mcp-logs${q}`, { signal });
      if (entries.length) {
        if (shown === 0) clear(list);
        for (const e of entries) list.prepend(entry(e));
        shown += entries.length;
        lastId = entries[entries.length - 1].id;
        while (list.children.length > KEEP) list.lastChild.remove();
      }
      status.textContent = "live";
      status.className = "status live";
    } catch (err) {
      if (signal.aborted) return;
      // The service restarted or is down; its log starts again from id 0.
      status.textContent = "service unreachable, retrying…";
      status.className = "status down";
      lastId = null;
      shown = 0;
      clear(list, h("p", { class: "muted" }, "Waiting for the service…"));
    }
  }

  await poll();
  (async () => {
    while (!signal.aborted) {
      await new Promise((resolve) => setTimeout(resolve, POLL_MS));
      if (!signal.aborted) await poll();
    }
  })();
}
