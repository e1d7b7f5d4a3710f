/*
 * Validates a launcher executable and publishes it as a release. The file is read once and treated
 * as Windows when it is a PE file, Linux otherwise. The matching check fills in the signer,
 * version and file name, or throws a one-sentence runtime_error. PublishLauncherRelease then
 * copies the executable under that name unless an identical copy is already there. It hashes the
 * published copy and rewrites the release file last, so that file is written only after its target
 * exists.
 */
#include "publisher/launcher_release_publisher.h"

#include <stdexcept>
#include <system_error>

#include "core/text.h"
#include "formats/file_hash.h"
#include "selfupdate/authenticode.h"
#include "selfupdate/code_signature.h"
#include "selfupdate/executable_file.h"
#include "selfupdate/file_version.h"
#include "selfupdate/pe_image.h"
#include "selfupdate/pe_version.h"
#include "selfupdate/signature_block.h"

namespace Tav::Launcher {
namespace fs = std::filesystem;

namespace {

// A Linux launcher: its ".tav_version" stamp and its signature block (tav-stamp, tav-sign).
void CheckLinuxLauncher(const fs::path& executable, const std::string& bytes, PublishedLauncher& published) {
    const std::optional<BuildVersion> version = ReadFileVersion(executable);
    if (!version) throw std::runtime_error(PathForMessage(executable) + " has no version stamp (tav-stamp it first)");
    // The check order fixes which error shows first: a missing stamp, then build 0, then a missing
    // or mismatched signature.
    if (version->build == 0) {
        throw std::runtime_error(PathForMessage(executable) + " is stamped " + ToString(*version) +
                                 ", which has no build number; launchers do not install it");
    }
    if (!HasSignatureBlock(bytes)) {
        throw std::runtime_error(PathForMessage(executable) + " is not signed (tav-sign it after stamping)");
    }
    // Whoever the signer, a block that is no valid signature of these bytes (stamped or changed
    // after signing) would be refused by every launcher.
    if (!IsValidSignature(bytes)) {
        throw std::runtime_error("the signature of " + PathForMessage(executable) +
                                 " does not match its content (tav-sign it again after stamping)");
    }
    // The signer may come back empty when this machine does not trust the block; publishing goes
    // on regardless.
    published.signer = SignerOf(executable);
    published.release.version = *version;
    // No extension, unlike the Windows name.
    published.release.file = "LauncherApp-" + ToString(*version);
}

// A Windows launcher: its Authenticode signature and its version resource. The signature is
// judged first, so that a file cut short is named as such rather than as one without a version.
void CheckWindowsLauncher(const fs::path& executable, const std::string& bytes, PublishedLauncher& published) {
    const std::string path = PathForMessage(executable);
    const AuthenticodeCheck signature = CheckAuthenticode(bytes);
    // Every status other than valid throws, so the version read below only runs on a signature
    // that matches the bytes.
    switch (signature.status) {
        case AuthenticodeStatus::valid: break;
        case AuthenticodeStatus::notPe: throw std::runtime_error(path + " is not a well-formed Windows executable");
        case AuthenticodeStatus::cutShort:
            throw std::runtime_error(path + " is cut short: its sections or its signature run past its end");
        case AuthenticodeStatus::notSigned:
            throw std::runtime_error(path + " is not signed (sign it with osslsigncode or signtool after building)");
        case AuthenticodeStatus::unreadable:
            throw std::runtime_error("the signature of " + path + " is not an Authenticode signature that can be read");
        case AuthenticodeStatus::weakDigest:
            throw std::runtime_error("the signature of " + path + " uses a digest weaker than SHA-256 (sign it with "
                                     "-h sha256 or /fd sha256)");
        case AuthenticodeStatus::doesNotMatch:
            // Whoever the signer, every launcher would refuse it.
            throw std::runtime_error("the signature of " + path +
                                     " does not match its content (sign it again after the last change)");
    }
    const std::optional<BuildVersion> version = ReadPeVersion(bytes);
    if (!version) {
        throw std::runtime_error(path + " has no readable version resource (build it with -DTAV_LAUNCHER_VERSION=...)");
    }
    if (version->build == 0) {
        throw std::runtime_error(path + " has the version " + ToString(*version) +
                                 ", which has no build number; launchers do not install it");
    }
    published.signer = signature.signer;
    published.release.version = *version;
    // Windows launchers install only a release file named like an executable.
    published.release.file = "LauncherApp-" + ToString(*version) + ".exe";
}

}  // namespace

PublishedLauncher PublishLauncherRelease(const fs::path& executable, const fs::path& location) {
    // The same bytes are checked, compared and written, so what is published is exactly what was
    // checked.
    const std::string bytes = ReadExecutableFile(executable, kMaxExecutableSize);
    PublishedLauncher published;
    // Anything that is not a PE file goes to the Linux check, which rejects it if it lacks a stamp
    // or a signature block.
    if (IsPeFile(bytes)) {
        CheckWindowsLauncher(executable, bytes, published);
    } else {
        CheckLinuxLauncher(executable, bytes, published);
    }
    published.release.size = bytes.size();
    const fs::path target = location / published.release.file;

    fs::create_directories(location);
    std::error_code error;
    // symlink_status looks at the link itself, so a dangling link at the target counts as
    // existing; an error reads as no file, and the file is written.
    if (fs::exists(fs::symlink_status(target, error))) {
        // Publishing the same file twice leaves it untouched; a different file under that name is
        // refused.
        if (ReadExecutableFile(target, kMaxExecutableSize) != bytes) {
            throw std::runtime_error(PathForMessage(target) + " is already published with other content");
        }
    } else {
        WriteFileByRename(target, bytes, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
    }
    // The hash is taken from the file on disk, not from the bytes in memory.
    published.release.sha256 = HashFile(target);
    // Written last: until this rename, readers see whatever release file was there before.
    WriteFileByRename(location / std::string(kReleaseFileName), FormatReleaseFile(published.release),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    return published;
}

}  // namespace Tav::Launcher
