#include "selfupdate/release_file.h"

#include "formats/manifest.h"

namespace Tav::Launcher {

// A Windows release is an executable: its name ends in ".exe" in any letter case.
bool IsReleaseFileName(std::string_view name) {
    if (name.size() <= 4 || name.find('/') != std::string_view::npos || !IsSafeRelativePath(name)) return false;
    const std::string_view ending = name.substr(name.size() - 4);
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(ending[0]) == '.' && lower(ending[1]) == 'e' && lower(ending[2]) == 'x' && lower(ending[3]) == 'e';
}

}  // namespace Tav::Launcher
