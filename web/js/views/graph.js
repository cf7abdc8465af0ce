// #/graph : the notes around a chosen note or a search result, drawn with a small force
// layout on SVG. Chunk-chain edges are solid, semantic links dashed.
import { api } from "../api.js";
import { attempt, clear, h } from "../dom.js";

const SVG = "http://www.w3.org/2000/svg";
const W = 1000, H = 600;

function svg(tag, attrs = {}) {
  const el = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  return el;
}

// Spring-embedder: edges pull, every pair pushes, a weak pull to the centre. Fixed
// iteration count; at most a few hundred nodes are ever drawn.
function layout(nodes, edges) {
  const pos = new Map(nodes.map((n, i) => {
    const a = (2 * Math.PI * i) / Math.max(1, nodes.length);
    return [n.id, { x: W / 2 + 200 * Math.cos(a), y: H / 2 + 200 * Math.sin(a), dx: 0, dy: 0 }];
  }));
  const k = Math.sqrt((W * H) / Math.max(1, nodes.length)) * 0.6;
  for (let step = 0, temp = 60; step < 250; step++, temp *= 0.985) {
    for (const p of pos.values()) (p.dx = (W / 2 - p.x) * 0.01), (p.dy = (H / 2 - p.y) * 0.01);
    const list = [...pos.values()];
    for (let i = 0; i < list.length; i++)
      for (let j = i + 1; j < list.length; j++) {
        const a = list[i], b = list[j];
        let dx = a.x - b.x, dy = a.y - b.y;
        const d = Math.max(1, Math.hypot(dx, dy));
        const f = (k * k) / d / d;
        a.dx += dx * f, a.dy += dy * f, b.dx -= dx * f, b.dy -= dy * f;
      }
    for (const e of edges) {
      const a = pos.get(e.from), b = pos.get(e.to);
      const dx = a.x - b.x, dy = a.y - b.y;
      const d = Math.max(1, Math.hypot(dx, dy));
      const f = d / k / (e.kind === "chain" ? 1 : 2);
      a.dx -= dx * f * 0.1, a.dy -= dy * f * 0.1, b.dx += dx * f * 0.1, b.dy += dy * f * 0.1;
    }
    for (const p of pos.values()) {
      const d = Math.max(1, Math.hypot(p.dx, p.dy));
      p.x = Math.min(W - 20, Math.max(20, p.x + (p.dx / d) * Math.min(d, temp)));
      p.y = Math.min(H - 20, Math.max(20, p.y + (p.dy / d) * Math.min(d, temp)));
    }
  }
  return pos;
}

function draw(data) {
  const pos = layout(data.nodes, data.edges);
  const root = svg("svg", { viewBox: `0 0 ${W} ${H}`, class: "graph", role: "img", "aria-label": "knowledge graph" });
  for (const e of data.edges) {
    const a = pos.get(e.from), b = pos.get(e.to);
    root.append(svg("line", { x1: a.x, y1: a.y, x2: b.x, y2: b.y, class: e.kind }));
  }
  for (const n of data.nodes) {
    const p = pos.get(n.id);
    const g = svg("g", { "data-id": n.id });
    const c = svg("circle", { cx: p.x, cy: p.y, r: n.seed ? 11 : 8, class: `${n.kind}${n.seed ? " seed" : ""}` });
    const title = svg("title");
    title.textContent = `#${n.id} ${n.preview}`;
    c.append(title);
    c.addEventListener("click", () => (location.hash = `#/knowledge?node=${n.id}`));
    const label = svg("text", { x: p.x + 12, y: p.y + 4 });
    label.textContent = `#${n.id} ${n.preview.slice(0, 24)}`;
    g.append(c, label);
    root.append(g);
  }
  return root;
}

export async function render(root, { params, signal }) {
  const node = params.get("node");
  const q = params.get("q") ?? "";
  const query = h("input", { name: "query", placeholder: "search, then draw the results and their neighbours", class: "grow", value: q });
  const idInput = h("input", { name: "node", placeholder: "node id", value: node ?? "", size: 8 });
  root.append(
    h("h1", {}, "Graph"),
    h("form", { class: "row", onsubmit: (ev) => (ev.preventDefault(), (location.hash = `#/graph?q=${encodeURIComponent(query.value)}`)) },
      query, h("button", { type: "submit", class: "primary" }, "Search")),
    h("form", { class: "row", onsubmit: (ev) => (ev.preventDefault(), (location.hash = `#/graph?node=${encodeURIComponent(idInput.value.trim())}`)) },
      h("label", {}, "Around node"), idInput, h("button", { type: "submit" }, "Draw")),
  );
  const area = h("div", { class: "graph-wrap", id: "graph-area" });
  root.append(area);
  let seeds = [];
  if (node) seeds = [node];
  else if (q) {
    clear(area, h("p", {}, h("span", { class: "spinner" }), " Searching…"));
    const hits = await attempt(() => api("/dashboard/search", { method: "POST", body: { query: q, k: 5 }, signal }));
    seeds = (hits ?? []).map((n) => n.id);
  } else {
    // Nothing chosen yet: start from the first few notes.
    const page = await attempt(() => api("/dashboard/nodes?limit=3", { signal }));
    seeds = (page?.items ?? []).map((n) => n.id);
  }
  if (!seeds.length) return clear(area, h("p", { class: "muted" }, "Nothing to draw yet: the graph is empty or nothing matched."));
  const data = await attempt(() => api(`/dashboard/graph?ids=${seeds.join(",")}&depth=2`, { signal }));
  if (!data) return clear(area);
  if (!data.nodes.length) return clear(area, h("p", { class: "muted" }, "No such node."));
  clear(area,
    h("div", { class: "legend" }, h("span", {}, "solid: chunk chain"), h("span", {}, "dashed: semantic link"), h("span", {}, "ringed: starting notes"), h("span", {}, `${data.nodes.length} notes; click one to open it`)),
    draw(data));
}
