// Shared by the browser tests and the screenshot command: serves the built page on loopback
// with the launcher's headers, and drives the system's Chromium through playwright-core.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { existsSync, readFileSync } from "node:fs";
import { extname, join, normalize, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const DIST = join(here, "..", "dist");
export const REPO_ROOT = join(here, "..", "..", "..", "..");

// The Content-Security-Policy the launcher sends with every page file, read from the launcher's
// own definition (kContentSecurityPolicy in window/page_resources.h, adjacent string literals),
// so the tests see what the launcher's web view enforces and never an outdated copy.
export const CSP = readLauncherCsp();

function readLauncherCsp() {
  const source = join(here, "..", "..", "window", "page_resources.h");
  const header = readFileSync(source, "utf8");
  const definition = header.match(/kContentSecurityPolicy\s*=\s*((?:\s*"(?:[^"\\]|\\.)*")+)\s*;/);
  if (!definition) throw new Error(`no kContentSecurityPolicy in ${source}`);
  const policy = [...definition[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)]
    .map((literal) => JSON.parse(`"${literal[1]}"`))
    .join("");
  if (!policy.includes("default-src")) throw new Error(`unexpected policy in ${source}: ${policy}`);
  return policy;
}

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".jpg": "image/jpeg",
  ".jpeg": "image/jpeg",
  ".ico": "image/x-icon",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
};

// Serves dist/ on 127.0.0.1 at a free port. Resolves to { origin, close }.
export async function servePage() {
  if (!existsSync(join(DIST, "index.html"))) {
    throw new Error("the page is not built: run `npm run build` first");
  }
  const server = createServer(async (request, response) => {
    const path = decodeURIComponent(new URL(request.url, "http://x").pathname);
    const relative = normalize(path === "/" ? "index.html" : path.slice(1));
    if (relative.startsWith("..")) {
      response.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(join(DIST, relative));
      response.writeHead(200, {
        "Content-Type": TYPES[extname(relative)] ?? "application/octet-stream",
        "Content-Security-Policy": CSP,
      });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// Debian's Chromium, headless, with a fresh profile (playwright makes a temporary one). Every
// name resolves to nothing except loopback, so a mistake can never reach the network.
export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
    ],
  });
}

// A page of the launcher's window size whose requests beyond `origin` are refused and recorded.
export async function openPage(browser, origin, { webview = true } = {}) {
  // A fixed time zone: the page shows dates in local time, and the expected texts must not
  // depend on the machine's zone.
  const context = await browser.newContext({
    viewport: { width: 1084, height: 641 },
    timezoneId: "UTC",
  });
  const foreign = [];
  await context.route(
    (url) => url.origin !== origin,
    (route) => {
      foreign.push(route.request().url());
      return route.abort();
    },
  );
  if (webview) await context.addInitScript(FAKE_WEBVIEW);
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(String(error)));
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(message.text());
  });
  return { context, page, foreign, problems };
}

// Stands in for WebView2's window.chrome.webview: records what the page posts, and lets the test
// deliver launcher messages the way the web view does (a MessageEvent-like object with `data`).
const FAKE_WEBVIEW = `(() => {
  const listeners = [];
  window.__sent = [];
  window.__deliver = (data) => { for (const listener of listeners) listener({ data }); };
  window.chrome = window.chrome || {};
  window.chrome.webview = {
    postMessage: (message) => { window.__sent.push(message); },
    addEventListener: (type, listener) => { if (type === "message") listeners.push(listener); },
    removeEventListener: () => {},
  };
})();`;

export const SAMPLES = ["ready", "maintenance", "patching", "patchFailed"];

export function artifactsDir() {
  return join(REPO_ROOT, "artifacts", "page");
}
