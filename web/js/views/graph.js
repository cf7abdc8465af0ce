// #/graph : the notes around a chosen note or a search result, drawn with a small force
// layout on SVG. Chunk-chain edges are solid, semantic links dashed. Zoom (wheel, buttons,
// pinch) and pan (drag); a legend; depth and link-kind toggles; the service draws at most
// 200 notes and the page says when that cap was reached.
import { api } from "../api.js";
import { attempt, clear, h } from "../dom.js";

const SVG = "http://www.w3.org/2000/svg";
const CAP = 200;  // the most notes /dashboard/graph answers

function svg(tag, attrs = {}) {
  const el = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  return el;
}

// Spring-embedder on a canvas that grows with the number of notes, so that labels keep
// room; nothing is pinned to a border (the view zooms to fit instead). Fixed iteration count.
export function layout(nodes, edges) {
  const side = Math.max(600, Math.sqrt(nodes.length) * 110);
  const pos = new Map(nodes.map((n, i) => {
    // A spiral start spreads the notes evenly whatever their number.
    const r = (side / 2.5) * Math.sqrt((i + 0.5) / Math.max(1, nodes.length));
    const a = i * 2.399963;
    return [n.id, { x: r * Math.cos(a), y: r * Math.sin(a), dx: 0, dy: 0 }];
  }));
  const k = side / Math.sqrt(Math.max(1, nodes.length)) * 0.75;
  const list = [...pos.values()];
  for (let step = 0, temp = side / 8; step < 300; step++, temp *= 0.985) {
    for (const p of list) (p.dx = -p.x * 0.02), (p.dy = -p.y * 0.02);
    for (let i = 0; i < list.length; i++)
      for (let j = i + 1; j < list.length; j++) {
        const a = list[i], b = list[j];
        const dx = a.x - b.x, dy = a.y - b.y;
        const d2 = Math.max(1, dx * dx + dy * dy);
        const f = (k * k) / d2;
        a.dx += dx * f, a.dy += dy * f, b.dx -= dx * f, b.dy -= dy * f;
      }
    for (const e of edges) {
      const a = pos.get(e.from), b = pos.get(e.to);
      const dx = a.x - b.x, dy = a.y - b.y;
      const d = Math.max(1, Math.hypot(dx, dy));
      const f = (d / k) * (e.kind === "chain" ? 0.12 : 0.05);
      a.dx -= dx * f, a.dy -= dy * f, b.dx += dx * f, b.dy += dy * f;
    }
    for (const p of list) {
      const d = Math.max(1, Math.hypot(p.dx, p.dy));
      p.x += (p.dx / d) * Math.min(d, temp);
      p.y += (p.dy / d) * Math.min(d, temp);
    }
  }
  return pos;
}

function bounds(pos) {
  const xs = [...pos.values()].map((p) => p.x), ys = [...pos.values()].map((p) => p.y);
  const pad = 60;
  return { x: Math.min(...xs) - pad, y: Math.min(...ys) - pad, w: Math.max(...xs) - Math.min(...xs) + 2 * pad + 120, h: Math.max(...ys) - Math.min(...ys) + 2 * pad };
}

