// A fresh folder under the system's temporary folder, removed with everything in it when the
// object is destroyed. Tests use real files and folders; this keeps them apart and tidy.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace Tav::Testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

private:
    std::filesystem::path path_;
};

// Writes `content` to `path`, creating parent folders; throws on failure.
void WriteFile(const std::filesystem::path& path, std::string_view content);

// Reads the whole file; throws when it cannot be opened.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace Tav::Testing
