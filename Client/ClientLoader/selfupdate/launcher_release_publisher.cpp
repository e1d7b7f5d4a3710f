/*
 * Checks that a launcher executable carries a nonzero build number and a signature block valid for
 * its own bytes, then copies it into the releases folder under a versioned name and rewrites the
 * release file to name it. The copy is placed before the release file, both by WriteFileByRename,
 * so the release file changes only once its target exists. An existing copy at that name is kept
 * only when its bytes match, and otherwise publishing stops.
 */
#include "selfupdate/launcher_release_publisher.h"

#include <stdexcept>
#include <system_error>

#include "core/text.h"
#include "patching/file_hash.h"
#include "selfupdate/code_signature.h"
#include "selfupdate/signature_block.h"
#include "selfupdate/executable_file.h"
#include "selfupdate/file_version.h"

namespace Tav::Launcher {
namespace fs = std::filesystem;

PublishedLauncher PublishLauncherRelease(const fs::path& executable, const fs::path& location) {
    const std::optional<BuildVersion> version = ReadFileVersion(executable);
    if (!version) throw std::runtime_error(PathForMessage(executable) + " has no version stamp (tav-stamp it first)");
    if (version->build == 0) {
        throw std::runtime_error(PathForMessage(executable) + " is stamped " + ToString(*version) +
                                 ", which has no build number; launchers do not install it");
    }
    const std::string bytes = ReadExecutableFile(executable, kMaxExecutableSize);
    if (!HasSignatureBlock(bytes)) {
        throw std::runtime_error(PathForMessage(executable) + " is not signed (tav-sign it after stamping)");
    }
    // Whoever the signer, a block that is no valid signature of these bytes (stamped or changed
    // after signing) would be refused by every launcher.
    if (!IsValidSignature(bytes)) {
        throw std::runtime_error("the signature of " + PathForMessage(executable) +
                                 " does not match its content (tav-sign it again after stamping)");
    }

    PublishedLauncher published;
    // SignerOf reads the file at the path again rather than `bytes`, and an empty result does not
    // stop publishing.
    published.signer = SignerOf(executable);
    published.release.version = *version;
    published.release.file = "LauncherApp-" + ToString(*version);
    published.release.size = bytes.size();
    const fs::path target = location / published.release.file;

    fs::create_directories(location);
    std::error_code error;
    // symlink_status looks at the name itself, so a link there counts as present and is compared
    // by reading rather than replaced; when the status cannot be read, `error` is set, exists
    // gives false and the copy is written.
    if (fs::exists(fs::symlink_status(target, error))) {
        if (ReadExecutableFile(target, kMaxExecutableSize) != bytes) {
            throw std::runtime_error(PathForMessage(target) + " is already published with other content");
        }
    } else {
        WriteFileByRename(target, bytes, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
    }
    // The digest is taken from the file on disk, so it describes what players download even when
    // an existing copy was kept.
    published.release.sha256 = HashFile(target);
    WriteFileByRename(location / std::string(kReleaseFileName), FormatReleaseFile(published.release),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    return published;
}

}  // namespace Tav::Launcher
