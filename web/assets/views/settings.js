// The Settings view: what the native commands offer to set. The menu language of the tray and
// the menus (trayv2), launch at login (autostart) and sleep prevention (misc). No command reads
// sleep prevention back, so the view shows what this page last set. Every start of the program
// turns launch at login off again, so the switch says it lasts until then.
//
// The native side starts every launch with English menus; the chosen language is kept in the
// interface's store ("settings.json") and given back to the native side by the main page's start
// code (applySavedMenuLocale), as the first call the page makes.
import { invoke } from "/assets/api.js";
import { el, field, labelledBox } from "/assets/views/dom.js";

const locales = [["en", "English"], ["zh", "简体中文"], ["tw", "繁體中文"], ["ja", "日本語"]];
const SETTINGS_STORE = "settings.json";
const MENU_LOCALE_KEY = "menuLocale";
let preventingSleep = false;
// Settled once the start code has applied the kept language (or found none): the view reads the
// native side's language only after that.
let savedLocaleApplied = Promise.resolve();

const settingsStore = () => invoke("plugin:store|load", { path: SETTINGS_STORE });

// The start code's first step: the kept menu language, if any, to the native menus. A failure is
// logged and the menus stay as they are.
export function applySavedMenuLocale() {
  savedLocaleApplied = (async () => {
    try {
      const rid = await settingsStore();
      const [code] = await invoke("plugin:store|get", { rid, key: MENU_LOCALE_KEY });
      if (locales.some(([known]) => known === code)) await invoke("plugin:trayv2|set_locale", { locale: code });
    } catch (error) {
      invoke("frontend_log", { req: { level: "warn", target: "settings", message: `The kept menu language was not applied: ${error}` } })
        .catch(() => {});
    }
  })();
  return savedLocaleApplied;
}

// The menus change first; the choice is then kept (written at once, not on a later auto-save).
async function changeMenuLocale(code) {
  await invoke("plugin:trayv2|set_locale", { locale: code });
  try {
    const rid = await settingsStore();
    await invoke("plugin:store|set", { rid, key: MENU_LOCALE_KEY, value: code });
    await invoke("plugin:store|save", { rid });
  } catch (error) {
    throw `the menus changed, but the choice was not kept for the next start: ${error}`;
  }
}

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
  apply(language, "Menu language", () => changeMenuLocale(language.value));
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
  load(language, "Menu language", savedLocaleApplied.then(() => invoke("plugin:trayv2|get_locale")),
    (code) => { language.value = code; });
  load(autostart, "Launch at login", invoke("plugin:autostart|is_enabled"), (on) => { autostart.checked = on; });
}
