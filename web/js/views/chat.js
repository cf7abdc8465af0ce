// #/chat : questions answered by the chat agent over the knowledge, each step shown as it
// streams in from /api/agent/run. The conversation (what is shown and what is sent as
// history) lives as long as the tab, so leaving the view and coming back keeps it; New chat
// starts over.
import { api, readEvents } from "../api.js";
import { attempt, clear, h } from "../dom.js";

const PROVIDERS = ["ollama", "openai", "groq"];

// The conversation: turns sent as history, and every shown entry to draw it again. Kept for
// the tab's life (sessionStorage), so leaving the view or reloading the page keeps it.
const STORE_KEY = "ekke.chat";
const chat = { history: [], entries: [], provider: null, model: null };
try {
  Object.assign(chat, JSON.parse(sessionStorage.getItem(STORE_KEY) ?? "{}"));
} catch {
  // an unreadable record: start a new conversation
}
function keep() {
  try {
    sessionStorage.setItem(STORE_KEY, JSON.stringify(chat));
  } catch {
    // storage full or refused: the conversation still lives in this page
  }
}

// The note ids a search step's answer names ("[id:12 seed score:0.83]" heads each note).
export function usedNotes(result) {
  return [...result.matchAll(/^\[id:(\d+) /gm)].map((m) => Number(m[1]));
}

// What a step found, in words that say so when it found nothing or failed.
export function stepSummary(name, result) {
  if (result.startsWith("(context unavailable")) return `${name} failed: ${result.replace(/^\(context unavailable: |\)$/g, "")}`;
  const ids = usedNotes(result);
  if (ids.length) return `${name} found ${ids.length} note${ids.length === 1 ? "" : "s"}`;
  if (/^No results found\./.test(result)) return `${name} found nothing`;
  return `${name} answered`;
}

function noteLinks(ids) {
  return ids.map((id, i) => [i ? ", " : "", h("a", { href: `#/knowledge?node=${id}` }, `#${id}`)]);
}

function drawEntry(e) {
  switch (e.kind) {
    case "user":
      return h("div", { class: "step user" }, e.text);
    case "call":
      return h("div", { class: "step muted" }, `Searching with ${e.name}: `, h("code", {}, JSON.stringify(e.args)));
    case "result":
      return h("details", { class: "step" }, h("summary", {}, stepSummary(e.name, e.result)), h("pre", {}, e.result));
    case "answer":
      return h("div", { class: "step assistant" }, e.text,
        e.used?.length ? h("div", { class: "used-notes muted" }, "Notes used: ", noteLinks(e.used)) : null);
    case "error":
      return h("div", { class: "step error" }, e.text);
    case "done":
      return h("div", { class: "step muted done" }, "Done.");
  }
  return null;
}

export async function render(root, { signal }) {
  const config = (await attempt(() => api("/service/chat-config", { signal }))) ?? {};
  chat.provider ??= config.default_provider ?? "ollama";
  const provider = h("select", { name: "provider", "aria-label": "provider" },
    PROVIDERS.map((p) => h("option", { value: p, selected: p === chat.provider ? "selected" : null }, p)));
  const model = h("input", { name: "model", list: "chat-models", placeholder: "model", value: chat.model ?? config.default_model ?? "", "aria-label": "model" });
  const models = h("datalist", { id: "chat-models" });
  const modelNote = h("span", { class: "muted", id: "model-note" });
  const webSearch = h("input", { type: "checkbox", name: "web_search" });
  const question = h("textarea", { name: "question", placeholder: "Ask about this project's knowledge (Enter sends, Shift+Enter starts a new line)", required: true });
  const send = h("button", { type: "submit", class: "primary" }, "Ask");
  const log = h("div", { class: "chat-log", id: "chat-log" }, chat.entries.map(drawEntry));
  const progress = h("p", { class: "muted", hidden: true }, h("span", { class: "spinner" }), " Working…");
  const add = (e) => {
    chat.entries.push(e);
    log.append(drawEntry(e));
    keep();
  };

  // The list follows the provider; a model of another provider is not kept.
  let known = [];
  async function loadModels(changed) {
    const p = provider.value;
    const out = await attempt(() => api(`/dashboard/chat-models?provider=${p}`, { signal }));
    if (!out || provider.value !== p) return;
    known = out.models;
    models.replaceChildren(...known.map((n) => h("option", { value: n })));
    // A model of another provider is not kept; an empty one takes the first offered.
    if ((changed && !known.includes(model.value.trim())) || !model.value.trim()) model.value = known[0] ?? "";
    modelNote.textContent = out.error
      ? `Ollama cannot be reached (${out.error}); type a model name.`
      : known.length ? "" : p === "ollama" ? "No chat model is installed in Ollama: ollama pull llama3.2" : "";
    chat.model = model.value;
    keep();
  }
  provider.addEventListener("change", () => {
    chat.provider = provider.value;
    loadModels(true);
  });
  model.addEventListener("change", () => ((chat.model = model.value), keep()));
  loadModels(false);

  const form = h("form", { class: "panel", onsubmit: async (ev) => {
    ev.preventDefault();
    const task = question.value.trim();
    if (!task || send.disabled) return;
    question.value = "";
    send.disabled = true;
    progress.hidden = false;
    add({ kind: "user", text: task });
    const body = { task, provider: provider.value, history: [...chat.history] };
    if (model.value.trim()) body.model = model.value.trim();
    if (webSearch.checked) body.web_search = true;
    let answer = "";
    let used = [];
    try {
      await readEvents("/agent/run", { method: "POST", body, signal, onEvent: (e) => {
        if (e.type === "ToolCall") add({ kind: "call", name: e.name, args: e.args });
        else if (e.type === "ToolResult") {
          used = [...new Set([...used, ...usedNotes(e.result)])];
          add({ kind: "result", name: e.name, result: e.result });
        } else if (e.type === "AssistantMessage") {
          answer += e.content;
          add({ kind: "answer", text: e.content, used });
        } else if (e.type === "Error") add({ kind: "error", text: `The agent failed: ${e.message}` });
        else if (e.type === "Done") add({ kind: "done" });
      } });
      chat.history.push({ role: "user", content: task });
      if (answer) chat.history.push({ role: "assistant", content: answer });
      keep();
    } catch (err) {
      if (err?.name !== "AbortError") add({ kind: "error", text: err.message });
    } finally {
      send.disabled = false;
      progress.hidden = true;
    }
  } },
    question,
    h("div", { class: "row" }, h("label", {}, "Provider", provider), h("label", {}, "Model", model, models),
      h("label", {}, webSearch, "web search (OpenAI, Groq)"), h("span", { class: "grow" }), send),
    modelNote);
  question.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter" && !ev.shiftKey && !ev.isComposing) {
      ev.preventDefault();
      form.requestSubmit();
    }
  });

  const newChat = h("button", { type: "button", id: "new-chat", onclick: () => {
    chat.history = [];
    chat.entries = [];
    keep();
    clear(log);
    question.focus();
  } }, "New chat");
  root.append(h("div", { class: "row" }, h("h1", { class: "grow" }, "Chat"), newChat), log, progress, form);
}
