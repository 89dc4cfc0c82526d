// The browser self-test: real command calls through the real bridge. The native side gives the
// cases' inputs (selftest_config) and judges the outcomes it gets back (selftest_report).
import { invoke, listen, once, emit, convertFileSrc } from "/assets/api.js";

async function outcome(promise) {
  try {
    return { ok: true, value: await promise };
  } catch (error) {
    return { ok: false, error: String(error) };
  }
}

async function fetchText(url, options) {
  try {
    const response = await fetch(url, options);
    return { ok: response.ok, status: response.status, text: await response.text() };
  } catch (error) {
    return { ok: false, status: 0, text: String(error) };
  }
}

// An image load sends neither Origin nor Referer: the view's own page stands for it.
function loadImage(url) {
  return new Promise((resolve) => {
    const image = new Image();
    image.onload = () => resolve({ ok: true, width: image.naturalWidth });
    image.onerror = () => resolve({ ok: false, width: 0 });
    image.src = url;
  });
}

function eventRoundTrip(value) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve({ ok: false, error: "no event within 5 s" }), 5000);
    listen("selftest://pong", (event) => {
      clearTimeout(timer);
      resolve({ ok: true, value: event.payload, name: event.event });
    }).then(() => emit("selftest://ping", { value }));
  });
}

// What the bridge hands the page, handler by handler, before api.js routes it: each handler gets
// each event once, and a handler whose unlisten was answered gets nothing more.
async function eventDelivery() {
  const raw = {};
  const route = globalThis.__ORVIA_EVENT__;
  globalThis.__ORVIA_EVENT__ = (id, event) => {
    const byId = (raw[event.event] ??= {});
    byId[id] = (byId[id] ?? 0) + 1;
    return route(id, event);
  };
  const calls = { first: 0, second: 0, once: 0, stopped: 0 };
  let markSeen = null;
  await listen("selftest://mark", () => markSeen?.());
  // Events reach the page in the order they were emitted: the mark comes after the others.
  const mark = () => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no mark event within 5 s")), 5000);
    markSeen = () => { clearTimeout(timer); resolve(); };
    emit("selftest://mark");
  });
  try {
    const stopFirst = await listen("selftest://count", () => calls.first++);
    await listen("selftest://count", () => calls.second++);
    await once("selftest://once", () => calls.once++);
    const stopStopped = await listen("selftest://stopped", () => calls.stopped++);
    await stopStopped();
    await emit("selftest://count");
    await emit("selftest://once");
    await emit("selftest://stopped");
    await mark();
    await stopFirst();
    await emit("selftest://count");
    await emit("selftest://once");
    await mark();
  } catch (error) {
    return { ok: false, error: String(error) };
  } finally {
    globalThis.__ORVIA_EVENT__ = route;
  }
  const counts = (name) => Object.values(raw[name] ?? {}).sort();
  return { ok: true, calls, count: counts("selftest://count"), stopped: counts("selftest://stopped") };
}

async function run() {
  const config = await invoke("selftest_config");
  if (config.frameUrl) {
    const frame = document.createElement("iframe");
    frame.src = config.frameUrl;
    document.getElementById("frame-slot").appendChild(frame);
  }
  const results = {
    bridge: typeof globalThis.__ORVIA_BRIDGE__ === "object",
    automationControlled: navigator.webdriver === true,
    allowed: await outcome(invoke("plugin:helloworld|ping", { value: "selftest" })),
    refused: await outcome(invoke("plugin:misc|get_cpu_arch")),
    unknown: await outcome(invoke("no_such_command")),
    unknownPlugin: await outcome(invoke("plugin:misc|get_git_hash")),
    refusedPlugin: await outcome(invoke("plugin:helloworld|no_such_command")),
    duplicateKey: await fetchText(`${globalThis.__ORVIA_BRIDGE__.ipcOrigin}/plugin%3Ahelloworld%7Cping`, {
      method: "POST", body: '{"value":"a","value":"b"}',
    }),
    event: await eventRoundTrip(42),
    eventDelivery: await eventDelivery(),
    assetInside: await fetchText(convertFileSrc(config.assetInside)),
    assetOutside: await fetchText(convertFileSrc(config.assetOutside)),
    assetImage: await loadImage(convertFileSrc(config.assetImage)),
  };
  // Printing is blocked: without the block a print dialog would hold the page here.
  window.print();
  results.printReturned = true;
  await invoke("selftest_report", results);
}

run().catch((error) => invoke("selftest_report", { fatal: String(error) }));
