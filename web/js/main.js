// The dashboard's entry: one view per address (#/, #/knowledge, ...), the project
// control in the header, and the shared message bar.
import { api, getShownProject, setShownProject } from "./api.js";
import { clear, clearMessage, h } from "./dom.js";
import { renderProjectControl } from "./projects.js";
import * as overview from "./views/overview.js";
import * as knowledge from "./views/knowledge.js";
import * as stale from "./views/stale.js";
import * as graph from "./views/graph.js";
import * as queue from "./views/queue.js";
import * as activity from "./views/activity.js";
import * as chat from "./views/chat.js";
import * as settings from "./views/settings.js";
import * as connect from "./views/connect.js";
import * as projects from "./views/projects.js";

const views = { "": overview, knowledge, stale, graph, queue, activity, chat, projects, settings, connect };
const titles = { "": "Overview", knowledge: "Knowledge", stale: "Stale references", graph: "Graph", queue: "Queue",
  activity: "Activity", chat: "Chat", projects: "Projects", settings: "Settings", connect: "Connect" };

let current = null;  // {controller, name, hash, view}

// "#/knowledge?node=3" -> {name: "knowledge", params: URLSearchParams("node=3")}
function parseHash() {
  const hash = location.hash.replace(/^#\/?/, "");
  const [name, query = ""] = hash.split("?");
  return { name, params: new URLSearchParams(query) };
}

async function show(force = false) {
  const { name, params } = parseHash();
  const view = views[name];
  // A view that can follow a change of its own address in place (opening a note keeps the
  // list and the search results where they are) is not drawn again.
  if (!force && current && current.name === name && view?.update && !current.controller.signal.aborted &&
      view.update(params)) {
    current.hash = location.hash;
    return;
  }
  // Drawn again at the same address (a live change, an action's result): keep the place.
  const keepScroll = current && current.hash === location.hash ? window.scrollY : null;
  current?.controller.abort();
  const controller = new AbortController();
  current = { controller, name, hash: location.hash };
  document.title = `${titles[name] ?? "Not found"} · EkkE`;
  for (const link of document.querySelectorAll("#nav a")) {
    const here = link.getAttribute("href") === `#/${name}`;
    link.classList.toggle("current", here);
    if (here) link.setAttribute("aria-current", "page");
    else link.removeAttribute("aria-current");
  }
  clearMessage();
  const root = clear(document.getElementById("view"));
  if (!view) {
    root.append(h("h1", {}, "Not found"), h("p", {}, "There is no view at this address. "), h("a", { href: "#/" }, "Back to the overview"));
    return;
  }
  root.dataset.view = name || "overview";
  root.dataset.ready = "";
  await syncShownProject();
  if (controller.signal.aborted) return;
  await view.render(root, { params, signal: controller.signal, refresh: () => show(true) });
  if (!controller.signal.aborted) {
    root.dataset.ready = "yes";
    if (keepScroll !== null) window.scrollTo(0, keepScroll);
  }
}

// Each view shows the project active when it is drawn; its writes name that project.
async function syncShownProject() {
  let active;
  try {
    active = await api("/projects/active");
  } catch {
    return;  // the view reports the failure itself
  }
  const id = active?.id ?? null;
  if (id !== getShownProject()) {
    setShownProject(id);
    renderProjectControl(document.getElementById("project-control"));
  }
}

window.addEventListener("hashchange", () => show());
// Leaving the page closes the view's streams at once: a browser opens only a few
// connections to one host, and streams of a page being left must not hold them.
window.addEventListener("pagehide", () => current?.controller.abort());
// A project switch changes what every view shows.
window.addEventListener("ekke:project-changed", () => show(true));
renderProjectControl(document.getElementById("project-control"));
show(true);
