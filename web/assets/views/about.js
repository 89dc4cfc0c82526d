// The About view: what the application is, from the build values the native side holds
// (`get_app_info`), and the update check's answer when the view is opened to check. An
// available update is shown with its version and notes and can be installed from here: its
// download's progress comes on a channel, and a finished install restarts the application.
import { Channel, invoke } from "/assets/api.js";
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

// The updater's own errors already say what failed ("Update check failed: ...", "Update
// refused: ..."); those are shown as they are, anything else after `prefix`.
function failure(prefix, error) {
  const text = String(error);
  return text.startsWith("Update ") ? text : `${prefix}: ${text}`;
}

function megabytes(bytes) {
  return `${(bytes / 1e6).toFixed(1)} MB`;
}

// What an available update offers, and its install with the download's progress.
function offerUpdate(offer, update) {
  offer.replaceChildren();
  const details = el("dl", { id: "update-details", class: "facts" },
    el("dt", {}, "Version"), el("dd", { id: "update-version" }, String(update.version)));
  if (update.date) details.append(el("dt", {}, "Released"), el("dd", {}, String(update.date)));
  const notes = el("div", { id: "update-notes", style: "white-space: pre-wrap" }, String(update.body ?? ""));
  const install = el("button", { id: "update-install" }, "Install and restart");
  const progress = el("progress", { id: "update-progress", hidden: "" });
  const state = el("output", { id: "update-install-status", "data-state": "" });
  install.addEventListener("click", async () => {
    install.disabled = true;
    progress.hidden = false;
    progress.removeAttribute("value");
    state.dataset.state = "downloading";
    state.textContent = "Downloading…";
    let total = null;
    let received = 0;
    const onEvent = new Channel((message) => {
      if (message.event === "Started") {
        total = message.data?.contentLength ?? null;
        if (total) progress.max = total;
      } else if (message.event === "Progress") {
        received += message.data?.chunkLength ?? 0;
        if (total) progress.value = Math.min(received, total);
        state.textContent = total ? `Downloading… ${megabytes(received)} of ${megabytes(total)}`
                                  : `Downloading… ${megabytes(received)}`;
      } else if (message.event === "Finished") {
        state.dataset.state = "installing";
        state.textContent = "Installing…";
        if (total) progress.value = total;
      }
    });
    try {
      await invoke("plugin:updater|download_and_install", { rid: update.rid, onEvent });
    } catch (error) {
      state.dataset.state = "failed";
      state.textContent = failure("Update failed", error);
      progress.hidden = true;
      install.disabled = false;
      return;
    } finally {
      onEvent.close();
    }
    state.dataset.state = "restarting";
    state.textContent = "Update installed. Restarting…";
    try {
      await invoke("plugin:process|restart");
    } catch (error) {
      state.dataset.state = "failed";
      state.textContent = failure("Update installed; restart failed (quit and start Talvoro again)", error);
    }
  });
  offer.append(labelledBox("Update", details), notes, el("div", {}, install, " ", progress, " ", state));
}

export async function checkForUpdate(status, offer) {
  status.dataset.state = "checking";
  status.textContent = "Checking for updates…";
  offer?.replaceChildren();
  try {
    const update = await invoke("plugin:updater|check");
    status.dataset.state = update ? "available" : "none";
    status.textContent = update ? `Update available: ${update.version ?? JSON.stringify(update)}` : "No update available";
    if (update && offer) offerUpdate(offer, update);
  } catch (error) {
    status.dataset.state = "failed";
    status.textContent = failure("Update check failed", error);
  }
}

export function aboutView(view, options = {}) {
  const list = el("dl", { id: "about-facts", class: "facts" });
  const status = el("output", { id: "update-status", "data-state": "" });
  const check = el("button", { id: "update-check" }, "Check for Updates");
  const offer = el("div", { id: "update-offer" });
  check.addEventListener("click", () => checkForUpdate(status, offer));
  view.append(el("section", { id: "about", "aria-label": "About" }, el("h2", {}, "About Talvoro"),
    labelledBox("Application", list), el("div", {}, check, " ", status), offer));
  if (options.checkUpdate) checkForUpdate(status, offer);
  invoke("plugin:misc|get_app_info").then((info) => {
    for (const [label, value] of facts) list.append(el("dt", {}, label), el("dd", {}, String(value(info) ?? "")));
    list.dataset.loaded = "true";
  }, (error) => {
    list.append(el("dt", {}, "Error"), el("dd", {}, String(error)));
    list.dataset.loaded = "failed";
  });
}
