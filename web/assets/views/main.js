// The main window: one tab per area of the application, and the native side's requests for them.
// The menus' and the tray's About, Settings... and Check for Updates... arrive as events and open
// their tab; a deep link arrives as an event and is shown in the header.
import { listen } from "/assets/api.js";
import { el } from "/assets/views/dom.js";
import { aboutView } from "/assets/views/about.js";
import { applySavedMenuLocale, settingsView } from "/assets/views/settings.js";
import { gatewaySection } from "/assets/views/diagnostics-gateway.js";
import { deepLinkHeader } from "/assets/views/deep-link.js";
import { commandsSection } from "/assets/views/diagnostics-commands.js";

export const tabs = [
  { id: "about", title: "About", render: aboutView },
  { id: "settings", title: "Settings", render: settingsView },
  { id: "diagnostics", title: "Diagnostics", render: diagnosticsView },
];

// What each of the native side's menu events opens.
/** @type {Array<[keyof import("orvia-bindings").Events, string, { checkUpdate?: boolean }]>} */
const menuEvents = [
  ["menu:show-about", "about", {}],
  ["menu:open-settings", "settings", {}],
  ["menu:check-update", "about", { checkUpdate: true }],
];

export function mainPage(root) {
  // First of all: the native menus start in English at every launch; the kept language goes to
  // them as the first call the page makes.
  applySavedMenuLocale();
  const view = el("main", { class: "view" });
  const nav = el("nav", { class: "tabs", role: "tablist" });
  const show = (tab, options = {}) => {
    for (const b of nav.children) b.setAttribute("aria-selected", String(b.dataset.tab === tab.id));
    view.replaceChildren();
    view.dataset.tab = tab.id;
    tab.render(view, options);
  };
  for (const tab of tabs) {
    const button = el("button", { role: "tab", "data-tab": tab.id }, tab.title);
    button.addEventListener("click", () => show(tab));
    nav.append(button);
  }
  root.append(
    el("header", { class: "bar" }, el("img", { src: "/logo.svg", alt: "" }), el("strong", {}, "Talvoro"), deepLinkHeader()),
    nav, view);
  show(tabs[0]);
  for (const [event, id, options] of menuEvents) {
    const tab = tabs.find((t) => t.id === id);
    listen(event, () => show(tab, options)).catch(() => {});
  }
}

function diagnosticsView(view) {
  commandsSection(view);
  gatewaySection(view);
  import("/assets/views/diagnostics-voice.js").then((voice) => voice.voiceDiagnostics(view));
}
