// The main window: one tab per area of the application; each area adds its tab to `tabs`.
import { invoke } from "/assets/api.js";
import { el } from "/assets/views/dom.js";
import { gatewaySection } from "/assets/views/diagnostics-gateway.js";

export const tabs = [
  { id: "about", title: "About", render: aboutView },
  { id: "diagnostics", title: "Diagnostics", render: diagnosticsView },
];

export function mainPage(root) {
  const view = el("main", { class: "view" });
  const nav = el("nav", { class: "tabs", role: "tablist" });
  const show = (tab) => {
    for (const b of nav.children) b.setAttribute("aria-selected", String(b.dataset.tab === tab.id));
    view.replaceChildren();
    tab.render(view);
  };
  for (const tab of tabs) {
    const button = el("button", { role: "tab", "data-tab": tab.id }, tab.title);
    button.addEventListener("click", () => show(tab));
    nav.append(button);
  }
  root.append(el("header", { class: "bar" }, el("img", { src: "/logo.svg", alt: "" }), el("strong", {}, "Talvoro")), nav, view);
  show(tabs[0]);
}

async function aboutView(view) {
  const facts = el("dl", { class: "facts" });
  view.append(facts);
  try {
    const info = await invoke("plugin:misc|get_app_info");
    for (const [key, value] of Object.entries(info)) facts.append(el("dt", {}, key), el("dd", {}, String(value)));
  } catch (error) {
    facts.append(el("dt", {}, "error"), el("dd", {}, String(error)));
  }
}

function diagnosticsView(view) {
  const log = el("pre", { class: "log" });
  const run = (label, command, args) => async () => {
    try {
      log.textContent += `${label}: ${JSON.stringify(await invoke(command, args))}\n`;
    } catch (error) {
      log.textContent += `${label} failed: ${error}\n`;
    }
  };
  const buttons = [
    ["Ping", "plugin:helloworld|ping", {}],
    ["Refused command", "plugin:misc|get_cpu_arch", {}],
    ["Command without body", "plugin:misc|get_git_hash", {}],
  ];
  for (const [label, command, args] of buttons) {
    const b = el("button", {}, label);
    b.addEventListener("click", run(label, command, args));
    view.append(b, " ");
  }
  view.append(log);
  gatewaySection(view);
  import("/assets/views/diagnostics-voice.js").then((voice) => voice.voiceDiagnostics(view));
}
