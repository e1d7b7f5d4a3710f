// Windows: a link is any reparse point (a junction or a symbolic link), told by
// FILE_ATTRIBUTE_REPARSE_POINT, which GetFileAttributesW reports for the entry itself without
// following it. Handles on links are opened with FILE_FLAG_OPEN_REPARSE_POINT, so that they are
// the link's and never its target's.
//
// Folders are listed with FindFirstFileExW on the absolute "\\?\" form of their path: MinGW's
// _wopendir, under every std::filesystem iterator, makes the path absolute into a buffer of
// MAX_PATH characters and fails on a deeper folder, long-path awareness or not.
#include <windows.h>
#include <winioctl.h>

#include <vector>

#include "core/file_links.h"
#include "core/file_system_error.h"

namespace Tav::Launcher {
namespace fs = std::filesystem;

namespace {

std::error_code LastError() {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

bool IsMissing(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() {
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

// The absolute form of `path` that the system takes at any length: "C:\a" becomes "\\?\C:\a",
// "\\server\share\a" becomes "\\?\UNC\server\share\a". GetFullPathNameW also turns '/' into '\'
// and resolves "." and "..", which the system leaves as they are in the prefixed form.
std::wstring LongForm(const fs::path& path, std::error_code& error) {
    const std::wstring& given = path.native();
    if (given.starts_with(L"\\\\?\\") || given.starts_with(L"\\\\.\\")) return given;
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0) {
            error = LastError();
            return {};
        }
        // Too small, the length asked for counts the terminating null; else it does not.
        const bool fits = length < full.size();
        full.resize(length);
        if (fits) break;
    }
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// The link itself (FILE_FLAG_OPEN_REPARSE_POINT), file or folder (FILE_FLAG_BACKUP_SEMANTICS).
HANDLE OpenLink(const fs::path& path, DWORD access) {
    return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

}  // namespace

std::vector<FolderEntry> ListFolder(const fs::path& folder, std::error_code& error) {
    error.clear();
    std::vector<FolderEntry> entries;
    const std::wstring longFolder = LongForm(folder, error);
    if (error) return entries;
    const std::wstring pattern = longFolder + (longFolder.ends_with(L'\\') ? L"*" : L"\\*");
    WIN32_FIND_DATAW found{};
    // FindExInfoBasic leaves out the short 8.3 names, which nothing here uses.
    const HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                           FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        // The same answers as a listing by std::filesystem, which callers compare against.
        const DWORD attributes = ::GetFileAttributesW(longFolder.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            const DWORD attributesCode = ::GetLastError();
            if (IsMissing(attributesCode)) {
                error = std::make_error_code(std::errc::no_such_file_or_directory);
            } else {
                error.assign(static_cast<int>(attributesCode), std::system_category());
            }
        } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            error = std::make_error_code(std::errc::not_a_directory);
        } else if (code != ERROR_FILE_NOT_FOUND) {
            // Not found in a folder that exists: nothing in it (a drive's root lists no "." and "..").
            error.assign(static_cast<int>(code), std::system_category());
        }
        return entries;
    }
    DWORD code = ERROR_SUCCESS;
    for (;;) {
        const std::wstring_view name(found.cFileName);
        if (name != L"." && name != L"..") {
            EntryKind kind = EntryKind::file;
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
                kind = EntryKind::link;
            } else if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                kind = EntryKind::folder;
            } else if ((found.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) {
                kind = EntryKind::other;
            }
            entries.push_back(FolderEntry{folder / fs::path(name), kind});
        }
        if (!::FindNextFileW(find, &found)) {
            code = ::GetLastError();
            break;
        }
    }
    ::FindClose(find);
    if (code != ERROR_NO_MORE_FILES) {
        error.assign(static_cast<int>(code), std::system_category());
        entries.clear();
    }
    return entries;
}

bool IsLink(const fs::path& path, std::error_code& error) {
    error.clear();
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = ::GetLastError();
        if (!IsMissing(code)) error.assign(static_cast<int>(code), std::system_category());
        return false;
    }
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool IsLink(const fs::directory_entry& entry, std::error_code& error) {
    return IsLink(entry.path(), error);
}

void RemoveLink(const fs::path& path, std::error_code& error) {
    error.clear();
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        error = LastError();
        return;
    }
    // A link to a folder (or a junction) is a folder entry itself: RemoveDirectoryW removes the
    // entry and leaves the folder it points to as it is, DeleteFileW does the same for a file link.
    const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ::RemoveDirectoryW(path.c_str())
                                                                      : ::DeleteFileW(path.c_str());
    if (!removed) error = LastError();
}

