// Type-checked by the tests against the generated bindings: each call below must be refused.
import { invoke, listen } from "/assets/api.js";

export async function calls() {
  // The argument is "directory".
  await invoke("plugin:gateway|workspace_apply_directory", { folder: "/tmp/w" });
  // No such command of the gateway.
  await invoke("plugin:gateway|gateway_launch");
  // No such event: the gateway's is "gateway:status-changed".
  await listen("gateway:status-changd", () => {});
  // No such command of the shell's launch-at-login plugin.
  await invoke("plugin:autostart|enabel");
  // The payload's field is "status".
  await listen("recording://state-changed", (event) => event.payload.statuss);
}
