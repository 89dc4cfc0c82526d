// The application's own side of the asset-load table: its own loads, and the remote frames
// (cross-origin and sandboxed) it holds, which run the same table without the key.
import { invoke, convertFileSrc } from "/assets/api.js";

const config = await invoke("asset_kinds_config");
for (const [name, attributes] of [["frame", {}], ["sandbox", { sandbox: "allow-scripts allow-popups" }]]) {
  const frame = document.createElement("iframe");
  for (const [k, v] of Object.entries(attributes)) frame.setAttribute(k, v);
  frame.src = config.remotePage + "?ctx=" + name;
  document.getElementById("frames").appendChild(frame);
}
const results = await globalThis.runAssetKinds({
  ctx: "app",
  files: config.files,
  urlFor: (path, tag) => convertFileSrc(path) + "?k=" + tag,
});
await invoke("asset_kinds_report", { ctx: "app", results });
