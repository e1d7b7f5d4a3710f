// Writes screenshots of the sample views and of the open options dialog into artifacts/page/
// at the repository's root: `npm run screenshots` (after `npm run build`).
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { SAMPLES, artifactsDir, launchBrowser, openPage, servePage } from "./harness.mjs";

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
} finally {
  await browser.close();
  await server.close();
}
