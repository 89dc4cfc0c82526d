// The last deep link the application was opened with, in the header: asked for once
// (`get_current`), then each "deep-link://new-url" batch. A link can carry a sign-in token in
// its query, its fragment ("#access_token=...") or its user information, so the values are shown
// as "<redacted>" and the user information as "<redacted>@", as the log shows them; the keys stay.
import { invoke, listen } from "/assets/api.js";
import { el } from "/assets/views/dom.js";

const redactedPairs = (pairs) => pairs.split("&")
  .map((pair) => (pair.includes("=") ? `${pair.slice(0, pair.indexOf("=") + 1)}<redacted>` : pair)).join("&");

// The link as the URL parser reads it, as the log shows it: its user information ends at the
// last "@" before the host ("orvia://user:p@ss@host" has the password "p@ss").
export function redactedLink(text) {
  let head = "";
  let rest = text;
  let parsed = null;
  try {
    parsed = new URL(text);
  } catch {
    parsed = null;
  }
  if (parsed) {
    const hasUser = parsed.username !== "" || parsed.password !== "";
    parsed.username = "";
    parsed.password = "";
    rest = parsed.href;
    if (hasUser) {
      // A URL with user information has a host: "scheme://" comes first.
      const authority = parsed.protocol.length + 2;
      head = `${rest.slice(0, authority)}<redacted>@`;
      rest = rest.slice(authority);
    }
  } else {
    // Not a URL: whatever stands before the authority's last "@" is taken for user information.
    const scheme = /^[A-Za-z][A-Za-z0-9+.-]*:\/\//.exec(rest);
    if (scheme) {
      const authority = rest.slice(scheme[0].length).split(/[/?#]/, 1)[0];
      const at = authority.lastIndexOf("@");
      if (at >= 0) {
        head = `${scheme[0]}<redacted>@`;
        rest = rest.slice(scheme[0].length + at + 1);
      }
    }
  }
  const hash = rest.indexOf("#");
  const end = hash < 0 ? rest.length : hash;
  const question = rest.slice(0, end).indexOf("?");
  let shown = question < 0 ? rest.slice(0, end) : `${rest.slice(0, question + 1)}${redactedPairs(rest.slice(question + 1, end))}`;
  if (hash >= 0) shown += `#${redactedPairs(rest.slice(hash + 1))}`;
  return head + shown;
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
