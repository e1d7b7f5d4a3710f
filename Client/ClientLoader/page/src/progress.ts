// What the footer shows for a view: the headline, the bar and the version line.
import type { ViewMessage } from "./messages";

export type Bar = { kind: "none" } | { kind: "busy" } | { kind: "percent"; percent: number };

export interface Progress {
  headline: string;
  bar: Bar;
}

const NONE: Bar = { kind: "none" };
const BUSY: Bar = { kind: "busy" };

export function progressFor(view: ViewMessage): Progress {
  const complete = view.repairStatus === "complete";
  switch (view.phase) {
    case "idle":
    case "checkingSelfUpdate":
      return { headline: "Checking for launcher updates", bar: BUSY };
    case "restartingForSelfUpdate":
      return { headline: "Restarting to finish updating the launcher", bar: BUSY };
    case "checkingRouter":
      return { headline: "Connecting to Halvoria", bar: BUSY };
    case "routerUnreachable":
      return { headline: "Cannot reach Halvoria. Trying again shortly.", bar: NONE };
    case "patching": {
      let headline: string;
      if (view.repairStatus === "verifying") headline = "Verifying game files";
      else if (view.repairStatus === "repairing") headline = "Repairing game files";
      else if (view.requiredVersion) headline = "Updating the game to " + view.requiredVersion;
      else headline = "Updating the game";
      const bar: Bar =
        view.patchPercent === null ? BUSY : { kind: "percent", percent: view.patchPercent };
      return { headline, bar };
    }
    case "patchFailed":
      return {
        headline:
          view.repairStatus === "failed"
            ? "Verify / repair did not finish"
            : "The update did not finish",
        bar: NONE,
      };
    case "ready":
      if (view.maintenance) {
        return {
          headline: complete
            ? "Verify / repair complete. Halvoria is in maintenance."
            : "Halvoria is in maintenance. Play opens when it is back.",
          bar: NONE,
        };
      }
      return {
        headline: complete ? "Verify / repair complete. Ready to play" : "Ready to play",
        bar: NONE,
      };
    case "confirmingLaunch":
      return { headline: "Checking the servers", bar: BUSY };
    case "launching":
      return { headline: "Starting Halvoria", bar: BUSY };
    case "gameRunning":
      return { headline: "Halvoria is running", bar: NONE };
  }
}

export function versionLine(view: ViewMessage): string {
  const installed = view.installedVersion;
  const required = view.requiredVersion;
  if (installed && required && installed !== required) {
    return "Updating " + installed + " to " + required;
  }
  if (installed) return "Version " + installed;
  if (required) return "Installing " + required;
  return "";
}

export function percentText(percent: number): string {
  return percent.toFixed(1) + "%";
}

// "12.4 MB/s", or below a megabyte a second "850 KB/s" (decimal units, as disks count).
export function speedText(bytesPerSecond: number): string {
  if (bytesPerSecond >= 1_000_000) return (bytesPerSecond / 1_000_000).toFixed(1) + " MB/s";
  return Math.round(bytesPerSecond / 1000) + " KB/s";
}

// "about 3 minutes left" in the player's terms: rough on purpose, since the speed moves.
export function timeLeftText(seconds: number): string {
  if (seconds < 60) return "less than a minute left";
  const minutes = Math.round(seconds / 60);
  if (minutes < 90) return "about " + minutes + (minutes === 1 ? " minute" : " minutes") + " left";
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return (
    "about " + hours + (hours === 1 ? " hour" : " hours") + (rest ? " " + rest + (rest === 1 ? " minute" : " minutes") : "") + " left"
  );
}

// What the footer shows beside the percentage while downloading: "12.4 MB/s, about 3 minutes
// left", the speed alone while the time left is unknown (a stalled download), and nothing until
// the launcher can say. Under a download limit the limit follows: "4.9 MB/s, about 3 minutes left
// (limit 5.0 MB/s)", or "limit 5.0 MB/s" alone before the speed is known. Before the download,
// while the launcher compares the installed files with the new build, it says so instead.
export function rateText(view: ViewMessage): string {
  if (view.phase !== "patching") return "";
  if (view.comparing && view.patchPercent !== null) return "Comparing installed files";
  let text = "";
  if (view.patchPercent !== null && view.bytesPerSecond !== undefined) {
    text = speedText(view.bytesPerSecond);
    if (view.secondsLeft !== undefined) text += ", " + timeLeftText(view.secondsLeft);
  }
  if (!view.downloadLimit) return text;
  const limit = "limit " + speedText(view.downloadLimit);
  return text ? text + " (" + limit + ")" : limit;
}
