#include "selfupdate/release_file.h"

#include "formats/manifest.h"

namespace Tav::Launcher {

// Linux launchers carry no ".exe" ending, so a Linux release names its file with any ending; the
// other rules (a plain, safe file name of more than four characters) are the Windows ones.
bool IsReleaseFileName(std::string_view name) {
    return name.size() > 4 && name.find('/') == std::string_view::npos && IsSafeRelativePath(name);
}

}  // namespace Tav::Launcher
