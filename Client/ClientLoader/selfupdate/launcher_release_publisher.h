// Publishing a launcher release: what `tav-publish --launcher EXE LOCATION` does.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "selfupdate/release_file.h"

namespace Tav::Launcher {

struct PublishedLauncher {
    ReleaseInfo release;
    // The signer text when the signature verifies against this machine's trust store; nothing
    // when it does not (the file is still published: the players' machines decide).
    std::optional<std::string> signer;
};

// Copies the stamped, signed launcher `executable` into the releases folder `location` as
// "LauncherApp-<version>" and then writes "launcher.txt" naming it, each by one rename, so that
// the release file never names a missing or half-written file (each is flushed to disk before its
// rename, and the folder after it). Raises std::runtime_error for an executable without a version
// stamp, with build number 0, without a signature block or with one that is no valid signature of
// its content (whoever signed it: that needs no trust store), and when a different file of that
// name is already published there (a published release never changes under players that are
// downloading it).
PublishedLauncher PublishLauncherRelease(const std::filesystem::path& executable,
                                         const std::filesystem::path& location);

}  // namespace Tav::Launcher
