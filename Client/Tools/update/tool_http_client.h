// The HTTP client tav-update gives the patcher for an http:// or https:// publish location: the
// launcher's own client (CurlHttpClient on Linux, WinHttpClient on Windows).
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>

#include "http/http_client.h"

// The launcher's client settings, except that TAV_UPDATE_HTTP_TIMEOUT_MS, when set to a number
// above 0, replaces both time-outs: a test seam, so that a server that accepts and never answers
// costs a test that long instead of 30 s.
[[nodiscard]] inline Tav::Launcher::HttpClientSettings ToolHttpSettings() {
    Tav::Launcher::HttpClientSettings settings;
    const char* text = std::getenv("TAV_UPDATE_HTTP_TIMEOUT_MS");
    const long milliseconds = text != nullptr ? std::atol(text) : 0;
    if (milliseconds > 0) {
        settings.connectTimeout = std::chrono::milliseconds(milliseconds);
        settings.transferTimeout = std::chrono::milliseconds(milliseconds);
    }
    return settings;
}

// A new client, or nothing when this build has none.
[[nodiscard]] std::shared_ptr<Tav::Launcher::IHttpClient> MakeToolHttpClient();
