#include "tool_http_client.h"

std::shared_ptr<Tav::Launcher::IHttpClient> MakeToolHttpClient() {
    return nullptr;
}
