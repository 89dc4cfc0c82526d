// The interface's side of the command bridge: command calls, events and asset URLs.
// The shell injects its bridge only into the application's own pages; elsewhere every call fails.

const bridge = () => globalThis.__ORVIA_BRIDGE__;

// Calls a command ("frontend_log", "plugin:misc|list_dir") with a JSON argument object.
// Resolves with the JSON result; rejects with the single error text the native side returned.
// Typed by the bindings the build writes from the plugins' catalogues.
/** @type {import("orvia-bindings").Invoke} */
export const invoke = async (command, args = {}) => {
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
};

const channels = new Map();

// A channel the native side sends messages on while a command runs (download progress):
// pass it in place of an argument value. Messages arrive in the order sent, apart from the
// command's reply; those sent after the page has gone are lost. Once no more messages matter,
// close() lets it go.
//
//   const progress = new Channel((p) => show(p.downloaded, p.total));
//   await invoke("plugin:misc|download_file", { url, filePath, onProgress: progress });
export class Channel {
  #id;
  #next = 0;
  #early = new Map();

  /** @param {(message: any) => void} [onmessage] */
  constructor(onmessage = () => {}) {
    this.onmessage = onmessage;
    // Random, so that a message meant for a page loaded before this one finds no channel here.
    do {
      const [high, low] = crypto.getRandomValues(new Uint32Array(2));
      this.#id = (high & 0x1fffff) * 0x100000000 + low;
    } while (this.#id === 0 || channels.has(this.#id));
    channels.set(this.#id, this);
  }

  get id() {
    return this.#id;
  }

  close() {
    channels.delete(this.#id);
  }

  toJSON() {
    return `__CHANNEL__:${this.#id}`;
  }

  _deliver(index, message) {
    this.#early.set(index, message);
    while (this.#early.has(this.#next)) {
      const next = this.#early.get(this.#next);
      this.#early.delete(this.#next++);
      this.onmessage(next);
    }
  }
}

// Native side: each channel message, with its position in the channel.
globalThis.__ORVIA_CHANNEL__ = (id, index, message) => channels.get(id)?._deliver(index, message);

const handlers = new Map();
let nextHandler = 1;

// Native side: the bridge hands each event for a registered handler id to this function.
globalThis.__ORVIA_EVENT__ = (id, event) => handlers.get(id)?.(event);

// Listens to a named event; resolves with a function that stops listening.
/** @type {import("orvia-bindings").Listen} */
export const listen = async (event, callback) => {
  const id = nextHandler++;
  handlers.set(id, callback);
  const eventId = await invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: id });
  return async () => {
    handlers.delete(id);
    await invoke("plugin:event|unlisten", { event, eventId });
  };
};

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
