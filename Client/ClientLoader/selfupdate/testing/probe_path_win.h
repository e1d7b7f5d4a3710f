// Where the Windows self-update tests find their helper executables: beside the test program.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace Tav::Testing {

// The file `name` in the folder of the running test program.
inline std::filesystem::path BesideTestProgram(std::wstring_view name) {
    std::wstring own(32768, L'\0');
    own.resize(::GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size())));
    return std::filesystem::path(own).parent_path() / name;
}

}  // namespace Tav::Testing
