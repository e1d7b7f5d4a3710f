// The launcher's messages and their shape checks. A message is accepted only when every member
// the page reads is present with the right type; anything else is ignored by the caller, so a
// malformed message can never replace what the page shows.

export const PHASES = [
  "idle",
  "checkingSelfUpdate",
  "restartingForSelfUpdate",
  "checkingRouter",
  "routerUnreachable",
  "patching",
  "patchFailed",
  "ready",
  "confirmingLaunch",
  "launching",
  "gameRunning",
] as const;
export type Phase = (typeof PHASES)[number];

export const REPAIR_STATUSES = ["", "verifying", "repairing", "failed", "complete"] as const;
export type RepairStatus = (typeof REPAIR_STATUSES)[number];

export interface ViewMessage {
  type: "view";
  phase: Phase;
  canPlay: boolean;
  canRetryPatch: boolean;
  canRepair: boolean;
  repairStatus: RepairStatus;
  maintenance: boolean;
  patchPercent: number | null;
  installedVersion: string;
  requiredVersion: string;
  error: string;
  // While downloading, once the launcher has measured them: bytes received per second (smoothed
  // over a few seconds) and the seconds left at that speed.
  bytesPerSecond?: number;
  secondsLeft?: number;
  // The player's download limit in bytes per second, while one is set.
  downloadLimit?: number;
  // While an update compares the installed files with the new build, before it downloads: the
  // percentage then measures that pass.
  comparing?: boolean;
}

export const OPTION_FLAGS = [
  "windowMode",
  "safeMode",
  "gpuAcceleratedRendering",
  "gpuRenderedText",
  "disableSounds",
  "disableStreaming",
  "autoSendCrashes",
  "graphicsDetectPending",
] as const;
export type OptionFlag = (typeof OPTION_FLAGS)[number];

// `downloadLimit` (bytes per second, 0 for none) is the launcher's own option; a launcher that
// does not have it leaves it out, and the dialog then shows no limit field.
export type OptionsMessage = { type: "options"; language: number; downloadLimit?: number } & Record<
  OptionFlag,
  boolean
>;

export interface NewsMessage {
  type: "news";
  ok: boolean;
  body: string;
}

type Fields = Record<string, unknown>;

function isObject(value: unknown): value is Fields {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function oneOf<T extends string>(list: readonly T[], value: unknown): value is T {
  return typeof value === "string" && (list as readonly string[]).includes(value);
}

function isOptionalCount(value: unknown): boolean {
  return value === undefined || (typeof value === "number" && Number.isFinite(value) && value >= 0);
}

export function isViewMessage(m: unknown): m is ViewMessage {
  if (!isObject(m) || m.type !== "view") return false;
  const percent = m.patchPercent;
  return (
    oneOf(PHASES, m.phase) &&
    typeof m.canPlay === "boolean" &&
    typeof m.canRetryPatch === "boolean" &&
    typeof m.canRepair === "boolean" &&
    typeof m.maintenance === "boolean" &&
    oneOf(REPAIR_STATUSES, m.repairStatus) &&
    (percent === null ||
      (typeof percent === "number" && Number.isFinite(percent) && percent >= 0 && percent <= 100)) &&
    typeof m.installedVersion === "string" &&
    typeof m.requiredVersion === "string" &&
    typeof m.error === "string" &&
    isOptionalCount(m.bytesPerSecond) &&
    isOptionalCount(m.secondsLeft) &&
    isOptionalCount(m.downloadLimit) &&
    (m.comparing === undefined || typeof m.comparing === "boolean")
  );
}

export function isOptionsMessage(m: unknown): m is OptionsMessage {
  if (!isObject(m) || m.type !== "options") return false;
  const fields = m;
  return (
    typeof m.language === "number" &&
    Number.isInteger(m.language) &&
    m.language >= 0 &&
    isOptionalCount(m.downloadLimit) &&
    OPTION_FLAGS.every((flag) => typeof fields[flag] === "boolean")
  );
}

export function isNewsMessage(m: unknown): m is NewsMessage {
  return isObject(m) && m.type === "news" && typeof m.ok === "boolean" && typeof m.body === "string";
}
