#include "window/web_view2_loader_win.h"

#include <string>
#include <utility>

#include "window/web_view2_sdk_win.h"

namespace Tav::Launcher {

namespace {

using CreateFunction = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

HRESULT LastErrorResult() {
    const DWORD error = ::GetLastError();
    return error == 0 ? E_FAIL : HRESULT_FROM_WIN32(error);
}

}  // namespace

std::filesystem::path WebView2LoaderBesideExecutable() {
    // The path may be longer than MAX_PATH: the buffer grows until the whole path fits.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return {};
        }
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    return std::filesystem::path(path).parent_path() / L"WebView2Loader.dll";
}

WebViewWindow::CreateEnvironment LoaderCreateEnvironment(std::filesystem::path loader) {
    return [loader = std::move(loader)](PCWSTR browserFolder, PCWSTR userDataFolder,
                                        ICoreWebView2EnvironmentOptions* options,
                                        ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) -> HRESULT {
        if (loader.empty() || !loader.is_absolute()) {
            return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
        }
        // Its own dependencies come from the system folder and the loader's own folder only.
        ::SetLastError(0);
        const HMODULE module = ::LoadLibraryExW(loader.c_str(), nullptr,
                                                LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (module == nullptr) {
            return LastErrorResult();
        }
        // The module stays loaded for the process: the runtime's objects may call back into it.
        ::SetLastError(0);
        const auto create = reinterpret_cast<CreateFunction>(
            reinterpret_cast<void*>(::GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
        if (create == nullptr) {
            return LastErrorResult();
        }
        return create(browserFolder, userDataFolder, options, handler);
    };
}

}  // namespace Tav::Launcher
