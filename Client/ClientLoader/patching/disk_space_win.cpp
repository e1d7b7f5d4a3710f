// Windows: GetDiskFreeSpaceExW gives what the user may still write (quotas included), and the
// volume's root ("C:\", or the folder a volume is mounted on) names the place for the player.
#include <windows.h>

#include <system_error>

#include "patching/disk_space.h"

namespace Tav::Launcher {

std::optional<VolumeSpace> SpaceOnVolume(const std::filesystem::path& folder) {
    // 1. The folder, or for a first installation the nearest parent that exists.
    std::error_code error;
    std::filesystem::path probe = std::filesystem::absolute(folder, error);
    if (error) return std::nullopt;
    while (::GetFileAttributesW(probe.c_str()) == INVALID_FILE_ATTRIBUTES) {
        if (!probe.has_relative_path()) return std::nullopt;
        probe = probe.parent_path();
    }
    // 2. What this user may still write there.
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(probe.c_str(), &available, nullptr, nullptr)) return std::nullopt;
    VolumeSpace space;
    space.available = available.QuadPart;
    // 3. The volume's mount point; the probed folder when the system cannot tell.
    wchar_t root[MAX_PATH + 1] = {};
    space.mountPoint = ::GetVolumePathNameW(probe.c_str(), root, MAX_PATH + 1) ? std::filesystem::path(root) : probe;
    return space;
}

}  // namespace Tav::Launcher
