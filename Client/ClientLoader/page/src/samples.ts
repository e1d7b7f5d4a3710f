// What the page shows when it runs in a plain browser, for design work: ?view=ready (default),
// maintenance, patching or patchFailed.
import type { OptionsMessage, ViewMessage } from "./messages";

const base: ViewMessage = {
  type: "view",
  phase: "ready",
  canPlay: false,
  canRetryPatch: false,
  canRepair: true,
  repairStatus: "",
  maintenance: false,
  patchPercent: null,
  installedVersion: "",
  requiredVersion: "",
  error: "",
};

export const SAMPLE_VIEWS: Record<string, ViewMessage> = {
  ready: {
    ...base,
    canPlay: true,
    installedVersion: "19.10.0.1",
    requiredVersion: "19.10.0.1",
  },
  maintenance: {
    ...base,
    maintenance: true,
    installedVersion: "19.10.0.2",
    requiredVersion: "19.10.0.2",
  },
  patching: {
    ...base,
    phase: "patching",
    canRepair: false,
    patchPercent: 42.5,
    installedVersion: "19.10.0.1",
    requiredVersion: "19.10.0.2",
  },
  patchFailed: {
    ...base,
    phase: "patchFailed",
    canRetryPatch: true,
    installedVersion: "19.10.0.1",
    requiredVersion: "19.10.0.2",
    error:
      'Cannot write "C:\\Games\\Halvoria\\Data\\Åsgard.pak": the disk is full.\n' +
      "Free some space and press Retry.",
  },
};

export const SAMPLE_OPTIONS: OptionsMessage = {
  type: "options",
  language: 3,
  windowMode: true,
  safeMode: false,
  gpuAcceleratedRendering: true,
  gpuRenderedText: false,
  disableSounds: false,
  disableStreaming: true,
  autoSendCrashes: true,
  graphicsDetectPending: false,
  downloadLimit: 0,
};

export function sampleView(search: string): ViewMessage | undefined {
  const name = new URLSearchParams(search).get("view") ?? "ready";
  return Object.hasOwn(SAMPLE_VIEWS, name) ? SAMPLE_VIEWS[name] : undefined;
}
