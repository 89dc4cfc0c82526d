// The last deep link the application was opened with, in the header: asked for once
// (`get_current`), then each "deep-link://new-url" batch. A link can carry a sign-in token in
// its query, so the values are shown as "<redacted>", as the log shows them; the keys stay.
import { invoke, listen } from "/assets/api.js";
import { el } from "/assets/views/dom.js";

export function redactedLink(text) {
  const hash = text.indexOf("#");
  const end = hash < 0 ? text.length : hash;
  const question = text.slice(0, end).indexOf("?");
  if (question < 0) return text;
  const pairs = text.slice(question + 1, end).split("&")
    .map((pair) => (pair.includes("=") ? `${pair.slice(0, pair.indexOf("=") + 1)}<redacted>` : pair));
  return `${text.slice(0, question + 1)}${pairs.join("&")}${text.slice(end)}`;
}

export function deepLinkHeader() {
  const link = el("output", { id: "deep-link", "data-link": "" }, "none");
  const show = (urls) => {
    if (!Array.isArray(urls) || urls.length === 0) return;
    const shown = redactedLink(String(urls[urls.length - 1]));
    link.dataset.link = shown;
    link.textContent = shown;
  };
  // Listening first, so that a link between the two is not missed; an answer to the question
  // that comes after an event does not replace it.
  let seenEvent = false;
  listen("deep-link://new-url", (event) => { seenEvent = true; show(event.payload); })
    .then(() => invoke("plugin:deep-link|get_current"))
    .then((urls) => { if (!seenEvent) show(urls); })
    .catch(() => {});
  return el("span", { class: "deep-link" }, el("span", { class: "label" }, "Last link:"), " ", link);
}
