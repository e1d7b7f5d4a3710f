// Publishing a launcher release: what `tav-publish --launcher EXE LOCATION` does.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "selfupdate/release_file.h"

namespace Tav::Launcher {

struct PublishedLauncher {
    ReleaseInfo release;
    // A Linux launcher: the signer text when its signature block verifies against this machine's
    // trust store; nothing when it does not (the file is still published: the players' machines
    // decide). A Windows launcher: the signer of its Authenticode signature, always (no trust is
    // judged here; the players' Windows does that).
    std::optional<std::string> signer;
};

// Copies the launcher `executable` into the releases folder `location` and then writes
// "launcher.txt" naming it, each by one rename, so that the release file never names a missing or
// half-written file (each is flushed to disk before its rename, and the folder after it).
//
// A Linux launcher (stamped, signed with a signature block) is published as
// "LauncherApp-<version>"; a Windows one (a PE file: "MZ" and the PE signature), whose version
// comes from its version resource and whose signature is Authenticode, as
// "LauncherApp-<version>.exe".
//
// Raises std::runtime_error, in one sentence, for an executable without a version (stamp or
// resource), with build number 0, without a signature, with one that is no valid signature of its
// content (whoever signed it: that needs no trust store), for a Windows executable cut short or
// malformed or signed with a digest weaker than SHA-256, and when a different file of that name
// is already published there (a published release never changes under players that are
// downloading it).
PublishedLauncher PublishLauncherRelease(const std::filesystem::path& executable,
                                         const std::filesystem::path& location);

}  // namespace Tav::Launcher
