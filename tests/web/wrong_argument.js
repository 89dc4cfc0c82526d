// Type-checked by the tests against the generated bindings: each call below must be refused.
import { invoke } from "/assets/api.js";

export async function calls() {
  // The argument is "directory".
  await invoke("plugin:gateway|workspace_apply_directory", { folder: "/tmp/w" });
  // No such command of the gateway.
  await invoke("plugin:gateway|gateway_launch");
}
