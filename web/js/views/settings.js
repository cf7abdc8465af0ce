// #/settings : embedding provider, chat defaults and API keys, chunk settings. Stored keys
// are never shown: the service only says whether one is set.
import { api, isLocalPage } from "../api.js";
import { attempt, h, showMessage } from "../dom.js";

export async function render(root, ctx) {
  const { signal } = ctx;
  root.append(h("h1", {}, "Settings"));
  const [chat, chunks, overview] = await Promise.all([
    attempt(() => api("/service/chat-config", { signal })),
    attempt(() => api("/vector-db/chunk-config", { signal })),
    attempt(() => api("/dashboard/overview", { signal })),
  ]);

  // ---- embedding provider ----
  const provider = h("select", { name: "embed_provider", "aria-label": "embedding provider" },
    ["ollama", "openai"].map((p) => h("option", { value: p, selected: p === overview?.embedding.provider ? "selected" : null }, p)));
  const embedModel = h("input", { name: "embed_model", placeholder: "model (provider default when empty)", class: "grow" });
  const embedKey = h("input", { name: "embed_api_key", type: "password", placeholder: "OpenAI API key", autocomplete: "off", class: "grow" });
  root.append(h("form", { class: "panel", id: "embedding-form", onsubmit: async (ev) => {
    ev.preventDefault();
    const body = { provider: provider.value };
    if (embedModel.value.trim()) body.embed_model = embedModel.value.trim();
    if (embedKey.value) body.api_key = embedKey.value;
    if ((await attempt(() => api("/service/configure-provider", { method: "POST", body }))) !== undefined) {
      embedKey.value = "";
      showMessage("Embedding provider changed (until the service restarts, which goes back to Ollama).", "info");
    }
  } },
    h("h2", {}, "Embedding provider"),
    h("p", { class: "muted" }, overview ? `Now: ${overview.embedding.provider}, ${overview.embedding.model}.` : ""),
    h("div", { class: "row" }, provider, embedModel, embedKey, h("button", { type: "submit", class: "primary" }, "Apply"))));

  // ---- chat defaults and keys ----
  if (chat) {
    const defProvider = h("select", { name: "default_provider", "aria-label": "default chat provider" },
      h("option", { value: "" }, "(none)"),
      ["ollama", "openai", "groq"].map((p) => h("option", { value: p, selected: p === chat.default_provider ? "selected" : null }, p)));
    const defModel = h("input", { name: "default_model", value: chat.default_model ?? "", placeholder: "default model", class: "grow" });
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
        isSet && h("button", { type: "button", class: "danger", onclick: () => save("") }, "Clear key"));
    };
    root.append(h("form", { class: "panel", id: "chat-form", onsubmit: async (ev) => {
      ev.preventDefault();
      const body = { default_provider: defProvider.value, default_model: defModel.value.trim() };
      if ((await attempt(() => api("/service/chat-config", { method: "POST", body }))) !== undefined) showMessage("Chat defaults saved.", "info");
    } },
      h("h2", {}, "Chat"),
      !isLocalPage() && h("p", { class: "warning" }, "Chat settings and keys can only be changed from the machine running EkkE."),
      keyRow("openai_api_key", "OpenAI key", chat.openai_available),
      keyRow("groq_api_key", "Groq key", chat.groq_available),
      h("div", { class: "row" }, h("label", {}, "Default provider", defProvider), h("label", { class: "grow" }, "Default model", defModel),
        h("button", { type: "submit", class: "primary" }, "Save defaults"))));
  }

  // ---- chunking ----
  if (chunks) {
    const field = (name) => h("input", { name, type: "number", min: 0, value: chunks[name], size: 6 });
    const size = field("chunk_size"), overlap = field("overlap"), links = field("link_count");
    root.append(h("form", { class: "panel", id: "chunk-form", onsubmit: async (ev) => {
      ev.preventDefault();
      const body = { chunk_size: Number(size.value), overlap: Number(overlap.value), link_count: Number(links.value) };
      const saved = await attempt(() => api("/vector-db/chunk-config", { method: "POST", body }));
      if (saved) {
        size.value = saved.chunk_size, overlap.value = saved.overlap, links.value = saved.link_count;
        showMessage("Chunk settings saved.", "info");
      }
    } },
      h("h2", {}, "Chunking of new notes"),
      h("div", { class: "row" }, h("label", {}, "Chunk size", size), h("label", {}, "Overlap", overlap), h("label", {}, "Links per chunk", links),
        h("button", { type: "submit", class: "primary" }, "Save"))));
  }
}
