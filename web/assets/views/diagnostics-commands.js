// The command part of the Diagnostics view: a granted command, a refused one and one without a
// body, each answer appended to the results box.
import { invoke } from "/assets/api.js";
import { el, labelledBox } from "/assets/views/dom.js";

export function commandsSection(view) {
  const log = el("pre", { id: "command-results", class: "log" });
  const run = (label, command, args) => async () => {
    try {
      log.textContent += `${label}: ${JSON.stringify(await invoke(command, args))}\n`;
    } catch (error) {
      log.textContent += `${label} failed: ${error}\n`;
    }
  };
  const section = el("section", { id: "commands", "aria-label": "Commands" }, el("h2", {}, "Commands"));
  const buttons = [
    ["Ping", "plugin:helloworld|ping", {}],
    ["Refused command", "plugin:misc|get_cpu_arch", {}],
    ["Command without body", "plugin:misc|get_git_hash", {}],
  ];
  for (const [label, command, args] of buttons) {
    const b = el("button", {}, label);
    b.addEventListener("click", run(label, command, args));
    section.append(b, " ");
  }
  section.append(labelledBox("Command results", log));
  view.append(section);
}
