// The application's own side of the asset-load table: its own loads, and the remote frames
// (cross-origin and sandboxed) it holds, which run the same table without the key. With
// "?ctx=other" it is another of the application's views using the first view's key instead of
// its own, once the first has reported.
import { invoke, convertFileSrc } from "/assets/api.js";

const ctx = new URLSearchParams(location.search).get("ctx") || "app";
let config = await invoke("asset_kinds_config");
let urlFor = (path, tag) => convertFileSrc(path) + "?k=" + tag;
if (ctx === "app") {
  for (const [name, attributes] of [["frame", {}], ["sandbox", { sandbox: "allow-scripts allow-popups" }]]) {
    const frame = document.createElement("iframe");
    for (const [k, v] of Object.entries(attributes)) frame.setAttribute(k, v);
    frame.src = config.remotePage + "?ctx=" + name;
    document.getElementById("frames").appendChild(frame);
  }
} else {
  for (let tries = 0; !config.firstViewKey && tries < 100; tries++) {
    await new Promise((resolve) => setTimeout(resolve, 300));
    config = await invoke("asset_kinds_config");
  }
  const own = globalThis.__ORVIA_BRIDGE__.assetKey;
  urlFor = (path, tag) => convertFileSrc(path).replace(own, config.firstViewKey) + "?k=" + tag;
}
const results = await globalThis.runAssetKinds({ ctx, files: config.files, urlFor });
await invoke("asset_kinds_report", { ctx, results, key: globalThis.__ORVIA_BRIDGE__.assetKey, usedKey: config.firstViewKey ?? null });
