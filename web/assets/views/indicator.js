// The small indicator window: a pill with the live level of a recording or a dictation. It hides
// itself once neither is running, so it does not stay on top of everything after a stop.
import { invoke, listen } from "/assets/api.js";
import { el } from "/assets/views/dom.js";

/** @type {{ recording: "get_recording_status", speech: "get_transcription_status" }} */
const statusCommand = { recording: "get_recording_status", speech: "get_transcription_status" };
/** @type {Array<"recording" | "speech">} */
const SIDES = ["recording", "speech"];

export function indicatorPage(root) {
  document.body.style.background = "transparent";
  const bar = el("span", { class: "level", id: "indicator-level" });
  const label = el("span", { id: "indicator-label" }, "Talvoro");
  root.append(el("div", { class: "indicator" }, el("span", { class: "dot" }), label, el("span", { class: "meter" }, bar)));
  const showLevel = (payload) => {
    bar.style.width = `${Math.round(Math.min(1, Math.max(0, payload.level)) * 100)}%`;
    bar.dataset.level = String(payload.level);
  };
  const statuses = { recording: "idle", speech: "idle" };
  const showState = (side, status) => {
    statuses[side] = status;
    const active = Object.values(statuses).find((s) => s !== "idle");
    label.textContent = active ?? "Talvoro";
    if (!active) invoke("plugin:windows|window_hide", { window: { type: "indicator" } }).catch(() => {});
  };
  for (const side of SIDES) {
    listen(`${side}://amplitude-changed`, (e) => showLevel(e.payload));
    listen(`${side}://state-changed`, (e) => showState(side, e.payload.status));
    // A failed stop sends no "idle": the status is asked again.
    listen(`${side}://error`, () => {
      invoke(`plugin:voice|${statusCommand[side]}`).then((snapshot) => showState(side, snapshot.status), () => {});
    });
  }
}
