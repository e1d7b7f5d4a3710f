import { describe, expect, it } from "vitest";
import { isNewsMessage, isOptionsMessage, isViewMessage } from "./messages";

const view = {
  type: "view",
  phase: "patching",
  canPlay: false,
  canRetryPatch: false,
  canRepair: false,
  repairStatus: "",
  maintenance: false,
  patchPercent: 42.5,
  installedVersion: "19.10.0.1",
  requiredVersion: "19.10.0.2",
  error: "",
};

const options = {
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
};

describe("view shape", () => {
  it.each([
    ["the launcher's example", {}],
    ["no percent", { patchPercent: null }],
    ["percent 0", { patchPercent: 0 }],
    ["percent 100", { patchPercent: 100 }],
    ["repair complete", { repairStatus: "complete" }],
    ["every phase's last one", { phase: "gameRunning" }],
    ["speed and time left", { bytesPerSecond: 12400000, secondsLeft: 185 }],
    ["a stalled download's speed alone", { bytesPerSecond: 0 }],
    ["a download limit", { downloadLimit: 5_000_000 }],
    ["comparing installed files", { comparing: true }],
  ])("accepts %s", (_, change) => {
    expect(isViewMessage({ ...view, ...change })).toBe(true);
  });

  it.each([
    ["percent above 100", { patchPercent: 101 }],
    ["negative percent", { patchPercent: -0.1 }],
    ["percent as text", { patchPercent: "42.5" }],
    ["percent NaN", { patchPercent: NaN }],
    ["percent missing", { patchPercent: undefined }],
    ["speed as text", { bytesPerSecond: "12 MB/s" }],
    ["negative time left", { secondsLeft: -1 }],
    ["a limit as text", { downloadLimit: "5 MB/s" }],
    ["comparing as text", { comparing: "true" }],
    ["unknown phase", { phase: "downloading" }],
    ["phase in other case", { phase: "Ready" }],
    ["unknown repair status", { repairStatus: "done" }],
    ["flag as number", { canPlay: 1 }],
    ["maintenance missing", { maintenance: undefined }],
    ["version as number", { installedVersion: 19 }],
    ["error null", { error: null }],
    ["other type", { type: "options" }],
  ])("rejects %s", (_, change) => {
    expect(isViewMessage({ ...view, ...change })).toBe(false);
  });

  it.each([null, "view", 42, [view]])("rejects the non-object %j", (value) => {
    expect(isViewMessage(value)).toBe(false);
  });
});

describe("options shape", () => {
  it.each([
    ["the sample record", {}],
    ["language 0", { language: 0 }],
    ["a download limit", { downloadLimit: 5_000_000 }],
    ["no download limit", { downloadLimit: 0 }],
  ])("accepts %s", (_, change) => {
    expect(isOptionsMessage({ ...options, ...change })).toBe(true);
  });

  it.each([
    ["negative language", { language: -1 }],
    ["fractional language", { language: 1.5 }],
    ["language as text", { language: "3" }],
    ["flag as number", { safeMode: 0 }],
    ["flag missing", { graphicsDetectPending: undefined }],
    ["a negative download limit", { downloadLimit: -1 }],
    ["a download limit as text", { downloadLimit: "5" }],
    ["other type", { type: "setOptions" }],
  ])("rejects %s", (_, change) => {
    expect(isOptionsMessage({ ...options, ...change })).toBe(false);
  });
});

describe("news shape", () => {
  it.each([
    [{ type: "news", ok: true, body: "{}" }, true],
    [{ type: "news", ok: false, body: "" }, true],
    [{ type: "news", ok: "true", body: "{}" }, false],
    [{ type: "news", ok: true, body: { appnews: {} } }, false],
    [{ type: "news", ok: true }, false],
    [{ type: "view", ok: true, body: "" }, false],
  ])("%j → %s", (message, accepted) => {
    expect(isNewsMessage(message)).toBe(accepted);
  });
});
