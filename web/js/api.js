// Calls to the service's REST API. Remote pages send the pairing token, which the person
// types in once and which is kept only for this tab (sessionStorage).
import { ask } from "./dom.js";

const TOKEN_KEY = "ekke.pairing-token";

export class ApiError extends Error {
  // body: the answer's JSON when it had some (an import's refusal names its line there).
  constructor(status, message, body = null) {
    super(message);
    this.status = status;
    this.body = body;
  }
}

// The project the page shows, sent with every request as X-Ekke-Project: the service
// refuses a write when another project is active (switched by another client meanwhile)
// instead of applying it there.
let shownProject = null;

export function setShownProject(id) {
  shownProject = id ?? null;
}

export function getShownProject() {
  return shownProject;
}

function headers(json) {
  const out = {};
  if (json) out["Content-Type"] = "application/json";
  const token = sessionStorage.getItem(TOKEN_KEY);
  if (token) out.Authorization = `Bearer ${token}`;
  if (shownProject) out["X-Ekke-Project"] = shownProject;
  return out;
}

let tokenPrompt = null;

// One prompt at a time, however many requests were refused together.
async function askForToken() {
  tokenPrompt ??= ask({
    title: "Pairing token needed",
    text: "This page is open from another machine. Enter the pairing token shown by " +
      "`curl http://localhost:47821/api/pairing` on the machine running EkkE (or on its Connect page).",
    label: "Token",
    type: "password",
  }).then((value) => {
    tokenPrompt = null;
    if (value) sessionStorage.setItem(TOKEN_KEY, value.trim());
    return Boolean(value);
  });
  return tokenPrompt;
}

// A JSON answer's "error" field, or null.
function jsonError(text) {
  try {
    const parsed = JSON.parse(text);
    return typeof parsed?.error === "string" ? parsed : null;
  } catch {
    return null;
  }
}

function describe(status, text, path) {
  const detail = jsonError(text)?.error ?? text.trim();
  if (status === 0) return "The service cannot be reached. Is EkkE running?";
  if (status === 401) return "The service refused the pairing token.";
  if (status === 502) return `The model server failed: ${detail || "no answer"}`;
  if (status === 409 && detail.startsWith("the active project is "))
    return `${detail}. Another client switched projects; reload the page to work on the active one.`;
  return `${detail || `The request failed with status ${status}`} (${path})`;
}

async function send(path, options) {
  let res;
  try {
    res = await fetch(`/api${path}`, options);
  } catch (err) {
    if (err?.name === "AbortError") throw err;
    throw new ApiError(0, describe(0, "", path));
  }
  return res;
}

// Sends a request and answers the parsed JSON (or text; null for an empty answer). A
// refusal for a missing token asks for it once and retries.
export async function api(path, options = {}) {
  return (await apiWithHeaders(path, options)).body;
}

// As api(), answering {body, headers} for the callers that read a response header.
export async function apiWithHeaders(path, { method = "GET", body, signal } = {}) {
  const make = () => ({
    method,
    headers: headers(body !== undefined),
    body: body === undefined ? undefined : JSON.stringify(body),
    signal,
  });
  let res = await send(path, make());
  if (res.status === 401 && (await askForToken())) res = await send(path, make());
  const text = await res.text();
  if (!res.ok) throw new ApiError(res.status, describe(res.status, text, path), jsonError(text));
  if (!text) return { body: null, headers: res.headers };
  const type = res.headers.get("content-type") ?? "";
  return { body: type.includes("json") ? JSON.parse(text) : text, headers: res.headers };
}

// Reads a server-sent-event answer, calling onEvent with each "data:" payload parsed as
// JSON. fetch (not EventSource) so that the token header can be sent. Resolves when the
// stream ends.
export async function readEvents(path, { method = "GET", body, signal, onOpen, onEvent }) {
  const make = () => ({
    method,
    headers: { ...headers(body !== undefined), Accept: "text/event-stream" },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal,
  });
  let res = await send(path, make());
  if (res.status === 401 && (await askForToken())) res = await send(path, make());
  if (!res.ok) throw new ApiError(res.status, describe(res.status, await res.text(), path));
  onOpen?.();
  const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
  let buffer = "";
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    buffer += value.replaceAll("\r\n", "\n");
    let end;
    while ((end = buffer.indexOf("\n\n")) >= 0) {
      const block = buffer.slice(0, end);
      buffer = buffer.slice(end + 2);
      const data = block
        .split("\n")
        .filter((line) => line.startsWith("data:"))
        .map((line) => line.slice(5).replace(/^ /, ""))
        .join("\n");
      if (data) onEvent(JSON.parse(data));
    }
  }
}

// Keeps an event stream open until `signal` aborts: after a drop (the service restarted)
// it reconnects with a growing pause and calls onState("live" | "reconnecting").
export async function followEvents(path, { signal, onEvent, onState }) {
  let pause = 500;
  while (!signal.aborted) {
    try {
      await readEvents(path, {
        signal,
        onOpen: () => {
          pause = 500;
          onState("live");
        },
        onEvent,
      });
    } catch (err) {
      if (signal.aborted) return;
    }
    if (signal.aborted) return;
    onState("reconnecting");
    await new Promise((resolve) => setTimeout(resolve, pause));
    pause = Math.min(pause * 2, 5000);
  }
}

