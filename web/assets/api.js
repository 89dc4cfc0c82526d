// The interface's side of the command bridge: command calls, events and asset URLs.
// The shell injects its bridge only into the application's own pages; elsewhere every call fails.

const bridge = () => globalThis.__ORVIA_BRIDGE__;

// Calls a command ("frontend_log", "plugin:misc|list_dir") with a JSON argument object.
// Resolves with the JSON result; rejects with the single error text the native side returned.
export async function invoke(command, args = {}) {
  const b = bridge();
  if (!b) throw "command bridge unavailable";
  const response = await fetch(`${b.ipcOrigin}/${encodeURIComponent(command)}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(args),
  });
  const text = await response.text();
  const value = text ? JSON.parse(text) : null;
  if (!response.ok) throw value;
  return value;
}

const handlers = new Map();
let nextHandler = 1;

// Native side: the bridge hands each event for a registered handler id to this function.
globalThis.__ORVIA_EVENT__ = (id, event) => handlers.get(id)?.(event);

// Listens to a named event; resolves with a function that stops listening.
export async function listen(event, callback) {
  const id = nextHandler++;
  handlers.set(id, callback);
  const eventId = await invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: id });
  return async () => {
    handlers.delete(id);
    await invoke("plugin:event|unlisten", { event, eventId });
  };
}

export async function once(event, callback) {
  const stop = await listen(event, (e) => { stop(); callback(e); });
  return stop;
}

export function emit(event, payload = null) {
  return invoke("plugin:event|emit", { event, payload });
}

// A URL under which the asset protocol serves a local file to this page.
export function convertFileSrc(path) {
  // The view's key proves to the shell that one of the application's own pages asks.
  const key = bridge()?.assetKey ?? "";
  return `asset://localhost/${key}/${encodeURIComponent(path).replaceAll("%2F", "/")}`;
}

export function currentWindowLabel() {
  return bridge()?.windowLabel ?? "";
}

export function currentWebviewLabel() {
  return bridge()?.webviewLabel ?? "";
}
