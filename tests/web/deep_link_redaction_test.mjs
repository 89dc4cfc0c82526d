// The header's link redaction, as a table: each link as shown, and none of its secrets.
//   node deep_link_redaction_test.mjs <web folder>
import { register } from "node:module";
import { pathToFileURL } from "node:url";

register("./assets_hooks.mjs", import.meta.url, { data: { web: pathToFileURL(`${process.argv[2]}/`).href } });
const { redactedLink } = await import("/assets/views/deep-link.js");

const cases = [
  // [link, shown, secrets that must not show]
  ["orvia://user:p@ss@host/x", "orvia://<redacted>@host/x", ["user", "p@ss", "ss@"]],
  ["orvia://a@b@c@host?x=1", "orvia://<redacted>@host?x=<redacted>", ["a@", "b@", "c@"]],
  ["orvia://user:password@host/x", "orvia://<redacted>@host/x", ["password"]],
  ["orvia://user@host/x?token=abc#access_token=def", "orvia://<redacted>@host/x?token=<redacted>#access_token=<redacted>",
    ["user", "abc", "def"]],
  ["https://u:p%40q@a.example/p@x?q=1#t=2", "https://<redacted>@a.example/p@x?q=<redacted>#t=<redacted>", ["p%40q"]],
  ["HTTPS://us:pw@Example.COM:8443/a", "https://<redacted>@example.com:8443/a", ["pw", "us:"]],
  ["https://a.example/p@x", "https://a.example/p@x", []],
  ["orvia://open/first?token=abc&flag", "orvia://open/first?token=<redacted>&flag", ["abc"]],
  ["orvia://open/x#frag?token=1", "orvia://open/x#frag?token=<redacted>", []],
  ["mailto:someone@example.com", "mailto:someone@example.com", []],
  // Not a URL (an IPv6 host left open): the last "@" of the authority still ends the secret.
  ["orvia://u:p@ss@[::1/x", "orvia://<redacted>@[::1/x", ["p@ss", "ss@"]],
];

let failed = 0;
for (const [link, shown, secrets] of cases) {
  const got = redactedLink(link);
  const leaked = secrets.filter((secret) => got.includes(secret));
  if (got !== shown || leaked.length > 0) {
    failed += 1;
    console.error(`${JSON.stringify(link)} shows ${JSON.stringify(got)}, not ${JSON.stringify(shown)}` +
      (leaked.length ? `; leaks ${JSON.stringify(leaked)}` : ""));
  }
}
console.log(`${cases.length - failed} of ${cases.length} links shown as expected`);
process.exit(failed ? 1 : 0);
