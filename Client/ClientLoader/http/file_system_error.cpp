/*
 * Builds the player-facing text of a file-system failure and carries it in an exception derived
 * from std::filesystem::filesystem_error. FileSystemErrorText joins the operation, the system's
 * text for the code and one or two quoted paths. Both constructors hand the same operation, paths
 * and code to the base class and keep the built text in message_.
 */
#include "http/file_system_error.h"

#include "core/text.h"

namespace Tav::Launcher {

std::string FileSystemErrorText(std::string_view operation, std::error_code code,
                                const std::filesystem::path& path1, const std::filesystem::path* path2) {
    std::string text(operation);
    text += ": ";
    // Codes here come from the file-system library or from errno; both are errno values on Linux.
    text += SystemErrorText(code.value());
    text += ": \"";
    text += PathForMessage(path1);
    text += '"';
    // With a second path the text becomes, for operation "rename", rename: then the code's text,
    // then "a", "b" with each path in quotes.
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

// The code is in the generic category, not the system one, so it compares equal to
// std::errc::io_error on every platform.
std::error_code GenericIoError() {
    return std::make_error_code(std::errc::io_error);
}

}  // namespace Tav::Launcher
