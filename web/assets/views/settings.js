// The Settings view: what the native commands offer to set. The menu language of the tray and
// the menus (trayv2), launch at login (autostart) and sleep prevention (misc). No command reads
// sleep prevention back, so the view shows what this page last set. Every start of the program
// turns launch at login off again, so the switch says it lasts until then.
import { invoke } from "/assets/api.js";
import { el, field, labelledBox } from "/assets/views/dom.js";

const locales = [["en", "English"], ["zh", "简体中文"], ["tw", "繁體中文"], ["ja", "日本語"]];
let preventingSleep = false;

export function settingsView(view) {
  const language = el("select", { id: "settings-locale" }, ...locales.map(([code, name]) => el("option", { value: code }, name)));
  const autostart = el("input", { id: "settings-autostart", type: "checkbox" });
  const sleep = el("input", { id: "settings-prevent-sleep", type: "checkbox" });
  sleep.checked = preventingSleep;
  const status = el("pre", { id: "settings-status", class: "log" });
  const note = (line) => { status.textContent += `${line}\n`; };

  const apply = (control, label, change) => control.addEventListener("change", async () => {
    control.disabled = true;
    try {
      await change();
      note(`${label}: saved`);
    } catch (error) {
      note(`${label} failed: ${error}`);
    } finally {
      control.disabled = false;
    }
  });
  apply(language, "Menu language", () => invoke("plugin:trayv2|set_locale", { locale: language.value }));
  // A change that failed is taken back on screen.
  apply(autostart, "Launch at login (until the next start)", async () => {
    try {
      await invoke(`plugin:autostart|${autostart.checked ? "enable" : "disable"}`);
    } catch (error) {
      autostart.checked = !autostart.checked;
      throw error;
    }
  });
  apply(sleep, "Sleep prevention", async () => {
    try {
      await invoke("plugin:misc|set_prevent_system_sleep", { enabled: sleep.checked });
      preventingSleep = sleep.checked;
    } catch (error) {
      sleep.checked = preventingSleep;
      throw error;
    }
  });

  view.append(el("section", { id: "settings", "aria-label": "Settings" }, el("h2", {}, "Settings"),
    el("div", {}, field("Menu language", language)),
    el("div", {}, field("Launch at login", autostart),
      el("small", { id: "settings-autostart-note" }, " Until the next start: each start turns it off again.")),
    el("div", {}, field("Prevent the system from sleeping", sleep)),
    labelledBox("Changes", status)));

  // Each control shows the native side's value once it is known.
  const load = async (control, label, question, show) => {
    control.disabled = true;
    try {
      show(await question);
    } catch (error) {
      note(`${label} unknown: ${error}`);
    }
    control.disabled = false;
    control.dataset.loaded = "true";
  };
  load(language, "Menu language", invoke("plugin:trayv2|get_locale"), (code) => { language.value = code; });
  load(autostart, "Launch at login", invoke("plugin:autostart|is_enabled"), (on) => { autostart.checked = on; });
}
