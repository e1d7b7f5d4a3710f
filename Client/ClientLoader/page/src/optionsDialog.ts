// The modal "Options" panel. It asks the launcher for the options each time it opens, sends one
// setOptions message per change and shows every options message that arrives while it is open.
import { h } from "./dom";
import type { OptionFlag, OptionsMessage } from "./messages";

// Name and id, in the order the list shows them. The id is what the game reads.
export const LANGUAGES: [string, number][] = [
  ["Albanian", 51], ["Bengali", 24], ["Bosnian", 49], ["Bulgarian", 35],
  ["Chinese (Simplified)", 2], ["Croatian", 37], ["Czech", 22], ["Danish", 42], ["Dutch", 12],
  ["English", 1], ["Estonian", 46], ["Filipino", 20], ["Finnish", 41], ["French", 5],
  ["German", 3], ["Greek", 40], ["Gujarati", 29], ["Hindi", 18], ["Hungarian", 23],
  ["Icelandic", 47], ["Indonesian", 19], ["Irish", 52], ["Italian", 6], ["Japanese", 7],
  ["Korean", 11], ["Latvian", 45], ["Lithuanian", 44], ["Macedonian", 50], ["Malay", 34],
  ["Maltese", 48], ["Marathi", 28], ["Norwegian", 43], ["Persian", 30], ["Polish", 13],
  ["Portuguese (Brazil)", 10], ["Romanian", 32], ["Russian", 15], ["Serbian", 36], ["Slovak", 38],
  ["Slovenian", 39], ["Spanish", 4], ["Swahili", 31], ["Swedish", 8], ["Tamil", 26],
  ["Telugu", 27], ["Thai", 9], ["Turkish", 16], ["Ukrainian", 21], ["Vietnamese", 17],
];

interface CheckDef {
  flag: Exclude<OptionFlag, "graphicsDetectPending">;
  label: string;
  tooltip?: string;
}

const GRAPHICS: CheckDef[] = [
  { flag: "windowMode", label: "Window mode" },
  { flag: "safeMode", label: "Safe mode" },
  {
    flag: "gpuAcceleratedRendering",
    label: "GPU accelerated UI rendering",
    tooltip:
      "Renders the game UI on the graphics card, which lowers CPU load. Turn off if you are GPU-limited or the UI crashes or shows artifacts. Takes effect the next time the game starts.",
  },
  {
    flag: "gpuRenderedText",
    label: "GPU rendered text",
    tooltip:
      "Renders UI text on the graphics card. Turning this off may improve UI performance at the cost of text clarity. Takes effect the next time the game starts.",
  },
];
const SOUND: CheckDef[] = [
  { flag: "disableSounds", label: "Disable sounds" },
  { flag: "disableStreaming", label: "Disable streaming audio" },
];
const SYSTEM: CheckDef[] = [{ flag: "autoSendCrashes", label: "Automatically send crash reports" }];

// The download limit as the player types it, in MB/s (decimal, "." or ","): the bytes per
// second to send, 0 for an empty field (no limit), or null for what is not a speed.
export function parseDownloadLimit(text: string): number | null {
  const trimmed = text.trim().replace(",", ".");
  if (trimmed === "") return 0;
  if (!/^\d{1,9}(\.\d*)?$|^\.\d+$/.test(trimmed)) return null;
  const value = Number(trimmed);
  // A tiny positive speed is still a limit (the launcher raises it to its lowest one).
  return value > 0 ? Math.max(1, Math.round(value * 1_000_000)) : 0;
}

// The field's text for a limit in bytes per second: "" for none, else MB/s without trailing zeros.
export function downloadLimitText(bytesPerSecond: number): string {
  return bytesPerSecond > 0 ? String(Math.round(bytesPerSecond / 1000) / 1000) : "";
}

export const LIMIT_HINT = "MB/s for all downloads together; empty for no limit.";
export const LIMIT_ERROR = "Enter a speed in MB/s, such as 5 or 2.5, or leave the field empty for no limit.";

const RESET_QUESTION =
  "This will reset your local quality settings and auto-detect new settings when launching.";

export class OptionsDialog {
  private backdrop: HTMLElement | null = null;
  private body: HTMLElement | null = null;
  private options: OptionsMessage | null = null;
  private opener: HTMLElement | null = null;

  // `send` carries a text to the launcher; `sample` is the record shown without a launcher.
  constructor(
    private readonly send: (text: string) => void,
    private readonly sample: OptionsMessage | null,
  ) {
    document.addEventListener("keydown", (event) => {
      if (event.key !== "Escape" || !this.backdrop) return;
      const confirm = this.backdrop.querySelector(".confirm");
      if (confirm) confirm.remove();
      else this.close();
    });
  }

  get isOpen(): boolean {
    return this.backdrop !== null;
  }

