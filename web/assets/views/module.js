// A module window's page: shows which window it is.
import { currentWindowLabel } from "/assets/api.js";
import { el } from "/assets/views/dom.js";

export function modulePage(root) {
  root.append(el("main", { class: "view" }, el("h1", {}, "Module"), el("p", {}, currentWindowLabel())));
}
