/*
 * Gives tav-update a CurlHttpClient built with ToolHttpSettings, so TAV_UPDATE_HTTP_TIMEOUT_MS
 * applies.
 */
#include "http/curl_http_client_posix.h"
#include "tool_http_client.h"

std::shared_ptr<Tav::Launcher::IHttpClient> MakeToolHttpClient() {
    return std::make_shared<Tav::Launcher::CurlHttpClient>(ToolHttpSettings());
}
