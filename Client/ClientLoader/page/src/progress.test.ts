import { describe, expect, it } from "vitest";
import type { ViewMessage } from "./messages";
import { percentText, progressFor, rateText, versionLine } from "./progress";

const base: ViewMessage = {
  type: "view",
  phase: "idle",
  canPlay: false,
  canRetryPatch: false,
  canRepair: false,
  repairStatus: "",
  maintenance: false,
  patchPercent: null,
  installedVersion: "",
  requiredVersion: "",
  error: "",
};

describe("progress table", () => {
  it.each<[Partial<ViewMessage>, string, string]>([
    [{ phase: "idle" }, "Checking for launcher updates", "busy"],
    [{ phase: "checkingSelfUpdate" }, "Checking for launcher updates", "busy"],
    [{ phase: "restartingForSelfUpdate" }, "Restarting to finish updating the launcher", "busy"],
    [{ phase: "checkingRouter" }, "Connecting to Halvoria", "busy"],
    [{ phase: "routerUnreachable" }, "Cannot reach Halvoria. Trying again shortly.", "none"],
    [{ phase: "patching", repairStatus: "verifying", requiredVersion: "1.0.0.1" }, "Verifying game files", "busy"],
    [{ phase: "patching", repairStatus: "repairing", patchPercent: 10 }, "Repairing game files", "percent"],
    [{ phase: "patching", requiredVersion: "19.10.0.2", patchPercent: 42.5 }, "Updating the game to 19.10.0.2", "percent"],
    [{ phase: "patching" }, "Updating the game", "busy"],
    [{ phase: "patchFailed", repairStatus: "failed" }, "Verify / repair did not finish", "none"],
    [{ phase: "patchFailed" }, "The update did not finish", "none"],
    [{ phase: "ready", maintenance: true, repairStatus: "complete" }, "Verify / repair complete. Halvoria is in maintenance.", "none"],
    [{ phase: "ready", maintenance: true }, "Halvoria is in maintenance. Play opens when it is back.", "none"],
    [{ phase: "ready", repairStatus: "complete" }, "Verify / repair complete. Ready to play", "none"],
    [{ phase: "ready" }, "Ready to play", "none"],
    [{ phase: "confirmingLaunch" }, "Checking the servers", "busy"],
    [{ phase: "launching" }, "Starting Halvoria", "busy"],
    [{ phase: "gameRunning" }, "Halvoria is running", "none"],
  ])("%j", (change, headline, bar) => {
    const progress = progressFor({ ...base, ...change });
    expect(progress.headline).toBe(headline);
    expect(progress.bar.kind).toBe(bar);
  });

  it("fills a numeric bar to the view's percent", () => {
    expect(progressFor({ ...base, phase: "patching", patchPercent: 42.5 }).bar).toEqual({
      kind: "percent",
      percent: 42.5,
    });
  });
});

describe("version line", () => {
  it.each([
    ["19.10.0.1", "19.10.0.2", "Updating 19.10.0.1 to 19.10.0.2"],
    ["19.10.0.1", "19.10.0.1", "Version 19.10.0.1"],
    ["19.10.0.1", "", "Version 19.10.0.1"],
    ["", "19.10.0.2", "Installing 19.10.0.2"],
    ["", "", ""],
  ])("installed %j, required %j → %j", (installedVersion, requiredVersion, line) => {
    expect(versionLine({ ...base, installedVersion, requiredVersion })).toBe(line);
  });
});

describe("percent text", () => {
  it.each([
    [42.5, "42.5%"],
    [100, "100.0%"],
    [0, "0.0%"],
    [99.9, "99.9%"],
  ])("%d → %s", (value, text) => {
    expect(percentText(value)).toBe(text);
  });
});

describe("rate text", () => {
  const patching: ViewMessage = { ...base, phase: "patching", patchPercent: 42.5 };
  it.each([
    ["nothing before the launcher can say", {}, ""],
    ["speed and minutes", { bytesPerSecond: 12_400_000, secondsLeft: 185 }, "12.4 MB/s, about 3 minutes left"],
    ["one minute", { bytesPerSecond: 2_000_000, secondsLeft: 80 }, "2.0 MB/s, about 1 minute left"],
    ["under a minute", { bytesPerSecond: 850_400, secondsLeft: 42 }, "850 KB/s, less than a minute left"],
    ["hours", { bytesPerSecond: 1_000_000, secondsLeft: 7_500 }, "1.0 MB/s, about 2 hours 5 minutes left"],
    ["a whole hour", { bytesPerSecond: 1_000_000, secondsLeft: 3_600 * 2 }, "1.0 MB/s, about 2 hours left"],
    ["a stalled download", { bytesPerSecond: 0 }, "0 KB/s"],
    ["no percentage yet", { patchPercent: null, bytesPerSecond: 5_000_000, secondsLeft: 60 }, ""],
    ["after patching", { phase: "ready", bytesPerSecond: 5_000_000, secondsLeft: 60 }, ""],
    [
      "under a limit",
      { bytesPerSecond: 4_900_000, secondsLeft: 185, downloadLimit: 5_000_000 },
      "4.9 MB/s, about 3 minutes left (limit 5.0 MB/s)",
    ],
    ["a limit before the speed is known", { patchPercent: null, downloadLimit: 500_000 }, "limit 500 KB/s"],
    ["no limit", { bytesPerSecond: 2_000_000, downloadLimit: 0 }, "2.0 MB/s"],
    ["a limit after patching", { phase: "ready", downloadLimit: 5_000_000 }, ""],
    ["comparing installed files", { comparing: true, downloadLimit: 5_000_000 }, "Comparing installed files"],
    ["comparing without a percentage yet", { comparing: true, patchPercent: null }, ""],
  ] as const)("%s", (_, change, text) => {
    expect(rateText({ ...patching, ...change } as ViewMessage)).toBe(text);
  });
});
