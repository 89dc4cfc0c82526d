// An application page that hands its view to a remote page, which then tries to go back to it.
// Each showing says so, a page restored from the back-forward cache too.
import { invoke } from "/assets/api.js";

addEventListener("pageshow", (event) => { if (event.persisted) invoke("asset_hop_shown"); });
const config = await invoke("asset_kinds_config");
await invoke("asset_hop_shown");
location.href = config.remotePage + "?ctx=back";
