// The voice part of the Diagnostics view: record the microphone, the system audio or both, play
// the file back through the asset protocol, dictate and show the text. Everything goes through
// the real bridge and the voice plugin's events.
import { convertFileSrc, invoke, listen } from "/assets/api.js";
import { el, field, labelledBox } from "/assets/views/dom.js";

/**
 * A command of the voice plugin, typed by its name.
 * @template {import("orvia-bindings").CommandName<"voice">} C
 * @param {C} command
 * @param {import("orvia-bindings").Commands[`plugin:voice|${C}`]["args"]} [args]
 * @returns {Promise<import("orvia-bindings").Commands[`plugin:voice|${C}`]["result"]>}
 */
const voice = (command, args) => invoke(/** @type {any} */ (`plugin:voice|${command}`), args);
/** @type {{ recording: "get_recording_status", speech: "get_transcription_status" }} */
const statusCommand = { recording: "get_recording_status", speech: "get_transcription_status" };
/** @type {Array<"recording" | "speech">} */
const SIDES = ["recording", "speech"];

export function voiceDiagnostics(view) {
  const outputDir = el("input", { id: "voice-output-dir", size: "40", placeholder: "folder for recordings" });
  const mic = el("input", { id: "voice-mic", type: "checkbox" });
  mic.checked = true;
  const system = el("input", { id: "voice-system", type: "checkbox" });
  const apiUrl = el("input", { id: "voice-api-url", size: "40", placeholder: "transcription service URL" });
  const language = el("input", { id: "voice-language", size: "4", value: "en" });
  const state = el("output", { id: "voice-state" }, "idle");
  const level = el("meter", { id: "voice-level", min: "0", max: "1", value: "0" });
  const result = el("pre", { id: "voice-result", class: "log" });
  const text = el("output", { id: "voice-text" });
  const player = el("audio", { id: "voice-player", controls: "", "aria-label": "Playback" });
  const fetched = el("output", { id: "voice-fetched" });
  const errors = el("pre", { id: "voice-errors", class: "log" });

  const show = (line) => { result.textContent += `${line}\n`; };
  // A voice failure reaches the page more than once: a failing command announces its text on its
  // side's error event before it answers with it, and a failure while capturing comes from the
  // audio thread and again from the session's worker (the Stop after it answers it once more).
  // Each is listed once: an answer whose text an event listed already is not listed again, nor
  // is an event repeating the last one of its side within one action or session.
  /** @type {string[]} */
  const announced = [];  // texts listed from events that no answer has matched yet
  /** @type {Record<string, string | undefined>} */
  const lastEvent = {};
  const failed = (label) => (error) => {
    const at = announced.indexOf(String(error));
    if (at >= 0) {
      announced.splice(at, 1);
      return;
    }
    errors.textContent += `${label}: ${error}\n`;
  };
  const button = (id, label, action) => {
    const b = el("button", { id }, label);
    b.addEventListener("click", () => {
      for (const side of SIDES) lastEvent[side] = undefined;
      b.setAttribute("aria-busy", "true");
      action().catch(failed(label)).finally(() => b.setAttribute("aria-busy", "false"));
    });
    return b;
  };

  // The finished file, read back through the asset protocol and handed to the player.
  async function playBack(file) {
    const response = await fetch(convertFileSrc(file.path));
    if (!response.ok) throw `asset protocol answered ${response.status}`;
    const blob = await response.blob();
    fetched.dataset.bytes = String(blob.size);
    fetched.textContent = `${blob.size} bytes read back`;
    player.src = URL.createObjectURL(blob);
  }

  const controls = el("div", { class: "voice" },
    el("h3", {}, "Voice"),
    field("Folder", outputDir), " ", field("Microphone", mic), " ", field("System audio", system),
    el("div", {},
      button("voice-start", "Start recording", async () => {
        await invoke("plugin:windows|window_show", { window: { type: "indicator" } }).catch(() => {});
        const info = await voice("start_recording", {
          outputDir: outputDir.value, captureMic: mic.checked, captureSystem: system.checked,
        });
        show(`recording ${info.fileName}`);
      }), " ",
      button("voice-stop", "Stop recording", async () => {
        const file = await voice("stop_recording");
        result.dataset.file = JSON.stringify(file);
        show(`stopped ${JSON.stringify(file)}`);
        await playBack(file);
      }), " ",
      button("voice-cancel", "Cancel recording", async () => { await voice("cancel_recording"); show("cancelled"); })),
    el("div", {}, field("Service", apiUrl), " ", field("Language", language), " ",
      button("voice-dictate-start", "Start dictation", async () => {
        text.textContent = "";
        await voice("start_transcription", {
          outputDir: outputDir.value,
          config: { apiUrl: apiUrl.value, language: language.value || null, sampleRate: "16000", keepAudioFile: true },
        });
        show("dictating");
      }), " ",
      button("voice-dictate-stop", "Stop dictation", async () => {
        const answer = await voice("stop_transcription");
        text.textContent = answer.text;
        show(`dictated ${JSON.stringify(answer)}`);
      })),
    el("div", {}, field("State", state), " ", field("Level", level), " ", field("Text", text)),
    el("div", {}, player, " ", fetched),
    labelledBox("Voice events", result), labelledBox("Voice errors", errors));
  view.append(controls);

  const stops = [];
  /**
   * @template {keyof import("orvia-bindings").Events} E
   * @param {E} event
   * @param {(payload: import("orvia-bindings").Events[E]) => void} handle
   */
  const on = (event, handle) => listen(event, (e) => handle(e.payload)).then((stop) => stops.push(stop));
  for (const side of SIDES) {
    on(`${side}://state-changed`, (p) => {
      state.textContent = `${side} ${p.status}`;
      if (p.status === "recording") lastEvent[side] = undefined;
    });
    on(`${side}://amplitude-changed`, (p) => { level.value = p.level; });
    // A failed stop sends its error and no "idle": the side's status is asked again, so that a
    // "stopping" with nothing running ends.
    on(`${side}://error`, (p) => {
      if (lastEvent[side] === p) return;
      lastEvent[side] = p;
      errors.textContent += `${side}: ${p}\n`;
      announced.push(p);
      if (announced.length > 20) announced.shift();
      voice(statusCommand[side]).then((snapshot) => { state.textContent = `${side} ${snapshot.status}`; }, () => {});
    });
  }
  on("recording://warning", (p) => { errors.textContent += `warning: ${p.message}\n`; });
  // Listening stops when the tab is left (the view is emptied).
  new MutationObserver((_, observer) => {
    if (controls.isConnected) return;
    observer.disconnect();
    for (const stop of stops) stop();
  }).observe(view, { childList: true });
}
