// Writes screenshots of the sample views and of the open options dialog into artifacts/page/
// at the repository's root: `npm run screenshots` (after `npm run build`).
import { mkdir, readFile } from "node:fs/promises";
import { join } from "node:path";
import { DIST, SAMPLES, artifactsDir, launchBrowser, openPage, servePage } from "./harness.mjs";

const out = artifactsDir();
await mkdir(out, { recursive: true });
const server = await servePage();
const browser = await launchBrowser();
try {
  for (const name of [...SAMPLES, "options", "menu"]) {
    const { context, page } = await openPage(browser, server.origin, { webview: false });
    const view = SAMPLES.includes(name) ? name : "ready";
    await page.goto(`${server.origin}/?view=${view}`);
    await page.locator(".headline").waitFor();
    await page.evaluate(() => document.fonts.ready);
    if (name === "options") {
      await page.getByRole("button", { name: "Options" }).click();
      await page.getByLabel("Language").waitFor();
    }
    if (name === "menu") {
      await page.locator(".sidebar-tab").click();
      await page.getByRole("complementary", { name: "Menu" }).waitFor();
    }
    await page.evaluate(() => document.fonts.ready);
    const file = join(out, `${name}.png`);
    await page.screenshot({ path: file, animations: "disabled" });
    console.log(file);
    await context.close();
  }
  // A news card with a picture and a video, inside the stand-in launcher. The store's picture is
  // answered locally with one of the page's own, so nothing leaves the machine.
  const { context, page } = await openPage(browser, server.origin);
  const picture = await readFile(join(DIST, "shopitems", "ShopItem4.jpeg"));
  await page.route("https://clan.akamai.steamstatic.com/**", (route) =>
    route.fulfill({ status: 200, contentType: "image/jpeg", body: picture }),
  );
  await page.goto(server.origin + "/");
  await page.waitForFunction(() => window.__sent.includes("news"));
  await page.evaluate(() => {
    window.__deliver({
      type: "view", phase: "patching", canPlay: false, canRetryPatch: false, canRepair: false,
      repairStatus: "", maintenance: false, patchPercent: 67.3, installedVersion: "19.10.0.1",
      requiredVersion: "19.10.0.2", error: "",
    });
    const contents = "{STEAM_CLAN_IMAGE}/1/patch.jpg [previewyoutube=dQw4w9WgXcQ;full][/previewyoutube]";
    window.__deliver({
      type: "news", ok: true,
      body: JSON.stringify({ appnews: { newsitems: [
        { gid: "1", title: "Patch 19.10: The Frozen Reach opens its gates", url: "https://store.steampowered.com/news/1",
          feedlabel: "Community Announcements", date: 1733011200, contents },
        { gid: "2", title: "Server maintenance on Tuesday", url: "https://store.steampowered.com/news/2",
          feedlabel: "Community Announcements", date: 1732406400, contents: "No picture." },
      ] } }),
    });
  });
  await page.locator(".news-image").evaluate((image) => image.decode());
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: join(out, "news.png"), animations: "disabled" });
  console.log(join(out, "news.png"));
  await context.close();
} finally {
  await browser.close();
  await server.close();
}
