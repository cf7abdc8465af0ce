// #/connect : how to connect MCP clients, with copy buttons, and how a remote machine
// pairs. The token is fetched only when asked for, and only a local page can get it.
import { api, isLocalPage } from "../api.js";
import { attempt, clear, copyText, h } from "../dom.js";
import { TOOLS } from "../tools.js";

function snippet(title, text, note) {
  const button = h("button", { type: "button", onclick: () => copyText(text, button) }, "Copy");
  return h("div", { class: "panel" }, h("h2", {}, title), note && h("p", { class: "muted" }, note), h("div", { class: "snippet" }, h("pre", {}, text), button));
}

export async function render(root) {
  const url = `${location.protocol}//${location.host}/mcp`;
  root.append(
    h("h1", {}, "Connect an agent"),
    h("p", {}, "EkkE speaks MCP over streamable HTTP at ", h("code", { id: "mcp-url" }, url), "."),
    snippet("Any client (JSON mcpServers)", JSON.stringify({ mcpServers: { ekke: { type: "http", url } } }, null, 2),
      "For clients configured with an mcpServers file, e.g. a project's .mcp.json."),
    snippet("Claude Code (command line)", `claude mcp add --transport http ekke ${url}`),
    snippet("VS Code (GitHub Copilot), .vscode/mcp.json", JSON.stringify({ servers: { ekke: { type: "http", url } } }, null, 2)),
    snippet("Cursor, ~/.cursor/mcp.json", JSON.stringify({ mcpServers: { ekke: { url } } }, null, 2)),
    h("div", { class: "panel" }, h("h2", {}, "The tools"),
      h("table", {}, h("tbody", {}, TOOLS.map(([name, text]) => h("tr", {}, h("td", {}, h("code", {}, name)), h("td", {}, text)))))),
  );

  const tokenArea = h("div", {});
  const pairing = h("div", { class: "panel", id: "pairing" },
    h("h2", {}, "Pairing a remote machine"),
    h("p", {}, "Callers on this machine need nothing. Callers on other machines send ", h("code", {}, "Authorization: Bearer <token>"),
      " (in an MCP client's headers setting) and use this machine's address instead of localhost."),
    tokenArea);
  root.append(pairing);
  if (!isLocalPage()) {
    tokenArea.append(h("p", { class: "muted" }, "The token is shown only on the machine running EkkE: open this page there at http://localhost:47821/#/connect."));
    return;
  }
  const show = h("button", { id: "show-token", onclick: async () => {
    const info = await attempt(() => api("/pairing"));
    if (!info) return;
    const copy = h("button", { type: "button", onclick: () => copyText(info.token, copy) }, "Copy");
    clear(tokenArea,
      h("div", { class: "snippet" }, h("pre", { id: "pairing-token" }, info.token), copy),
      h("p", {}, "Addresses of this machine: ", info.ips.map((ip) => `http://${ip}:${info.port}`).join(", ") || "none found"));
  } }, "Show pairing token");
  tokenArea.append(show);
}
