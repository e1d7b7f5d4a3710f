#include "core/system_dll_search_win.h"

#include <windows.h>

namespace Tav::Launcher {

void RestrictDllSearchToSystem32() {
    // Available on every supported Windows (10 and later). A failure leaves the default search,
    // which the delay-loaded libraries would then follow too; there is nothing better to fall back
    // to, and the call fails only for flags it does not know.
    (void)::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace Tav::Launcher
