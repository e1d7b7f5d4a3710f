// FileSystemError: the standard file-system error kind, carrying an operation text, the paths and
// an error code, whose message reads the way the launcher words file-system failures:
//   operation ": " system description ": " "first path" [ ", " "second path" ]
// (paths in UTF-8 with '/' separators, each in double quotes). Callers that catch
// std::filesystem::filesystem_error keep working; what() is the sentence shown to the player.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace Tav::Launcher {

class FileSystemError : public std::filesystem::filesystem_error {
public:
    FileSystemError(std::string_view operation, const std::filesystem::path& path, std::error_code code);
    FileSystemError(std::string_view operation, const std::filesystem::path& path1,
                    const std::filesystem::path& path2, std::error_code code);

    [[nodiscard]] const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// The message of a FileSystemError, for callers that need the text without the exception.
[[nodiscard]] std::string FileSystemErrorText(std::string_view operation, std::error_code code,
                                              const std::filesystem::path& path1,
                                              const std::filesystem::path* path2 = nullptr);

// The code for failures that only a stream reports (no errno to go by): the generic I/O error.
[[nodiscard]] std::error_code GenericIoError();

}  // namespace Tav::Launcher
