// #/chat : questions answered by the chat agent over the knowledge, each step shown as it
// streams in from /api/agent/run.
import { api, readEvents } from "../api.js";
import { attempt, h } from "../dom.js";

const history = [];  // earlier turns of this conversation (kept while the tab lives)

export async function render(root, { signal }) {
  const config = (await attempt(() => api("/service/chat-config", { signal }))) ?? {};
  const provider = h("select", { name: "provider", "aria-label": "provider" },
    ["ollama", "openai", "groq"].map((p) => h("option", { value: p, selected: p === (config.default_provider ?? "ollama") ? "selected" : null }, p)));
  const model = h("input", { name: "model", list: "chat-models", placeholder: "model", value: config.default_model ?? "" });
  const models = h("datalist", { id: "chat-models" });
  const webSearch = h("input", { type: "checkbox", name: "web_search" });
  const question = h("textarea", { name: "question", placeholder: "Ask about this project's knowledge", required: true });
  const send = h("button", { type: "submit", class: "primary" }, "Ask");
  const log = h("div", { class: "chat-log", id: "chat-log" });
  const progress = h("p", { class: "muted", hidden: true }, h("span", { class: "spinner" }), " Working…");

  async function loadModels() {
    const path = provider.value === "ollama" ? "/service/ollama-models" : "/service/models";
    const names = (await attempt(() => api(path, { signal }))) ?? [];
    models.replaceChildren(...names.map((n) => h("option", { value: n })));
    if (!model.value && names.length && provider.value === "ollama") model.value = names[0];
  }
  provider.addEventListener("change", loadModels);
  loadModels();

  root.append(
    h("h1", {}, "Chat"),
    log,
    progress,
    h("form", { class: "panel", onsubmit: async (ev) => {
      ev.preventDefault();
      const task = question.value.trim();
      if (!task) return;
      question.value = "";
      send.disabled = true;
      progress.hidden = false;
      log.append(h("div", { class: "step user" }, task));
      const body = { task, provider: provider.value, history: [...history] };
      if (model.value.trim()) body.model = model.value.trim();
      if (webSearch.checked) body.web_search = true;
      let answer = "";
      try {
        await readEvents("/agent/run", { method: "POST", body, signal, onEvent: (e) => {
          if (e.type === "ToolCall") log.append(h("div", { class: "step muted" }, `Searching with ${e.name}: `, h("code", {}, JSON.stringify(e.args))));
          else if (e.type === "ToolResult") log.append(h("details", { class: "step" }, h("summary", {}, `${e.name} found`), h("pre", {}, e.result)));
          else if (e.type === "AssistantMessage") {
            answer += e.content;
            log.append(h("div", { class: "step assistant" }, e.content));
          } else if (e.type === "Error") log.append(h("div", { class: "step error" }, `The agent failed: ${e.message}`));
          else if (e.type === "Done") log.append(h("div", { class: "step muted done" }, "Done."));
        } });
        history.push({ role: "user", content: task });
        if (answer) history.push({ role: "assistant", content: answer });
      } catch (err) {
        if (err?.name !== "AbortError") log.append(h("div", { class: "step error" }, err.message));
      } finally {
        send.disabled = false;
        progress.hidden = true;
      }
    } },
      question,
      h("div", { class: "row" }, h("label", {}, "Provider", provider), h("label", {}, "Model", model, models),
        h("label", {}, webSearch, "web search (OpenAI, Groq)"), h("span", { class: "grow" }), send)),
  );
}
