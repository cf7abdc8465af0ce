// #/settings : embedding provider (and whether it answers, with the steps that fix it), chat
// defaults and API keys, chunk settings. Stored keys are never shown: the service only says
// whether one is set. Values are checked on the page before they are sent; after a save the
// page shows what the service stored.
import { api, isLocalPage } from "../api.js";
import { ask, attempt, clear, h, showMessage } from "../dom.js";

// Problems with chunk settings as typed, by field; empty when they can be sent.
export function chunkProblems({ chunk_size, overlap, link_count }) {
  const out = {};
  const whole = (text) => /^\d+$/.test(String(text).trim());
  if (!whole(chunk_size) || Number(chunk_size) < 1) out.chunk_size = "A chunk size is a whole number of bytes, at least 1.";
  if (!whole(overlap)) out.overlap = "The overlap is a whole number of bytes (0 for none).";
  else if (!out.chunk_size && Number(overlap) >= Number(chunk_size)) out.overlap = `The overlap must be smaller than the chunk size (${chunk_size}).`;
  if (!whole(link_count)) out.link_count = "Links per chunk is a whole number (0 for none).";
  return out;
}

function help(text) {
  return h("p", { class: "field-help" }, text);
}

export async function render(root, ctx) {
  const { signal } = ctx;
  root.append(h("h1", {}, "Settings"));
  const [chat, chunks, overview] = await Promise.all([
    attempt(() => api("/service/chat-config", { signal })),
    attempt(() => api("/vector-db/chunk-config", { signal })),
    attempt(() => api("/dashboard/overview", { signal })),
  ]);

  // ---- embedding provider and its reachability ----
  const provider = h("select", { name: "embed_provider", "aria-label": "embedding provider" },
    ["ollama", "openai"].map((p) => h("option", { value: p, selected: p === overview?.embedding.provider ? "selected" : null }, p)));
  const embedModel = h("input", { name: "embed_model", placeholder: "model (text-embedding-3-small when empty)", class: "grow" });
  const embedKey = h("input", { name: "embed_api_key", type: "password", placeholder: "OpenAI API key", autocomplete: "off", class: "grow" });
  const openaiFields = h("div", { class: "row" }, embedModel, embedKey);
  const embedError = h("p", { class: "field-error", id: "embed-error", hidden: true });
  const now = h("p", { class: "muted", id: "embedder-now" });
  const check = h("div", { id: "embedder-check" });
  const showFields = () => openaiFields.classList.toggle("hidden", provider.value !== "openai");
  provider.addEventListener("change", showFields);
  showFields();

  async function checkEmbedder() {
    clear(check, h("p", { class: "muted" }, h("span", { class: "spinner" }), " Asking the embedding service…"));
    const [o, c] = await Promise.all([
      attempt(() => api("/dashboard/overview", { signal })),
      attempt(() => api("/dashboard/embedder-check", { signal })),
    ]);
    if (o) now.textContent = `In use: ${o.embedding.provider}, model ${o.embedding.model}.`;
    if (!c) return clear(check);
    if (c.ok) clear(check, h("p", { class: "ok", id: "embedder-ok" }, `✓ The embedding service answers (vectors of ${c.dimension} numbers).`));
    else clear(check, h("div", { class: "warning", id: "embedder-down" },
      h("p", {}, `The embedding service does not answer: ${c.error}`),
      h("p", {}, "To fix it:"), h("ol", { class: "fix-steps" }, c.steps.map((s) => h("li", {}, s))),
      h("button", { type: "button", onclick: checkEmbedder }, "Check again")));
  }

  root.append(h("form", { class: "panel", id: "embedding-form", novalidate: true, onsubmit: async (ev) => {
    ev.preventDefault();
    embedError.hidden = true;
    if (provider.value === "openai" && !embedKey.value.trim()) {
      embedError.textContent = "An OpenAI embedder needs an API key: every note and search would fail without one.";
      embedError.hidden = false;
      embedKey.focus();
      return;
    }
    const body = { provider: provider.value };
    if (provider.value === "openai") {
      if (embedModel.value.trim()) body.embed_model = embedModel.value.trim();
      body.api_key = embedKey.value.trim();
    }
    if ((await attempt(() => api("/service/configure-provider", { method: "POST", body }))) !== undefined) {
      embedKey.value = "";
      showMessage("Embedding provider changed (until the service restarts, which goes back to Ollama).", "info");
      await checkEmbedder();
    }
  } },
    h("h2", {}, "Embedding provider"),
    help("Turns every note and every search into vectors. Ollama runs on this machine; OpenAI needs an API key and sends the texts to OpenAI. Notes made by another model are not searched until they are re-embedded (Overview)."),
    now,
    h("div", { class: "row" }, h("label", {}, "Provider", provider), h("button", { type: "submit", class: "primary" }, "Apply")),
    openaiFields, embedError, check));
  checkEmbedder();

  // ---- chat defaults and keys ----
  if (chat) {
    const defProvider = h("select", { name: "default_provider", "aria-label": "default chat provider" },
      h("option", { value: "" }, "(none)"),
      ["ollama", "openai", "groq"].map((p) => h("option", { value: p, selected: p === chat.default_provider ? "selected" : null }, p)));
    const defModel = h("input", { name: "default_model", value: chat.default_model ?? "", placeholder: "default model", class: "grow", list: "default-models" });
    const defModels = h("datalist", { id: "default-models" });
    const loadModels = async () => {
      if (!defProvider.value) return defModels.replaceChildren();
      const out = await attempt(() => api(`/dashboard/chat-models?provider=${defProvider.value}`, { signal }));
      defModels.replaceChildren(...(out?.models ?? []).map((n) => h("option", { value: n })));
    };
    defProvider.addEventListener("change", loadModels);
    loadModels();
    const keyRow = (name, label, isSet) => {
      const input = h("input", { name, type: "password", autocomplete: "off", placeholder: isSet ? "a key is stored; type to replace" : "not set", class: "grow" });
      const save = async (value) => {
        if ((await attempt(() => api("/service/chat-config", { method: "POST", body: { [name]: value } }))) !== undefined) {
          input.value = "";
          ctx.refresh();
        }
      };
      return h("div", { class: "row" },
        h("span", {}, `${label}: `, h("strong", { "data-key-state": name }, isSet ? "set" : "not set")),
        input,
        h("button", { type: "button", onclick: () => input.value && save(input.value) }, "Save key"),
        isSet && h("button", { type: "button", class: "danger", onclick: async () => {
          if (await ask({ title: `Clear the ${label}?`, text: "The stored key is removed; chats with that provider fail until a new one is saved.", ok: "Clear key" })) save("");
        } }, "Clear key"));
    };
    const stored = h("p", { class: "muted", id: "chat-stored" });
    root.append(h("form", { class: "panel", id: "chat-form", onsubmit: async (ev) => {
      ev.preventDefault();
      const body = { default_provider: defProvider.value, default_model: defModel.value.trim() };
      if ((await attempt(() => api("/service/chat-config", { method: "POST", body }))) === undefined) return;
      const now = await attempt(() => api("/service/chat-config", { signal }));
      if (now) stored.textContent = `Saved: provider ${now.default_provider ?? "(none)"}, model ${now.default_model ?? "(none)"}.`;
    } },
      h("h2", {}, "Chat"),
      help("The chat view and /api/agent/run answer with these unless a request names others. Keys are kept on this machine and never shown again."),
      !isLocalPage() && h("p", { class: "warning" }, "Chat settings and keys can only be changed from the machine running EkkE."),
      keyRow("openai_api_key", "OpenAI key", chat.openai_available),
      keyRow("groq_api_key", "Groq key", chat.groq_available),
      h("div", { class: "row" }, h("label", {}, "Default provider", defProvider), h("label", { class: "grow" }, "Default model", defModel, defModels),
        h("button", { type: "submit", class: "primary" }, "Save defaults")),
      stored));
  }

  // ---- chunking ----
  if (chunks) {
    const field = (name) => h("input", { name, type: "number", min: 0, step: 1, value: chunks[name], size: 6, inputmode: "numeric" });
    const size = field("chunk_size"), overlap = field("overlap"), links = field("link_count");
    size.min = 1;
    const errors = { chunk_size: h("span", { class: "field-error" }), overlap: h("span", { class: "field-error" }), link_count: h("span", { class: "field-error" }) };
    const stored = h("p", { class: "muted", id: "chunk-stored" });
    const validate = () => {
      const problems = chunkProblems({ chunk_size: size.value, overlap: overlap.value, link_count: links.value });
      for (const [name, el] of Object.entries(errors)) el.textContent = problems[name] ?? "";
      return Object.keys(problems).length === 0;
    };
    for (const el of [size, overlap, links]) el.addEventListener("input", validate);
    root.append(h("form", { class: "panel", id: "chunk-form", novalidate: true, onsubmit: async (ev) => {
      ev.preventDefault();
      if (!validate()) return;
      const body = { chunk_size: Number(size.value), overlap: Number(overlap.value), link_count: Number(links.value) };
      const saved = await attempt(() => api("/vector-db/chunk-config", { method: "POST", body }));
      if (saved) {
        size.value = saved.chunk_size, overlap.value = saved.overlap, links.value = saved.link_count;
        stored.textContent = `Saved: chunks of ${saved.chunk_size} bytes overlapping by ${saved.overlap}, ${saved.link_count} links per chunk.`;
      }
    } },
      h("h2", {}, "Chunking of new notes"),
      help("Applies to notes added from now on; stored notes keep their chunks."),
      h("label", { class: "block" }, "Chunk size (bytes of text)", size, errors.chunk_size),
      help("A longer text is cut into chunks of about this many bytes, each embedded on its own."),
      h("label", { class: "block" }, "Overlap (bytes)", overlap, errors.overlap),
      help("How much of the end of one chunk the next one repeats, so a sentence cut in two is still found; smaller than the chunk size."),
      h("label", { class: "block" }, "Links per chunk", links, errors.link_count),
      help("How many of the most similar notes each new chunk is linked to (spread search follows these links)."),
      h("div", { class: "row" }, h("button", { type: "submit", class: "primary" }, "Save")),
      stored));
  }
}
