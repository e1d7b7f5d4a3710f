#include "window/page_resources.h"

namespace Tav::Launcher {

// The web view asks the launcher for every request to this host. The ".invalid" top-level name
// never resolves (RFC 2606), so a request that got past the filter reaches no real server.
std::u16string_view PageOrigin() {
    return u"https://launcher.halvoria.invalid/";
}

}  // namespace Tav::Launcher