  open(): void {
    if (this.backdrop) return;
    this.opener = document.activeElement as HTMLElement | null;
    this.body = h("div", { class: "modal-body" }, h("p", { class: "muted" }, "Loading options..."));
    const close = h("button", { class: "icon-button", type: "button", title: "Close", "aria-label": "Close" }, "×");
    close.addEventListener("click", () => this.close());
    const panel = h(
      "div",
      { class: "modal panel", role: "dialog", "aria-modal": "true", "aria-labelledby": "options-title" },
      h("div", { class: "modal-head" }, h("h2", { class: "panel-title", id: "options-title" }, "Options"), close),
      this.body,
    );
    this.backdrop = h("div", { class: "modal-backdrop" }, panel);
    this.backdrop.addEventListener("mousedown", (event) => {
      if (event.target === this.backdrop) this.close();
    });
    document.body.append(this.backdrop);
    close.focus();
    this.send("options");
    if (this.sample) this.show({ ...this.sample });
  }

  close(): void {
    this.backdrop?.remove();
    this.backdrop = null;
    this.body = null;
    this.options = null;
    this.opener?.focus();
  }

  // An options message from the launcher replaces what the open dialog shows.
  show(options: OptionsMessage): void {
    if (!this.body) return;
    this.options = options;
    this.render();
  }

  private changeLimit(input: HTMLInputElement, note: HTMLElement): void {
    if (!this.options) return;
    const limit = parseDownloadLimit(input.value);
    if (limit === null) {
      note.textContent = LIMIT_ERROR;
      note.classList.add("error");
      input.setAttribute("aria-invalid", "true");
      return;
    }
    this.options = { ...this.options, downloadLimit: limit };
    this.send(JSON.stringify({ type: "setOptions", downloadLimit: limit }));
    this.render();
  }

  private change(field: "language" | CheckDef["flag"], value: number | boolean): void {
    if (!this.options) return;
    this.options = { ...this.options, [field]: value };
    if (field !== "language" || (value as number) > 0) {
      this.send(JSON.stringify({ type: "setOptions", [field]: value }));
    }
    this.render();
  }

  private render(): void {
    const options = this.options;
    if (!this.body || !options) return;
    const focusedId = document.activeElement?.id;

    const select = h("select", { id: "option-language" });
    if (!LANGUAGES.some(([, id]) => id === options.language)) {
      select.append(h("option", { value: "", disabled: true, selected: true }, ""));
    }
    for (const [name, id] of LANGUAGES) {
      select.append(h("option", { value: id, selected: id === options.language }, name));
    }
    select.addEventListener("change", () => this.change("language", Number(select.value)));

    const check = (def: CheckDef) => {
      const input = h("input", { type: "checkbox", id: "option-" + def.flag, checked: options[def.flag] });
      input.addEventListener("change", () => this.change(def.flag, input.checked));
      return h("label", { class: "check", title: def.tooltip }, input, h("span", {}, def.label));
    };

    const reset = h("button", { class: "button secondary", type: "button", id: "option-reset" }, "Reset Quality Settings");
    reset.addEventListener("click", () => this.confirmReset(reset));

    // The launcher's own option; a launcher without it sends no limit, and gets no field.
    let downloads: HTMLElement | false = false;
    if (options.downloadLimit !== undefined) {
      const limit = h("input", {
        type: "text",
        inputmode: "decimal",
        id: "option-download-limit",
        placeholder: "None",
        value: downloadLimitText(options.downloadLimit),
        "aria-describedby": "option-download-limit-note",
      }) as HTMLInputElement;
      const note = h("span", { class: "note", id: "option-download-limit-note" }, LIMIT_HINT);
      limit.addEventListener("change", () => this.changeLimit(limit, note));
      downloads = h("section", { class: "option-group" }, h("h3", {}, "Downloads"),
        h("label", { class: "field", for: "option-download-limit" }, h("span", {}, "Download limit"),
          h("span", { class: "limit-input" }, limit, h("span", { class: "unit" }, "MB/s"))),
        note);
    }

    this.body.replaceChildren(
      h("section", { class: "option-group" }, h("h3", {}, "General"),
        h("label", { class: "field", for: "option-language" }, h("span", {}, "Language"), select)),
      ...(downloads ? [downloads] : []),
      h("section", { class: "option-group" }, h("h3", {}, "Graphics"), ...GRAPHICS.map(check),
        h("div", { class: "reset-row" }, reset,
          options.graphicsDetectPending && h("span", { class: "note" }, "Detected when the game next starts"))),
      h("section", { class: "option-group" }, h("h3", {}, "Sound"), ...SOUND.map(check)),
      h("section", { class: "option-group" }, h("h3", {}, "System"), ...SYSTEM.map(check)),
    );
    if (focusedId) document.getElementById(focusedId)?.focus();
  }

  private confirmReset(anchor: HTMLElement): void {
    if (!this.backdrop || this.backdrop.querySelector(".confirm")) return;
    const yes = h("button", { class: "button primary", type: "button" }, "Reset");
    const no = h("button", { class: "button secondary", type: "button" }, "Cancel");
    const box = h(
      "div",
      { class: "confirm", role: "alertdialog", "aria-label": "Reset Quality Settings" },
      h("p", {}, RESET_QUESTION),
      h("div", { class: "confirm-buttons" }, no, yes),
    );
    const done = () => {
      box.remove();
      document.getElementById(anchor.id)?.focus();
    };
    yes.addEventListener("click", () => {
      done();
      this.send("resetQualitySettings");
    });
    no.addEventListener("click", done);
    // Beside the dialog's body, so that an options message re-rendering the body keeps it.
    this.body?.after(box);
    no.focus();
  }
}
