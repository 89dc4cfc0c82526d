// The About view: what the application is, from the build values the native side holds
// (`get_app_info`), and the update check's answer when the view is opened to check.
import { invoke } from "/assets/api.js";
import { el, labelledBox } from "/assets/views/dom.js";

// Label and how to show it, in the order shown; the device's identifiers are left out.
/** @type {Array<[string, (info: import("orvia-bindings").AppInfo) => unknown]>} */
const facts = [
  ["Name", (info) => info.name],
  ["Version", (info) => info.version],
  ["Built", (info) => builtAt(info.build_timestamp)],
  ["Profile", (info) => info.env],
  ["Package", (info) => info.crate_name],
  ["Description", (info) => info.description],
  ["Authors", (info) => info.authors],
  ["Platform", (info) => info.platform],
  ["Architecture", (info) => info.target_arch],
  ["Operating system", (info) => info.os_version],
];

// The build time is Unix seconds; shown in UTC with the raw value beside it.
function builtAt(seconds) {
  const when = new Date(Number(seconds) * 1000);
  return Number.isFinite(when.getTime()) ? `${when.toISOString().replace(".000Z", "Z")} (${seconds})` : String(seconds);
}

export async function checkForUpdate(status) {
  status.dataset.state = "checking";
  status.textContent = "Checking for updates…";
  try {
    const update = await invoke("plugin:updater|check");
    status.dataset.state = update ? "available" : "none";
    status.textContent = update ? `Update available: ${update.version ?? JSON.stringify(update)}` : "No update available";
  } catch (error) {
    status.dataset.state = "failed";
    status.textContent = `Update check failed: ${error}`;
  }
}

export function aboutView(view, options = {}) {
  const list = el("dl", { id: "about-facts", class: "facts" });
  const status = el("output", { id: "update-status", "data-state": "" });
  const check = el("button", { id: "update-check" }, "Check for Updates");
  check.addEventListener("click", () => checkForUpdate(status));
  view.append(el("section", { id: "about", "aria-label": "About" }, el("h2", {}, "About Talvoro"),
    labelledBox("Application", list), el("div", {}, check, " ", status)));
  if (options.checkUpdate) checkForUpdate(status);
  invoke("plugin:misc|get_app_info").then((info) => {
    for (const [label, value] of facts) list.append(el("dt", {}, label), el("dd", {}, String(value(info) ?? "")));
    list.dataset.loaded = "true";
  }, (error) => {
    list.append(el("dt", {}, "Error"), el("dd", {}, String(error)));
    list.dataset.loaded = "failed";
  });
}
