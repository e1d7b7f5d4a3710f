import { describe, expect, it } from "vitest";
import { downloadLimitText, parseDownloadLimit } from "./optionsDialog";

describe("download limit field", () => {
  it.each([
    ["", 0],
    ["  ", 0],
    ["5", 5_000_000],
    ["2.5", 2_500_000],
    ["2,5", 2_500_000],
    [" 12 ", 12_000_000],
    [".5", 500_000],
    ["0", 0],
    ["0.0000001", 1],
    ["100000000", 100_000_000_000_000],
  ] as const)("reads %j as %d bytes per second", (text, bytes) => {
    expect(parseDownloadLimit(text)).toBe(bytes);
  });

  it.each(["fast", "-5", "5 MB/s", "1e3", "5.5.5", "1000000000", "Infinity", "0x10", "."])(
    "refuses %j",
    (text) => {
      expect(parseDownloadLimit(text)).toBeNull();
    },
  );

  it.each([
    [0, ""],
    [5_000_000, "5"],
    [2_500_000, "2.5"],
    [100_000, "0.1"],
    [1_234_567, "1.235"],
  ])("shows %d as %j", (bytes, text) => {
    expect(downloadLimitText(bytes)).toBe(text);
  });
});
