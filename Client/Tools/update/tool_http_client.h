// The HTTP client tav-update gives the patcher for an http:// or https:// publish location: the
// launcher's own client (CurlHttpClient on Linux, WinHttpClient on Windows).
#pragma once

#include <memory>

#include "http/http_client.h"

// A new client, or nothing when this build has none.
[[nodiscard]] std::shared_ptr<Tav::Launcher::IHttpClient> MakeToolHttpClient();
