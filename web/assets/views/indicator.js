// The small indicator window: a pill with the live level of a recording or a dictation.
import { listen } from "/assets/api.js";
import { el } from "/assets/views/dom.js";

export function indicatorPage(root) {
  document.body.style.background = "transparent";
  const bar = el("span", { class: "level", id: "indicator-level" });
  const label = el("span", { id: "indicator-label" }, "Talvoro");
  root.append(el("div", { class: "indicator" }, el("span", { class: "dot" }), label, el("span", { class: "meter" }, bar)));
  const showLevel = (payload) => {
    bar.style.width = `${Math.round(Math.min(1, Math.max(0, payload.level)) * 100)}%`;
    bar.dataset.level = String(payload.level);
  };
  const showState = (payload) => {
    label.textContent = payload.status === "idle" ? "Talvoro" : payload.status;
  };
  for (const side of ["recording", "speech"]) {
    listen(`${side}://amplitude-changed`, (e) => showLevel(e.payload));
    listen(`${side}://state-changed`, (e) => showState(e.payload));
  }
}
