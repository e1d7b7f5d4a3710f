// The built page in real Chromium, with a stand-in for the launcher's web view: what the page
// sends for each control, which messages it accepts, and how it looks without a launcher.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { SAMPLES, artifactsDir, launchBrowser, openPage, servePage } from "./harness.mjs";

let server;
let browser;

before(async () => {
  server = await servePage();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

const VIEW = {
  type: "view",
  phase: "ready",
  canPlay: false,
  canRetryPatch: false,
  canRepair: true,
  repairStatus: "",
  maintenance: false,
  patchPercent: null,
  installedVersion: "19.10.0.1",
  requiredVersion: "19.10.0.1",
  error: "",
};

const OPTIONS = {
  type: "options",
  language: 0,
  windowMode: false,
  safeMode: false,
  gpuAcceleratedRendering: true,
  gpuRenderedText: false,
  disableSounds: false,
  disableStreaming: false,
  autoSendCrashes: true,
  graphicsDetectPending: false,
};

// A page inside the fake launcher, loaded and past its "ready" and "news".
async function launcherPage(t) {
  const opened = await openPage(browser, server.origin);
  t.after(() => opened.context.close());
  await opened.page.goto(server.origin + "/");
  await opened.page.waitForFunction(() => window.__sent.includes("news"));
  return opened;
}

const sent = (page) => page.evaluate(() => window.__sent);
const deliver = (page, message) => page.evaluate((m) => window.__deliver(m), message);

// Waits until the page has sent `text`, then returns everything it sent.
async function waitForSent(page, text) {
  await page.waitForFunction((t) => window.__sent.includes(t), text);
  return sent(page);
}

describe("inside the launcher", () => {
  it("announces itself, shows nothing until a view, and asks for the news", async (t) => {
    const { page, problems, foreign } = await launcherPage(t);
    assert.deepEqual(await sent(page), ["ready", "news"]);
    assert.equal(await page.locator(".app").isVisible(), false);
    await deliver(page, VIEW);
    assert.equal(await page.locator(".headline").textContent(), "Ready to play");
    assert.equal(await page.locator(".headline").getAttribute("data-phase"), "ready");
    assert.equal(await page.locator(".headline").getAttribute("aria-live"), "polite");
    assert.deepEqual(problems, [], "no script or policy errors");
    assert.deepEqual(foreign, [], "no request beyond the page's origin");
  });

  it("sends play only while Play is enabled", async (t) => {
    const { page } = await launcherPage(t);
    const play = page.getByRole("button", { name: "Play" });
    await deliver(page, VIEW);
    assert.equal(await play.isDisabled(), true);
    await play.click({ force: true });
    await play.press("Enter");
    await deliver(page, { ...VIEW, canPlay: true });
    await play.click();
    const all = await waitForSent(page, "play");
    assert.deepEqual(all.filter((m) => m === "play"), ["play"], "the disabled clicks sent nothing");
  });

  it("turns the primary button into Retry and sends the repair and retry requests", async (t) => {
    const { page } = await launcherPage(t);
    await deliver(page, { ...VIEW, phase: "patchFailed", canRetryPatch: true, error: 'a "b"\\c\nd' });
    assert.equal(await page.getByRole("alert").textContent(), 'a "b"\\c\nd');
    await page.getByRole("button", { name: "Retry" }).click();
    await page.getByRole("button", { name: "Verify / repair" }).focus();
    await page.keyboard.press("Enter");
    await waitForSent(page, "repair");
    assert.deepEqual((await sent(page)).slice(2), ["retryPatch", "repair"]);
  });

  it("ignores malformed views and keeps the last good one", async (t) => {
    const { page } = await launcherPage(t);
    const good = { ...VIEW, phase: "patching", patchPercent: 42.5, requiredVersion: "19.10.0.2" };
    await deliver(page, good);
    for (const bad of [
      { ...good, patchPercent: 101, requiredVersion: "9.9.9.9" },
      { ...good, phase: "downloading" },
      { ...good, canPlay: "yes" },
      "view",
      null,
    ]) {
      await deliver(page, bad);
      assert.equal(await page.locator(".headline").textContent(), "Updating the game to 19.10.0.2");
      assert.equal(await page.locator(".percent").textContent(), "42.5%");
    }
  });

  it("fills the bar to the percent and writes it with one decimal", async (t) => {
    const { page } = await launcherPage(t);
    const patching = { ...VIEW, phase: "patching", patchPercent: 42.5, requiredVersion: "19.10.0.2" };
    await deliver(page, patching);
    assert.equal(await page.locator(".version").textContent(), "Updating 19.10.0.1 to 19.10.0.2");
    // The fill animates its width; poll until it settles at 42.5 % of the track.
    await page.waitForFunction(() => {
      const track = document.querySelector(".bar").getBoundingClientRect().width;
      const fill = document.querySelector(".bar-fill").getBoundingClientRect().width;
      return Math.abs(fill / track - 0.425) < 0.002;
    });
    assert.equal(await page.locator(".percent").textContent(), "42.5%");
    assert.equal(await page.locator(".rate").textContent(), "", "no speed before the launcher can say");
    await deliver(page, { ...patching, bytesPerSecond: 12400000, secondsLeft: 185 });
    assert.equal(await page.locator(".rate").textContent(), "12.4 MB/s, about 3 minutes left");
    assert.equal(await page.locator(".percent").textContent(), "42.5%");
    await deliver(page, { ...patching, bytesPerSecond: 4900000, secondsLeft: 185, downloadLimit: 5000000 });
    assert.equal(await page.locator(".rate").textContent(), "4.9 MB/s, about 3 minutes left (limit 5.0 MB/s)");
    await deliver(page, { ...patching, patchPercent: 100 });
    assert.equal(await page.locator(".rate").textContent(), "");
    assert.equal(await page.locator(".percent").textContent(), "100.0%");
    await deliver(page, { ...patching, patchPercent: null });
    assert.equal(await page.locator(".percent").textContent(), "");
    assert.equal(await page.locator(".bar").getAttribute("class"), "bar busy");
  });

  it("shows the maintenance banner only in maintenance", async (t) => {
    const { page } = await launcherPage(t);
    await deliver(page, { ...VIEW, maintenance: true });
    assert.equal(await page.getByText("Maintenance in progress").isVisible(), true);
    await deliver(page, VIEW);
    assert.equal(await page.getByText("Maintenance in progress").isVisible(), false);
  });
});

describe("options dialog", () => {
  async function openOptions(t, options = OPTIONS) {
    const opened = await launcherPage(t);
    await deliver(opened.page, VIEW);
    await opened.page.getByRole("button", { name: "Options" }).click();
    await waitForSent(opened.page, "options");
    await opened.page.getByText("Loading options...").waitFor();
    await deliver(opened.page, options);
    await opened.page.getByLabel("Language").waitFor();
    return opened;
  }

  it("lists the languages in order, with an empty entry for language 0", async (t) => {
    const { page } = await openOptions(t);
    const entries = await page.locator("#option-language option").evaluateAll((list) =>
      list.map((o) => [o.textContent, o.value, o.disabled]),
    );
    assert.deepEqual(entries[0], ["", "", true]);
    assert.equal(entries.length, 50);
    assert.deepEqual(entries[1], ["Albanian", "51", false]);
    assert.deepEqual(entries[10], ["English", "1", false]);
    assert.deepEqual(entries[49], ["Vietnamese", "17", false]);
  });

  it("sends one setOptions member per change", async (t) => {
    const { page } = await openOptions(t);
    await page.getByLabel("Language").selectOption("1");
    await page.getByLabel("Safe mode").check();
    await page.getByLabel("GPU accelerated UI rendering").uncheck();
    await page.waitForFunction(() => window.__sent.length === 6);
    const changes = (await sent(page)).slice(3).map((m) => JSON.parse(m));
    assert.deepEqual(changes, [
      { type: "setOptions", language: 1 },
      { type: "setOptions", safeMode: true },
      { type: "setOptions", gpuAcceleratedRendering: false },
    ]);
    assert.equal((await sent(page))[3], '{"type":"setOptions","language":1}');
    assert.equal(await page.getByLabel("Safe mode").isChecked(), true, "shown at once");
  });

  it("shows each options message that arrives", async (t) => {
    const { page } = await openOptions(t);
    await deliver(page, { ...OPTIONS, language: 5, disableSounds: true, graphicsDetectPending: true });
    assert.equal(await page.getByLabel("Language").inputValue(), "5");
    assert.equal(await page.getByLabel("Disable sounds").isChecked(), true);
    assert.equal(await page.getByText("Detected when the game next starts").isVisible(), true);
    await deliver(page, { ...OPTIONS, language: -1, disableSounds: false });
    assert.equal(await page.getByLabel("Disable sounds").isChecked(), true, "a bad record is ignored");
  });

  it("sets the download limit in MB/s, refuses what is not a speed, and shows what the launcher applied", async (t) => {
    const { page } = await openOptions(t, { ...OPTIONS, downloadLimit: 0 });
    const field = page.getByLabel("Download limit");
    assert.equal(await field.inputValue(), "", "no limit");
    await field.fill("5");
    await field.press("Enter");
    await field.fill("2,5");
    await field.press("Enter");
    await page.waitForFunction(() => window.__sent.length === 5);
    assert.deepEqual((await sent(page)).slice(3), [
      '{"type":"setOptions","downloadLimit":5000000}',
      '{"type":"setOptions","downloadLimit":2500000}',
    ]);
    await field.fill("fast");
    await field.press("Enter");
    await page.getByText("Enter a speed in MB/s, such as 5 or 2.5, or leave the field empty for no limit.").waitFor();
    await field.fill("");
    await field.press("Enter");
    await page.waitForFunction(() => window.__sent.length === 6);
    assert.equal((await sent(page))[5], '{"type":"setOptions","downloadLimit":0}', "the bad entry sent nothing");
    // The launcher answers with the limit it applies: the lowest one for a smaller entry.
    await deliver(page, { ...OPTIONS, downloadLimit: 100000 });
    assert.equal(await field.inputValue(), "0.1");
    // A launcher without the option: no field.
    await deliver(page, OPTIONS);
    assert.equal(await page.getByLabel("Download limit").count(), 0);
  });

  it("sends the quality reset only when confirmed", async (t) => {
    const { page } = await openOptions(t);
    const question =
      "This will reset your local quality settings and auto-detect new settings when launching.";
    await page.getByRole("button", { name: "Reset Quality Settings" }).click();
    await page.getByText(question).waitFor();
    await page.getByRole("button", { name: "Cancel" }).click();
    assert.equal(await page.getByText(question).count(), 0);
    await page.getByRole("button", { name: "Reset Quality Settings" }).click();
    await page.getByRole("button", { name: "Reset", exact: true }).click();
    const all = await waitForSent(page, "resetQualitySettings");
    assert.deepEqual(all.filter((m) => m === "resetQualitySettings").length, 1, "the cancel sent nothing");
  });

  it("closes with Escape, with ×, and with a click outside, asking again on each opening", async (t) => {
    const { page } = await openOptions(t);
    const dialog = page.getByRole("dialog", { name: "Options" });
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Options" }).click();
    await page.getByRole("button", { name: "Close", exact: true }).click();
    await dialog.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Options" }).click();
    await page.mouse.click(5, 300);
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual((await sent(page)).filter((m) => m === "options").length, 3);
  });
});

describe("news", () => {
  const item = (contents, extra = {}) => ({
    gid: "1",
    title: "Patch notes",
    url: "https://store.steampowered.com/news/1",
    feedlabel: "Announcements",
    date: 1733011200,
    contents,
    ...extra,
  });
  const body = (...items) => JSON.stringify({ appnews: { newsitems: items } });

  for (const [name, message] of [
    ["not JSON", { type: "news", ok: true, body: "<html>busy</html>" }],
    ["without newsitems", { type: "news", ok: true, body: '{"appnews":{}}' }],
    ["not ok", { type: "news", ok: false, body: "" }],
    ["with no items", { type: "news", ok: true, body: body() }],
  ]) {
    it(`shows "News unavailable" for an answer ${name}`, async (t) => {
      const { page } = await launcherPage(t);
      await deliver(page, VIEW);
      await deliver(page, message);
      await page.getByText("News unavailable").waitFor();
    });
  }

  it("shows the token's image with a play button that opens the privacy-enhanced player", async (t) => {
    const { page } = await launcherPage(t);
    await deliver(page, VIEW);
    await deliver(page, {
      type: "news",
      ok: true,
      body: body(
        item("[img]{STEAM_CLAN_IMAGE}/42/banner.jpg[/img] [previewyoutube=dQw4w9WgXcQ;full][/previewyoutube]"),
        item("Plain text", { title: "Second" }),
      ),
    });
    const card = page.locator(".news-card.current");
    assert.equal(await card.locator(".news-image").getAttribute("src"), "https://clan.akamai.steamstatic.com/images/42/banner.jpg");
    assert.equal(await card.locator(".news-title").textContent(), "Patch notes");
    assert.equal(await card.locator(".news-meta").textContent(), "Dec 1, 2024 · Announcements");
    await card.getByRole("button", { name: /Play video/ }).click();
    const frame = page.locator(".video-overlay iframe");
    assert.equal(
      await frame.getAttribute("src"),
      "https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ?rel=0&modestbranding=1&fs=1&autoplay=1",
    );
    await page.getByRole("button", { name: "Close video" }).click();
    await page.locator(".video-overlay").waitFor({ state: "detached" });
    assert.equal(await page.locator(".news-card").count(), 2);
  });

  it("opens a card's link with Enter, and only web links", async (t) => {
    const { page } = await launcherPage(t);
    await page.evaluate(() => {
      window.__opened = [];
      window.open = (url, target, features) => window.__opened.push([url, target, features]);
    });
    await deliver(page, VIEW);
    await deliver(page, {
      type: "news",
      ok: true,
      body: body(item("x"), item("y", { title: "Second", url: "javascript:alert(1)" })),
    });
    const first = page.locator(".news-card.current");
    await first.focus();
    await page.keyboard.press("Enter");
    await page.getByRole("region", { name: "Latest News" }).getByRole("button", { name: "Next" }).click();
    // The slide ends when the outgoing card is no longer current.
    await page.waitForFunction(() => {
      const current = document.querySelectorAll(".news-card.current");
      return current.length === 1 && current[0].textContent.includes("Second");
    });
    await page.locator(".news-card.current").click();
    assert.deepEqual(await page.evaluate(() => window.__opened), [
      ["https://store.steampowered.com/news/1", "_blank", "noopener,noreferrer"],
    ]);
  });
});

describe("carousels", () => {
  it("move one card per wheel step, ignore moves during a slide, and advance on their own", async (t) => {
    const opened = await openPage(browser, server.origin);
    t.after(() => opened.context.close());
    const { page } = opened;
    // Fake timers that move only when the test says so.
    await page.clock.install({ time: 0 });
    await page.goto(server.origin + "/");
    await page.waitForFunction(() => window.__sent.includes("news"));
    await page.clock.pauseAt(60_000);
    await deliver(page, VIEW);
    const items = ["One", "Two", "Three"].map((title, i) => ({ gid: String(i), title, contents: "" }));
    await deliver(page, { type: "news", ok: true, body: JSON.stringify({ appnews: { newsitems: items } }) });
    const news = page.getByRole("region", { name: "Latest News" });
    const shown = () => news.locator(".carousel-dot.active").getAttribute("aria-label");
    const away = async () => page.mouse.move(2, 630);

    await news.hover();
    await page.mouse.wheel(0, 120);
    assert.equal(await shown(), "Show card 2");
    await page.mouse.wheel(0, 120);
    assert.equal(await shown(), "Show card 2", "a move during the slide is ignored");
    await page.clock.runFor(900);
    await page.mouse.wheel(0, -120);
    assert.equal(await shown(), "Show card 1", "wheel up goes back");
    await page.clock.runFor(900);

    await page.clock.runFor(8000);
    assert.equal(await shown(), "Show card 1", "no advance while the mouse is over it");
    await away();
    await page.clock.runFor(8000);
    assert.equal(await shown(), "Show card 2", "advances once the mouse has left");
    // The advance ticks every 8 s from the news' arrival: at 16 s it moved, the next is at 24 s.
    await page.clock.runFor(5000);
    await news.getByRole("button", { name: "Next" }).click();
    await away();
    assert.equal(await shown(), "Show card 3");
    await page.clock.runFor(1500);
    assert.equal(await shown(), "Show card 3", "no advance within 4 s of the player's move");
    await page.clock.runFor(8000);
    assert.equal(await shown(), "Show card 1", "advances again afterwards, wrapping around");

    // At rest (another window has the focus, or the window is hidden) the cards stay; they turn
    // again once the player is back.
    await page.evaluate(() => (document.hasFocus = () => false));
    await page.clock.runFor(16000);
    assert.equal(await shown(), "Show card 1", "no advance while the window has no focus");
    await page.evaluate(() => {
      delete document.hasFocus;
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
    });
    await page.clock.runFor(16000);
    assert.equal(await shown(), "Show card 1", "no advance while the window is hidden");
    await page.evaluate(() => delete document.visibilityState);
    await page.clock.runFor(8000);
    assert.equal(await shown(), "Show card 2", "advances again once the player is back");
  });
});

describe("without a launcher", () => {
  for (const name of SAMPLES) {
    it(`shows the ${name} sample and saves a screenshot`, async (t) => {
      const { context, page, problems, foreign } = await openPage(browser, server.origin, { webview: false });
      t.after(() => context.close());
      await page.goto(`${server.origin}/?view=${name}`);
      await page.locator(".headline").waitFor();
      await page.getByText("News unavailable").waitFor();
      await page.evaluate(() => document.fonts.ready);
      await mkdir(artifactsDir(), { recursive: true });
      await page.screenshot({ path: join(artifactsDir(), `${name}.png`), animations: "disabled" });
      assert.deepEqual(problems, []);
      assert.deepEqual(foreign, []);
    });
  }

  it("shows nothing for an unknown sample, and the sample options in the dialog", async (t) => {
    const { context, page } = await openPage(browser, server.origin, { webview: false });
    t.after(() => context.close());
    await page.goto(`${server.origin}/?view=nonsense`);
    await page.locator(".app").waitFor({ state: "attached" });
    assert.equal(await page.locator(".app").isVisible(), false);
    await page.goto(`${server.origin}/?view=patching`);
    assert.equal(await page.locator(".percent").textContent(), "42.5%");
    await page.getByRole("button", { name: "Options" }).click();
    assert.equal(await page.getByLabel("Language").inputValue(), "3");
    assert.equal(await page.getByLabel("Window mode").isChecked(), true);
    assert.equal(await page.getByLabel("Disable streaming audio").isChecked(), true);
    await page.getByLabel("Safe mode").check();
    assert.equal(await page.getByLabel("Safe mode").isChecked(), true);
    await mkdir(artifactsDir(), { recursive: true });
    await page.screenshot({ path: join(artifactsDir(), "options.png"), animations: "disabled" });
  });
});
