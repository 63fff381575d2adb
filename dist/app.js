// The stand-in interface: shows the vault and the open workspace through the program's commands.
const root = document.getElementById("root");

function invoke(name, args) {
  const api = window.__lunso;
  if (!api || typeof api.invoke !== "function") {
    return Promise.reject(new Error("The command bridge is not available."));
  }
  try {
    return Promise.resolve(api.invoke(name, args ?? {}));
  } catch (e) {
    return Promise.reject(e);
  }
}

function errorText(e) {
  if (typeof e === "string") return e;
  if (e && typeof e.message === "string") return e.message;
  try { return JSON.stringify(e); } catch { return String(e); }
}

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === "class") node.className = v;
    else if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v);
  }
  for (const c of children) node.append(c);
  return node;
}

function vaultCard(status, failure) {
  const card = el("section", { class: "card" }, el("h2", {}, "Vault"));
  if (failure !== undefined) {
    card.append(el("p", { class: "error" }, "Could not read the vault status: " + errorText(failure)));
    return card;
  }
  const rows = [
    ["Vault folder", status.folder],
    ["Wiki", status.wikiRoot],
    ["Sources", status.sourcesRoot],
    ["Open workspace", status.workspace ?? "none"],
  ];
  const dl = el("dl");
  for (const [label, value] of rows) dl.append(el("dt", {}, label), el("dd", {}, String(value ?? "")));
  card.append(dl);
  return card;
}

function workspaceCard(status, entries, failure) {
  const title = status && status.workspace ? "Workspace \u00b7 " + status.workspace : "Workspace";
  const card = el("section", { class: "card" }, el("h2", {}, title));
  if (failure !== undefined) {
    card.append(el("p", { class: "error" }, "Could not list the workspace: " + errorText(failure)));
  } else if (!status || !status.workspace) {
    card.append(el("p", { class: "note" }, "No workspace is open."));
  } else if (!entries.length) {
    card.append(el("p", { class: "note" }, "This workspace is empty."));
  } else {
    const list = el("ul");
    for (const e of entries) {
      const when = e.modified ? new Date(e.modified).toLocaleString() : "";
      list.append(el("li", {},
        el("span", { class: "kind", title: e.isDir ? "Folder" : "File" }, e.isDir ? "\u25b8" : "\u00b7"),
        el("span", { class: "name" }, e.name + (e.isDir ? "/" : "")),
        el("span", { class: "time" }, when)));
    }
    card.append(list);
  }
  return card;
}

async function render() {
  let status;
  let statusFailure;
  try {
    status = await invoke("vault_status");
  } catch (e) {
    statusFailure = e;
  }
  let entries = [];
  let listFailure;
  if (status && status.workspace) {
    try {
      const listed = await invoke("list_workspace", { dir: "" });
      entries = Array.isArray(listed) ? listed : [];
    } catch (e) {
      listFailure = e;
    }
  }
  const app = el("main", { class: "app" },
    el("header", {},
      el("img", { src: "/lunso-logo.svg", width: "28", height: "28", alt: "" }),
      el("h1", {}, "Lunso"),
      el("span", { class: "spacer" }),
      el("button", { type: "button", onclick: () => render() }, "Refresh")),
    vaultCard(status, statusFailure),
    workspaceCard(status, entries, listFailure));
  root.replaceChildren(app);
}

try {
  if (localStorage.getItem("lunso-theme") === "dark") document.documentElement.classList.add("dark");
} catch { /* storage may be unavailable */ }
root.replaceChildren(el("div", { class: "app-loading" }));
render();
