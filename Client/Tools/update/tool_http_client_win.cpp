/*
 * Gives tav-update a WinHttpClient built with ToolHttpSettings, so TAV_UPDATE_HTTP_TIMEOUT_MS
 * applies.
 */
#include "http/win_http_client_win.h"
#include "tool_http_client.h"

std::shared_ptr<Tav::Launcher::IHttpClient> MakeToolHttpClient() {
    return std::make_shared<Tav::Launcher::WinHttpClient>(ToolHttpSettings());
}