function draw(data, showLabels) {
  const pos = layout(data.nodes, data.edges);
  const box = bounds(pos);
  let view = { ...box };
  const root = svg("svg", { class: "graph", role: "img", "aria-label": "knowledge graph", preserveAspectRatio: "xMidYMid meet" });
  const setView = () => root.setAttribute("viewBox", `${view.x} ${view.y} ${view.w} ${view.h}`);
  setView();
  const edges = svg("g");
  for (const e of data.edges) {
    const a = pos.get(e.from), b = pos.get(e.to);
    edges.append(svg("line", { x1: a.x, y1: a.y, x2: b.x, y2: b.y, class: e.kind }));
  }
  root.append(edges);
  // Labels only for the starting notes and, when there are few notes, for all; the rest
  // show theirs on hover (title) so that 200 labels never pile up.
  const labelAll = showLabels ?? data.nodes.length <= 40;
  // Sizes follow the drawing's extent, so that notes and labels stay readable when it is fit
  // to the screen.
  const unit = Math.max(1, box.w / 900);
  for (const n of data.nodes) {
    const p = pos.get(n.id);
    const g = svg("g", { "data-id": n.id, tabindex: 0, role: "link", "aria-label": `note ${n.id}: ${n.preview.slice(0, 60)}` });
    const c = svg("circle", { cx: p.x, cy: p.y, r: (n.seed ? 11 : 8) * unit, class: `${n.kind}${n.seed ? " seed" : ""}` });
    const title = svg("title");
    title.textContent = `#${n.id} ${n.preview}`;
    c.append(title);
    const openNote = () => (location.hash = `#/knowledge?node=${n.id}`);
    g.addEventListener("click", () => !root.dataset.dragged && openNote());
    g.addEventListener("keydown", (ev) => ev.key === "Enter" && openNote());
    g.append(c);
    if (labelAll || n.seed) {
      const label = svg("text", { x: p.x + 12 * unit, y: p.y + 4 * unit, class: "label", "font-size": 12 * unit });
      label.textContent = `#${n.id} ${n.preview.slice(0, 24)}`;
      g.append(label);
    }
    root.append(g);
  }

  // Zoom about a point (in the drawing's units) by `factor` (< 1 zooms in).
  const zoom = (factor, cx = view.x + view.w / 2, cy = view.y + view.h / 2) => {
    const w = Math.min(box.w * 8, Math.max(box.w / 20, view.w * factor));
    const f = w / view.w;
    view = { x: cx - (cx - view.x) * f, y: cy - (cy - view.y) * f, w, h: view.h * f };
    setView();
  };
  const toDrawing = (ev) => {
    const r = root.getBoundingClientRect();
    const scale = Math.max(view.w / r.width, view.h / r.height);
    return { x: view.x + (ev.clientX - r.left) * scale, y: view.y + (ev.clientY - r.top) * scale, scale };
  };
  root.addEventListener("wheel", (ev) => {
    ev.preventDefault();
    const p = toDrawing(ev);
    zoom(ev.deltaY > 0 ? 1.15 : 1 / 1.15, p.x, p.y);
  }, { passive: false });
  // Drag pans; two pointers pinch.
  const pointers = new Map();
  let pinch = null;
  root.addEventListener("pointerdown", (ev) => {
    pointers.set(ev.pointerId, { x: ev.clientX, y: ev.clientY });
    delete root.dataset.dragged;
    if (pointers.size === 2) {
      const [a, b] = [...pointers.values()];
      pinch = Math.hypot(a.x - b.x, a.y - b.y);
    }
  });
  root.addEventListener("pointermove", (ev) => {
    const last = pointers.get(ev.pointerId);
    if (!last) return;
    const now = { x: ev.clientX, y: ev.clientY };
    pointers.set(ev.pointerId, now);
    if (pointers.size === 2 && pinch) {
      const [a, b] = [...pointers.values()];
      const d = Math.hypot(a.x - b.x, a.y - b.y);
      if (d > 0) zoom(pinch / d);
      pinch = d;
      return;
    }
    const { scale } = toDrawing(ev);
    const dx = (now.x - last.x) * scale, dy = (now.y - last.y) * scale;
    if (Math.abs(dx) + Math.abs(dy) > 0) {
      if (!root.hasPointerCapture(ev.pointerId)) root.setPointerCapture(ev.pointerId);
      root.dataset.dragged = "yes";
    }
    view.x -= dx, view.y -= dy;
    setView();
  });
  const up = (ev) => {
    pointers.delete(ev.pointerId);
    if (pointers.size < 2) pinch = null;
  };
  root.addEventListener("pointerup", up);
  root.addEventListener("pointercancel", up);
  const controls = h("div", { class: "row graph-controls" },
    h("button", { type: "button", "aria-label": "zoom in", onclick: () => zoom(1 / 1.4) }, "+"),
    h("button", { type: "button", "aria-label": "zoom out", onclick: () => zoom(1.4) }, "−"),
    h("button", { type: "button", onclick: () => ((view = { ...box }), setView()) }, "Fit"));
  return { root, controls };
}

