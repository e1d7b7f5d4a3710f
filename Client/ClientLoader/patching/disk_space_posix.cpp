#include <sys/stat.h>
#include <sys/statvfs.h>

#include <system_error>

#include "patching/disk_space.h"

namespace Tav::Launcher {

std::optional<VolumeSpace> SpaceOnVolume(const std::filesystem::path& folder) {
    // 1. The folder, or for a first installation the nearest parent that exists.
    std::filesystem::path probe = folder;
    struct stat info {};
    while (::stat(probe.c_str(), &info) != 0) {
        if (!probe.has_relative_path()) return std::nullopt;
        probe = probe.parent_path();
    }
    // 2. What an unprivileged user may still write there.
    struct statvfs volume {};
    if (::statvfs(probe.c_str(), &volume) != 0) return std::nullopt;
    VolumeSpace space;
    if (__builtin_mul_overflow(static_cast<uint64_t>(volume.f_bavail), static_cast<uint64_t>(volume.f_frsize),
                               &space.available)) {
        space.available = UINT64_MAX;
    }
    // 3. The mount point: the highest parent still on the same device.
    space.mountPoint = probe;
    while (space.mountPoint.has_relative_path()) {
        const std::filesystem::path parent = space.mountPoint.parent_path();
        struct stat above {};
        if (::stat(parent.c_str(), &above) != 0 || above.st_dev != info.st_dev) break;
        space.mountPoint = parent;
    }
    return space;
}

}  // namespace Tav::Launcher
