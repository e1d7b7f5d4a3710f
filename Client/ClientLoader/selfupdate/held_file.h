// HeldFile: a downloaded launcher release held open from its checks to the rename that installs
// it, so that the file whose size, digest, signature and version were checked is the file that
// takes the launcher's name.
//
// On Windows the handle shares reading only: while it is open nobody else can write, rename or
// delete the file; every check reads through the handle (WinVerifyTrust is given it too) and the
// rename goes through it. On Linux the descriptor gives the checks the file that was opened even if
// its name is replaced meanwhile; the rename is by name, inside the launcher's ".update" folder,
// which only its owner may change.
//
// Only a regular file is held: a link at the path is refused, never followed, and so are a folder,
// a FIFO or a device (checked on the open handle).
//
// Threads: one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

namespace Tav::Launcher {

class HeldFile {
public:
    // Opens the regular file at `path`. Raises std::runtime_error "cannot open " + path and the
    // system's reason (missing, a link, not a regular file, open elsewhere for writing). On
    // Windows an open refused because another program holds the file (a virus scanner that does
    // not share its deletion) is tried again for up to 5 s.
    explicit HeldFile(const std::filesystem::path& path);
    ~HeldFile();
    HeldFile(HeldFile&& other) noexcept;
    HeldFile& operator=(HeldFile&&) = delete;
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    // The name the file was opened by, or the one RenameTo gave it.
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

    // The file's size now. Raises std::runtime_error "cannot read " + path.
    [[nodiscard]] uint64_t Size() const;

    // The whole content. Raises std::runtime_error "cannot read " + path, or "<path> is larger
    // than <limit> bytes" when it exceeds `maxSize`.
    [[nodiscard]] std::string ReadAll(uint64_t maxSize) const;

    // The SHA-256 of the content as 64 lower-case hex digits; the token is looked at before every
    // 1 MiB read, and a stop gives nothing. Raises as ReadAll.
    [[nodiscard]] std::optional<std::string> Sha256(std::stop_token stop) const;

    // Gives the file the name `target`, replacing a file there, through the handle on Windows.
    // Returns 0 or the system's error code (errno, GetLastError); path() is `target` after a
    // success.
    [[nodiscard]] int RenameTo(const std::filesystem::path& target);

    // The handle: a HANDLE on Windows, a descriptor on Linux.
    [[nodiscard]] intptr_t native() const { return handle_; }

private:
    // Reads up to `size` bytes at `offset` into `buffer`: the number read, 0 at the end. Raises
    // std::runtime_error "cannot read " + path.
    size_t ReadAt(uint64_t offset, char* buffer, size_t size) const;

    std::filesystem::path path_;
    intptr_t handle_;
};

}  // namespace Tav::Launcher
