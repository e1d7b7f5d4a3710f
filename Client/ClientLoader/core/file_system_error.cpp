#include "core/file_system_error.h"

#include "core/text.h"

namespace Tav::Launcher {

namespace {

// The description goes by the code's category, not by the platform: a system-category code is the
// system's own (errno on Linux, a Windows error code on Windows, described by the message table),
// while the file-system library may also report errno values in the generic category (MinGW's
// libstdc++ does for most of its failures), which only the C library can describe.
std::string ErrorCodeText(std::error_code code) {
    if (code.category() == std::system_category()) {
        return SystemErrorText(code.value());
    }
    std::string text = code.message();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

}  // namespace

std::string FileSystemErrorText(std::string_view operation, std::error_code code,
                                const std::filesystem::path& path1, const std::filesystem::path* path2) {
    std::string text(operation);
    text += ": ";
    text += ErrorCodeText(code);
    text += ": \"";
    text += PathForMessage(path1);
    text += '"';
    if (path2 != nullptr) {
        text += ", \"";
        text += PathForMessage(*path2);
        text += '"';
    }
    return text;
}

FileSystemError::FileSystemError(std::string_view operation, const std::filesystem::path& path,
                                 std::error_code code)
    : std::filesystem::filesystem_error(std::string(operation), path, code),
      message_(FileSystemErrorText(operation, code, path)) {}

FileSystemError::FileSystemError(std::string_view operation, const std::filesystem::path& path1,
                                 const std::filesystem::path& path2, std::error_code code)
    : std::filesystem::filesystem_error(std::string(operation), path1, path2, code),
      message_(FileSystemErrorText(operation, code, path1, &path2)) {}

std::error_code GenericIoError() {
    return std::make_error_code(std::errc::io_error);
}

}  // namespace Tav::Launcher