fs::path ResolveLinks(const fs::path& path, std::error_code& error) {
    error.clear();
    const fs::path absolute = fs::absolute(path, error);
    if (error) return {};
    // The longest part of the path that exists is resolved by the system; the rest follows as given.
    fs::path existing = absolute.lexically_normal();
    fs::path rest;
    for (;;) {
        const Handle handle(::CreateFileW(existing.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (handle.valid()) {
            std::wstring name(MAX_PATH, L'\0');
            for (;;) {
                const DWORD length = ::GetFinalPathNameByHandleW(handle.get(), name.data(),
                                                                 static_cast<DWORD>(name.size()), VOLUME_NAME_DOS);
                if (length == 0) {
                    error = LastError();
                    return {};
                }
                if (length < name.size()) {
                    name.resize(length);
                    break;
                }
                name.resize(length);
            }
            // "\\?\C:\..." and "\\?\UNC\server\share\...": the plain forms that the rest of
            // the launcher (and the player, in messages) uses.
            if (name.starts_with(L"\\\\?\\UNC\\")) {
                name = L"\\\\" + name.substr(8);
            } else if (name.starts_with(L"\\\\?\\")) {
                name = name.substr(4);
            }
            fs::path resolved(name);
            if (!rest.empty()) resolved /= rest;
            return resolved;
        }
        const DWORD code = ::GetLastError();
        if (!IsMissing(code) || !existing.has_relative_path()) {
            // Nothing of it can be opened: the normal form as it is.
            return absolute.lexically_normal();
        }
        rest = rest.empty() ? existing.filename() : existing.filename() / rest;
        existing = existing.parent_path();
    }
}

void CopyLink(const fs::path& source, const fs::path& target) {
    // 1. The link's own data: its kind (junction or symbolic link) and where it points, as stored.
    std::vector<unsigned char> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD length = 0;
    bool folder = false;
    {
        const Handle link(OpenLink(source, FILE_READ_ATTRIBUTES));
        if (!link.valid()) throw FileSystemError("read_symlink", source, LastError());
        BY_HANDLE_FILE_INFORMATION information{};
        if (!::GetFileInformationByHandle(link.get(), &information) ||
            !::DeviceIoControl(link.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                               static_cast<DWORD>(data.size()), &length, nullptr)) {
            throw FileSystemError("read_symlink", source, LastError());
        }
        folder = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }
    std::error_code error;
    fs::create_directories(target.parent_path(), error);
    if (error) throw FileSystemError("create_directories", target.parent_path(), error);
    // 2. An empty entry of the same type, which the link data then turns into the link.
    const bool made = folder ? ::CreateDirectoryW(target.c_str(), nullptr)
                             : [&] {
                                   const HANDLE file = ::CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr,
                                                                     CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
                                   if (file == INVALID_HANDLE_VALUE) return false;
                                   ::CloseHandle(file);
                                   return true;
                               }();
    if (!made) throw FileSystemError("create_symlink", source, target, LastError());
    // 3. The link data onto it; an entry that could not become the link is removed again.
    {
        const Handle entry(OpenLink(target, GENERIC_WRITE));
        if (entry.valid()) {
            DWORD ignored = 0;
            if (::DeviceIoControl(entry.get(), FSCTL_SET_REPARSE_POINT, data.data(), length, nullptr, 0, &ignored,
                                  nullptr)) {
                return;
            }
        }
        error = LastError();
    }
    if (folder) {
        ::RemoveDirectoryW(target.c_str());
    } else {
        ::DeleteFileW(target.c_str());
    }
    throw FileSystemError("create_symlink", source, target, error);
}

}  // namespace Tav::Launcher
