// The WebView2 loader: WebView2Loader.dll, shipped beside LauncherApp.exe, loaded by its full path
// only (never by its bare name, which the system would also look for in the current folder and
// elsewhere, where a planted DLL, as in a download folder, could be picked up).
//
// Threads: the UI thread (the window calls it from StartWebView).
#pragma once

#include <filesystem>

#include "window/web_view_window_win.h"

namespace Tav::Launcher {

// The loader's file beside the running executable; empty when the executable's path is unknown.
[[nodiscard]] std::filesystem::path WebView2LoaderBesideExecutable();

// CreateCoreWebView2EnvironmentWithOptions from the loader at `loader` (a full path), loaded on the
// first call and kept for the process. A loader that cannot be loaded, or lacks the function,
// answers that call with the load's error as an HRESULT (HRESULT_FROM_WIN32 of the system's code),
// which the window reports as a missing runtime.
[[nodiscard]] WebViewWindow::CreateEnvironment LoaderCreateEnvironment(std::filesystem::path loader);

}  // namespace Tav::Launcher
