/*
 * Makes, tests and reads links with Win32 calls. Symbolic links come from CreateSymbolicLinkW and
 * are checked afterwards. A junction is mount-point reparse data written into a new empty folder.
 * LinkTarget reads that data back through the same ReparseHeader layout that MakeJunction writes.
 */
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "Testing/file_links.h"

namespace Tav::Testing {
namespace fs = std::filesystem;

namespace {

// The reparse data of a junction or symbolic link, as the system stores it: a tag, a length, then
// the offsets and lengths of two names in a buffer (a symbolic link has a flags word before it).
struct ReparseHeader {
    // Sixteen bytes with no padding (one DWORD, six WORDs). A junction's names start right after
    // it; a symbolic link's names start after a further ULONG flags word.
    DWORD tag;
    WORD dataLength;
    WORD reserved;
    WORD substituteOffset;
    WORD substituteLength;
    WORD printOffset;
    WORD printLength;
};

// Reads GetLastError when built, so callers build it before CloseHandle or any other call can
// replace the failed call's code.
std::runtime_error Failure(const std::string& what, const fs::path& at) {
    return std::runtime_error(what + " " + at.string() + ": Windows error " + std::to_string(::GetLastError()));
}

// FILE_FLAG_OPEN_REPARSE_POINT opens the link itself rather than what it points to, and
// FILE_FLAG_BACKUP_SEMANTICS is needed to open a folder at all.
HANDLE OpenLink(const fs::path& at, DWORD access) {
    return ::CreateFileW(at.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

void MakeSymbolicLink(const fs::path& target, const fs::path& at, DWORD flags) {
    // Unprivileged creation works in developer mode; Wine answers success and makes nothing, so
    // the link is looked for afterwards.
    if (!::CreateSymbolicLinkW(at.c_str(), target.c_str(), flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
        !IsLink(at)) {
        throw Failure("CreateSymbolicLinkW", at);
    }
}

// Links to folders and junctions carry the directory attribute and go through RemoveDirectoryW;
// file links go through DeleteFileW. A missing path is skipped, and failures are ignored.
void RemoveLinkItself(const fs::path& at) {
    const DWORD attributes = ::GetFileAttributesW(at.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        ::RemoveDirectoryW(at.c_str());
    } else {
        ::DeleteFileW(at.c_str());
    }
}

}  // namespace

std::string WhyLinksCannotBeMade(const fs::path& folder) {
    // The file link points at the bare probe path, which is never made, so that link dangles.
    const fs::path probe = folder / "link probe";
    std::string why;
    try {
        MakeFileLink(probe, probe.string() + " file");
        MakeFolderLink(folder, probe.string() + " folder");
        MakeJunction(folder, probe.string() + " junction");
    } catch (const std::exception& error) {
        why = std::string("this system makes no links (Wine 8 makes none): ") + error.what();
    }
    // Runs after a failure too, removing whichever probes were made.
    for (const char* kind : {" file", " folder", " junction"}) RemoveLinkItself(probe.string() + kind);
    return why;
}

void MakeFileLink(const fs::path& target, const fs::path& at) {
    MakeSymbolicLink(target, at, 0);
}

void MakeFolderLink(const fs::path& target, const fs::path& at) {
    MakeSymbolicLink(target, at, SYMBOLIC_LINK_FLAG_DIRECTORY);
}

void MakeJunction(const fs::path& target, const fs::path& at) {
    const std::wstring substitute = L"\\??\\" + target.wstring();
    const std::wstring print = target.wstring();
    const std::size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
    std::vector<unsigned char> data(sizeof(ReparseHeader) + names);
    // Value-initialised, so substituteOffset is zero and the substitute name starts the buffer.
    ReparseHeader header{};
    header.tag = IO_REPARSE_TAG_MOUNT_POINT;
    header.dataLength = static_cast<WORD>(data.size() - 8);
    header.substituteLength = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
    header.printOffset = static_cast<WORD>((substitute.size() + 1) * sizeof(wchar_t));
    header.printLength = static_cast<WORD>(print.size() * sizeof(wchar_t));
    std::memcpy(data.data(), &header, sizeof header);
    std::memcpy(data.data() + sizeof header, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
    std::memcpy(data.data() + sizeof header + header.printOffset, print.c_str(), (print.size() + 1) * sizeof(wchar_t));
    if (!::CreateDirectoryW(at.c_str(), nullptr)) throw Failure("CreateDirectoryW", at);
    const HANDLE link = OpenLink(at, GENERIC_WRITE);
    DWORD ignored = 0;
    const bool made = link != INVALID_HANDLE_VALUE &&
                      ::DeviceIoControl(link, FSCTL_SET_REPARSE_POINT, data.data(), static_cast<DWORD>(data.size()),
                                        nullptr, 0, &ignored, nullptr);
    const std::runtime_error failure = Failure("FSCTL_SET_REPARSE_POINT", at);
    if (link != INVALID_HANDLE_VALUE) ::CloseHandle(link);
    // A failed junction leaves no empty folder behind.
    if (!made) {
        ::RemoveDirectoryW(at.c_str());
        throw failure;
    }
}

bool IsLink(const fs::path& at) {
    const DWORD attributes = ::GetFileAttributesW(at.c_str());
    // Any reparse point counts, not only links made here.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

fs::path LinkTarget(const fs::path& at) {
    std::vector<unsigned char> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD length = 0;
    const HANDLE link = OpenLink(at, FILE_READ_ATTRIBUTES);
    const bool read = link != INVALID_HANDLE_VALUE &&
                      ::DeviceIoControl(link, FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                                        static_cast<DWORD>(data.size()), &length, nullptr);
    const std::runtime_error failure = Failure("FSCTL_GET_REPARSE_POINT", at);
    if (link != INVALID_HANDLE_VALUE) ::CloseHandle(link);
    // Fails on a path that is not a reparse point, and on data shorter than the header.
    if (!read || length < sizeof(ReparseHeader)) throw failure;
    ReparseHeader header;
    std::memcpy(&header, data.data(), sizeof header);
    // A symbolic link's names follow its flags word.
    const std::size_t names = sizeof header + (header.tag == IO_REPARSE_TAG_SYMLINK ? sizeof(ULONG) : 0);
    if (names + header.printOffset + header.printLength > length) throw failure;
    std::wstring print(header.printLength / sizeof(wchar_t), L'\0');
    std::memcpy(print.data(), data.data() + names + header.printOffset, header.printLength);
    return fs::path(print);
}

}  // namespace Tav::Testing
