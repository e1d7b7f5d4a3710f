/*
 * Makes and reads links with std::filesystem; Linux needs no probing, so WhyLinksCannotBeMade
 * always returns an empty text, and a junction is made as a directory symbolic link.
 */
#include "Testing/file_links.h"

#include <stdexcept>

namespace Tav::Testing {
namespace fs = std::filesystem;

std::string WhyLinksCannotBeMade(const fs::path&) {
    return {};
}

void MakeFileLink(const fs::path& target, const fs::path& at) {
    fs::create_symlink(target, at);
}

void MakeFolderLink(const fs::path& target, const fs::path& at) {
    fs::create_directory_symlink(target, at);
}

void MakeJunction(const fs::path& target, const fs::path& at) {
    fs::create_directory_symlink(target, at);
}

bool IsLink(const fs::path& at) {
    return fs::is_symlink(fs::symlink_status(at));
}

fs::path LinkTarget(const fs::path& at) {
    // read_symlink throws filesystem_error when `at` is no symbolic link.
    return fs::read_symlink(at);
}

}  // namespace Tav::Testing
