// The HTTP client tav-update gives the patcher for an http:// or https:// publish location: the
// launcher's own client on Linux; none yet on Windows, whose client (WinHTTP) comes with the
// launcher's later port, so there only folder locations work.
#pragma once

#include <memory>

#include "http/http_client.h"

// A new client, or nothing when this build has none.
[[nodiscard]] std::shared_ptr<Tav::Launcher::IHttpClient> MakeToolHttpClient();
