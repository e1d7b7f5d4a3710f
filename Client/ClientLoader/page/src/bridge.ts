// The page's only link to the launcher: the web view's postMessage and message events. Outside
// the launcher (a plain browser) there is no web view object and both do nothing.

interface WebView {
  postMessage(message: unknown): void;
  addEventListener(type: "message", listener: (event: { data: unknown }) => void): void;
}

function webView(): WebView | undefined {
  return (window as unknown as { chrome?: { webview?: WebView } }).chrome?.webview;
}

export function hasLauncher(): boolean {
  return webView() !== undefined;
}

export function send(text: string): void {
  webView()?.postMessage(text);
}

export function listen(handler: (data: unknown) => void): void {
  webView()?.addEventListener("message", (event) => handler(event.data));
}
