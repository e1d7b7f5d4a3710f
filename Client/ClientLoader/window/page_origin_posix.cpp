#include "window/page_resources.h"

namespace Tav::Launcher {

// WebKitGTK serves the page through a custom URI scheme registered by the window (not as a
// "local" scheme, which would fail the module script's CORS check).
std::u16string_view PageOrigin() {
    return u"halvoria-launcher://app/";
}

}  // namespace Tav::Launcher
