// ReadFileVersion on Windows: the version resource, through the system's version API; a held
// release is read through its handle.
#include <windows.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "selfupdate/executable_file.h"
#include "selfupdate/file_version.h"
#include "selfupdate/held_file.h"
#include "selfupdate/pe_version.h"

namespace Tav::Launcher {

std::optional<BuildVersion> ReadFileVersion(const std::filesystem::path& path) {
    // 1. The whole version block.
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) return std::nullopt;
    std::vector<unsigned char> block(size);
    if (!::GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return std::nullopt;

    // 2. The fixed version: four 16-bit parts.
    void* value = nullptr;
    UINT length = 0;
    if (!::VerQueryValueW(block.data(), L"\\", &value, &length) || value == nullptr ||
        length < sizeof(VS_FIXEDFILEINFO)) {
        return std::nullopt;
    }
    const auto* info = static_cast<const VS_FIXEDFILEINFO*>(value);
    const BuildVersion fixed{HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
                             HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS)};

    // 3. The FileVersion string of the first translation, as far as it reads as a version:
    //    digits, "," or "." as separators, spaces skipped, up to the first other character.
    std::optional<BuildVersion> text;
    if (::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &length) && value != nullptr &&
        length >= 4) {
        const auto* translation = static_cast<const WORD*>(value);
        wchar_t key[64];
        std::swprintf(key, sizeof key / sizeof key[0], L"\\StringFileInfo\\%04x%04x\\FileVersion",
                      static_cast<unsigned>(translation[0]), static_cast<unsigned>(translation[1]));
        if (::VerQueryValueW(block.data(), key, &value, &length) && value != nullptr && length > 0) {
            const auto* string = static_cast<const wchar_t*>(value);
            std::string kept;
            for (UINT i = 0; i < length && string[i] != L'\0'; ++i) {
                const wchar_t c = string[i];
                if (c >= L'0' && c <= L'9') {
                    kept += static_cast<char>(c);
                } else if (c == L',' || c == L'.') {
                    kept += '.';
                } else if (c != L' ') {
                    break;
                }
            }
            text = ParseBuildVersion(kept);
        }
    }

    // 4. The string wins when it agrees with the fixed parts in their low 16 bits.
    if (text && (text->major & 0xffff) == fixed.major && (text->minor & 0xffff) == fixed.minor &&
        (text->patch & 0xffff) == fixed.patch && (text->build & 0xffff) == fixed.build) {
        return text;
    }
    return fixed;
}

std::optional<BuildVersion> ReadHeldFileVersion(const HeldFile& file) {
    // The system's reader takes a name only; its rules, applied to the bytes read through the handle.
    try {
        return ReadPeVersion(file.ReadAll(kMaxExecutableSize));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace Tav::Launcher