// Follows the dashboard's own stream (/api/dashboard/events): onEvent gets each event in
// order; onMissed is called when some may have been missed (a new connection, or a gap in
// the events' numbering after this page read too slowly), so the view reloads what it shows.
export function followDashboard({ signal, onEvent, onMissed, onState }) {
  let last = null;
  return followEvents("/dashboard/events", {
    signal,
    onEvent: (event) => {
      const gap = last !== null && event.seq !== last + 1;
      last = event.seq;
      if (gap) onMissed();
      else onEvent(event);
    },
    onState: (state) => {
      onState?.(state);
      if (state === "live") {
        last = null;
        onMissed();
      }
    },
  });
}

// The file name a Content-Disposition header gives (its RFC 5987 form first), or null.
export function dispositionFileName(header) {
  if (!header) return null;
  const extended = /filename\*\s*=\s*UTF-8''([^;]+)/i.exec(header);
  if (extended) {
    try {
      return decodeURIComponent(extended[1].trim());
    } catch {
      // a malformed escape: fall back to the plain form
    }
  }
  const plain = /filename\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^;\s]+))/i.exec(header);
  if (!plain) return null;
  return plain[1] !== undefined ? plain[1].replace(/\\(.)/g, "$1") : plain[2];
}

// Saves a GET answer as a file. A plain link cannot carry the pairing token, so the answer
// is fetched with it and handed to the browser as a blob; the answer's Content-Disposition
// names the file. Answers {name, bytes, headers} once the whole answer has arrived.
export async function download(path, { fallbackName, signal } = {}) {
  const make = () => ({ headers: headers(false), signal });
  let res = await send(path, make());
  if (res.status === 401 && (await askForToken())) res = await send(path, make());
  if (!res.ok) {
    const text = await res.text();
    throw new ApiError(res.status, describe(res.status, text, path), jsonError(text));
  }
  const name = dispositionFileName(res.headers.get("content-disposition")) ?? fallbackName ?? "download";
  const blob = await res.blob();
  const url = URL.createObjectURL(blob);
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
  // The browser reads the blob after the click returns; released once it surely has.
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
  return { name, bytes: blob.size, headers: res.headers };
}

// Sends a file as a POST body with XMLHttpRequest, whose upload reports progress (fetch's
// does not): onProgress(sent, total) while it goes. Answers the parsed JSON answer; a
// refusal throws an ApiError (with the answer's JSON in .body). A refusal for a missing
// token asks for it once and sends the file again.
export async function upload(path, file, { contentType, encoding, onProgress, signal } = {}) {
  const once = () =>
    new Promise((resolve, reject) => {
      const xhr = new XMLHttpRequest();
      xhr.open("POST", `/api${path}`);
      for (const [key, value] of Object.entries(headers(false))) xhr.setRequestHeader(key, value);
      xhr.setRequestHeader("Content-Type", contentType ?? "application/octet-stream");
      if (encoding) xhr.setRequestHeader("Content-Encoding", encoding);
      xhr.upload.onprogress = (ev) => onProgress?.(ev.loaded, ev.lengthComputable ? ev.total : file.size);
      xhr.onload = () => resolve({ status: xhr.status, text: xhr.responseText, type: xhr.getResponseHeader("content-type") ?? "" });
      xhr.onerror = () => reject(new ApiError(0, describe(0, "", path)));
      xhr.onabort = () => reject(new DOMException("The upload was cancelled.", "AbortError"));
      signal?.addEventListener("abort", () => xhr.abort(), { once: true });
      xhr.send(file);
    });
  let res = await once();
  if (res.status === 401 && (await askForToken())) res = await once();
  if (res.status < 200 || res.status >= 300)
    throw new ApiError(res.status, describe(res.status, res.text, path), jsonError(res.text));
  if (!res.text) return null;
  return res.type.includes("json") ? JSON.parse(res.text) : res.text;
}

export function isLocalPage() {
  return ["localhost", "127.0.0.1", "[::1]"].includes(location.hostname);
}

// Calls onChange (at most once per burst) whenever something may have changed elsewhere:
// any message on /api/events or /api/dashboard/events (not followed here when the view
// follows that stream itself: `dashboard: false`), and when the tab gets the focus back.
// Ends with `signal`. A browser opens few connections to one host: a view keeps at most
// two streams open.
export function onLiveChange({ signal, onChange, dashboard = true }) {
  let timer = null;
  const trigger = () => {
    if (signal.aborted || timer !== null) return;
    timer = setTimeout(() => {
      timer = null;
      if (!signal.aborted) onChange();
    }, 250);
  };
  const streams = dashboard ? ["/events", "/dashboard/events"] : ["/events"];
  let opened = 0;  // the first open of each stream is not a change
  const onState = (state) => {
    if (state === "live" && ++opened > streams.length) trigger();
  };
  for (const path of streams) followEvents(path, { signal, onEvent: trigger, onState });
  window.addEventListener("focus", trigger, { signal });
  signal.addEventListener("abort", () => clearTimeout(timer), { once: true });
}
