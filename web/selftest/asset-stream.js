// Reads one large local file through the asset scheme as a stream and reports its size and time.
import { invoke, convertFileSrc } from "/assets/api.js";

const config = await invoke("asset_stream_config");
const started = performance.now();
let bytes = 0;
let chunks = 0;
let firstMs = 0;
let error = "";
try {
  const response = await fetch(convertFileSrc(config.path), { headers: { Range: "bytes=0-" } });
  const reader = response.body.getReader();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    if (!chunks++) firstMs = performance.now() - started;
    bytes += value.byteLength;
  }
} catch (e) {
  error = String(e);
}
await invoke("asset_stream_report", { bytes, chunks, firstMs, ms: performance.now() - started, error });
