// Small DOM helpers. Text always goes in as text (never as markup), and nothing sets
// inline styles, so the page runs under a Content-Security-Policy without 'unsafe-inline'.

// h("button", {class: "primary", onclick: fn}, "Save") -> element.
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs ?? {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith("on")) el.addEventListener(key.slice(2), value);
    else if (key === "class") el.className = value;
    else if (key === "value") el.value = value;
    else if (key === "checked" || key === "disabled" || key === "hidden") el[key] = Boolean(value);
    else el.setAttribute(key, value === true ? "" : String(value));
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

export function clear(el, ...children) {
  el.replaceChildren();
  append(el, children);
  return el;
}

// A short text in the page's message bar; errors stay until the next view or a new message.
export function showMessage(text, kind = "error") {
  const bar = document.getElementById("message");
  bar.textContent = text;
  bar.className = kind === "error" ? "message" : "message info";
  bar.hidden = !text;
}

export function clearMessage() {
  showMessage("");
}

// Runs an action that calls the service, showing its failure in words.
export async function attempt(action) {
  try {
    return await action();
  } catch (err) {
    if (err?.name === "AbortError") return undefined;
    showMessage(err?.message ?? String(err));
    return undefined;
  }
}

// A modal question with one optional text field, or a choice among `choices`
// ([{value, label}]). Resolves to the text or the chosen value (or true when there is
// neither), or null when cancelled.
export function ask({ title, text = "", label = null, value = "", type = "text", ok = "OK", choices = null }) {
  const dialog = document.getElementById("ask-dialog");
  const input = document.getElementById("ask-input");
  document.getElementById("ask-title").textContent = title;
  document.getElementById("ask-text").textContent = text;
  const labelEl = document.getElementById("ask-label");
  labelEl.hidden = label === null;
  labelEl.querySelector("span").textContent = label ?? "";
  labelEl.querySelector("#ask-select")?.remove();
  let select = null;
  if (choices) {
    select = h("select", { id: "ask-select" }, choices.map((c) => h("option", { value: c.value }, c.label)));
    input.hidden = true;
    labelEl.append(select);
  } else {
    input.hidden = false;
  }
  input.type = type;
  input.value = value;
  document.getElementById("ask-ok").textContent = ok;
  return new Promise((resolve) => {
    dialog.addEventListener(
      "close",
      () => {
        if (dialog.returnValue !== "ok") resolve(null);
        else if (select) resolve(select.value);
        else resolve(label === null ? true : input.value);
      },
      { once: true },
    );
    dialog.returnValue = "";
    dialog.showModal();
    if (select) select.focus();
    else if (label !== null) input.focus();
  });
}

export function formatTime(ms) {
  return new Date(ms).toLocaleString();
}

export function formatBytes(n) {
  if (n === null || n === undefined) return "–";
  const units = ["B", "KiB", "MiB", "GiB"];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) (n /= 1024), i++;
  return `${i ? n.toFixed(1) : n} ${units[i]}`;
}

export function badge(text, cls = text) {
  return h("span", { class: `badge ${cls}` }, text);
}

// Copies text to the clipboard; falls back to selecting it where the clipboard API is
// not offered (pages not served from localhost).
export async function copyText(text, button) {
  try {
    await navigator.clipboard.writeText(text);
    const old = button.textContent;
    button.textContent = "Copied";
    setTimeout(() => (button.textContent = old), 1500);
  } catch {
    showMessage("Copying is not allowed here; select the text and copy it by hand.", "info");
  }
}