export async function render(root, { params, signal }) {
  const node = params.get("node");
  const q = params.get("q") ?? "";
  const depth = Math.min(3, Math.max(1, Number(params.get("depth") ?? 2) || 2));
  const go = (changes) => {
    const next = new URLSearchParams(params);
    for (const [k, v] of Object.entries(changes)) v === null || v === "" ? next.delete(k) : next.set(k, v);
    location.hash = `#/graph?${next}`;
  };
  const query = h("input", { name: "query", placeholder: "search, then draw the results and their neighbours", class: "grow", value: q });
  const idInput = h("input", { name: "node", placeholder: "node id", value: node ?? "", size: 8, inputmode: "numeric" });
  const depthSelect = h("select", { name: "depth", "aria-label": "depth" },
    [1, 2, 3].map((d) => h("option", { value: d, selected: d === depth ? "selected" : null }, `${d} hop${d === 1 ? "" : "s"}`)));
  depthSelect.addEventListener("change", () => go({ depth: depthSelect.value }));
  const showChain = h("input", { type: "checkbox", name: "chain", checked: true });
  const showLink = h("input", { type: "checkbox", name: "link", checked: true });
  root.append(
    h("h1", {}, "Graph"),
    h("form", { class: "row", onsubmit: (ev) => (ev.preventDefault(), go({ q: query.value, node: null })) },
      query, h("button", { type: "submit", class: "primary" }, "Search")),
    h("form", { class: "row", onsubmit: (ev) => (ev.preventDefault(), go({ node: idInput.value.trim(), q: null })) },
      h("label", {}, "Around node"), idInput, h("button", { type: "submit" }, "Draw"),
      h("label", {}, "Depth", depthSelect), h("label", {}, showChain, "chunk chain"), h("label", {}, showLink, "semantic links")),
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
    // Nothing chosen yet: start from the newest notes.
    const page = await attempt(() => api("/dashboard/nodes?limit=3", { signal }));
    seeds = (page?.items ?? []).map((n) => n.id);
  }
  if (!seeds.length) return clear(area, h("p", { class: "muted" }, "Nothing to draw yet: the graph is empty or nothing matched."));
  const data = await attempt(() => api(`/dashboard/graph?ids=${seeds.join(",")}&depth=${depth}`, { signal }));
  if (!data) return clear(area);
  if (!data.nodes.length) return clear(area, h("p", { class: "muted" }, "No such node."));
  const { root: picture, controls } = draw(data);
  const toggle = () => {
    picture.classList.toggle("hide-chain", !showChain.checked);
    picture.classList.toggle("hide-link", !showLink.checked);
  };
  showChain.addEventListener("change", toggle);
  showLink.addEventListener("change", toggle);
  const capped = data.nodes.length >= CAP;
  clear(area,
    h("div", { class: "legend", id: "graph-legend" },
      h("span", {}, h("span", { class: "swatch knowledge" }), "note"), h("span", {}, h("span", { class: "swatch inference" }), "inference"),
      h("span", {}, h("span", { class: "swatch plan" }), "plan"), h("span", {}, "solid: chunk chain"), h("span", {}, "dashed: semantic link"),
      h("span", {}, "ringed: starting notes")),
    h("div", { class: "row" }, controls, h("span", { class: "muted grow", id: "graph-count" },
      capped ? `${data.nodes.length} notes: the graph is cut at ${CAP} notes; choose fewer hops or another note to see the rest.`
        : `${data.nodes.length} notes within ${depth} hop${depth === 1 ? "" : "s"}; drag to pan, wheel or +/− to zoom, click a note to open it.`)),
    picture);
}
