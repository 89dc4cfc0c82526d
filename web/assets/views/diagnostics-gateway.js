// The agent gateway's part of the Diagnostics view: the agent's status as the gateway announces
// it ("gateway:status-changed"), and buttons that start, stop and restart the agent.
import { invoke, listen } from "/assets/api.js";
import { el, field } from "/assets/views/dom.js";

let stopListening = null;  // the listener of the section on screen; a re-render replaces it

export async function gatewaySection(view) {
  const status = el("output", { id: "gateway-status", "data-status": "" }, "unknown");
  const details = el("span", { id: "gateway-details" });
  const problem = el("span", { id: "gateway-error", class: "error" });
  const show = (info) => {
    status.textContent = info.status;
    status.dataset.status = info.status;
    details.textContent = ` port ${info.port}, pid ${info.pid ?? "none"}`;
    problem.textContent = info.error ? ` ${info.error}` : "";
  };
  const section = el("section", { id: "gateway", "aria-label": "Agent" }, el("h2", {}, "Agent"), field("Status", status), details, problem, el("br"));
  /** @type {Array<[string, import("orvia-bindings").CommandName<"gateway">]>} */
  const actions = [["Start", "gateway_start"], ["Stop", "gateway_stop"], ["Restart", "gateway_restart"]];
  for (const [label, command] of actions) {
    const button = el("button", { id: `gateway-${label.toLowerCase()}` }, label);
    button.addEventListener("click", async () => {
      try {
        await invoke(`plugin:gateway|${command}`);
      } catch (error) {
        problem.textContent = ` ${label} failed: ${error}`;
      }
    });
    section.append(button, " ");
  }
  view.append(section);

  if (stopListening) stopListening().catch(() => {});
  stopListening = null;
  try {
    stopListening = await listen("gateway:status-changed", (event) => show(event.payload));
    // Asked after listening, so no change between the two is missed.
    show(await invoke("plugin:gateway|get_gateway_info"));
  } catch (error) {
    problem.textContent = ` ${error}`;
  }
}
