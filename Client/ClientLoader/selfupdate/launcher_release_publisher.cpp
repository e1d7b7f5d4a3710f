#include "selfupdate/launcher_release_publisher.h"

#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "core/text.h"
#include "patching/file_hash.h"
#include "selfupdate/code_signature.h"
#include "selfupdate/executable_file.h"
#include "selfupdate/file_version.h"

namespace Tav::Launcher {
namespace {

namespace fs = std::filesystem;

// Writes `content` under a temporary name beside `path`, then renames it over `path`.
void WriteByRename(const fs::path& path, std::string_view content, fs::perms permissions) {
    fs::path temporary = path;
    temporary += ".publishing";
    {
        std::error_code ignored;
        fs::remove(temporary, ignored);
    }
    FILE* file = std::fopen(temporary.c_str(), "wbx");
    const bool written = file != nullptr && std::fwrite(content.data(), 1, content.size(), file) == content.size();
    if (file == nullptr || std::fclose(file) != 0 || !written) {
        throw std::runtime_error("cannot write " + PathForMessage(temporary));
    }
    fs::permissions(temporary, permissions);
    fs::rename(temporary, path);
}

}  // namespace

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

    PublishedLauncher published;
    published.signer = SignerOf(executable);
    published.release.version = *version;
    published.release.file = "LauncherApp-" + ToString(*version);
    published.release.size = bytes.size();
    const fs::path target = location / published.release.file;

    fs::create_directories(location);
    std::error_code error;
    if (fs::exists(fs::symlink_status(target, error))) {
        if (ReadExecutableFile(target, kMaxExecutableSize) != bytes) {
            throw std::runtime_error(PathForMessage(target) + " is already published with other content");
        }
    } else {
        WriteByRename(target, bytes, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
    }
    published.release.sha256 = HashFile(target);
    WriteByRename(location / std::string(kReleaseFileName), FormatReleaseFile(published.release),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    return published;
}

}  // namespace Tav::Launcher
