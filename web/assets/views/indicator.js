// The small indicator window: a pill that later shows the recording state.
import { el } from "/assets/views/dom.js";

export function indicatorPage(root) {
  document.body.style.background = "transparent";
  root.append(el("div", { class: "indicator" }, el("span", { class: "dot" }), el("span", {}, "Talvoro")));
}
