// Links for tests, made with the system's own calls: symbolic links on Linux; on Windows symbolic
// links (CreateSymbolicLinkW, which needs developer mode or the privilege to make them) and
// junctions (a folder given mount-point reparse data, as "mklink /J" makes it, no privilege).
//
// Not every system can make them: Wine 8 answers CreateSymbolicLinkW with success and makes
// nothing, and has no reparse points at all. Tests ask LinksCanBeMade first and skip with its
// reason otherwise.
#pragma once

#include <filesystem>
#include <string>

namespace Tav::Testing {

// Empty when links of every kind below can be made in `folder` (tried there and removed again);
// otherwise why not, for the skip message.
std::string WhyLinksCannotBeMade(const std::filesystem::path& folder);

// Each makes the link `at` (its parent must exist) and throws when the link is not there afterwards.
void MakeFileLink(const std::filesystem::path& target, const std::filesystem::path& at);
void MakeFolderLink(const std::filesystem::path& target, const std::filesystem::path& at);
// A junction to the folder `target` (absolute); on Linux, where there are none, a symbolic link to it.
void MakeJunction(const std::filesystem::path& target, const std::filesystem::path& at);

// True when `at` is a link itself (std::filesystem cannot tell on Windows).
bool IsLink(const std::filesystem::path& at);

// Where the link `at` points, as it was made. Throws when `at` is no link.
std::filesystem::path LinkTarget(const std::filesystem::path& at);

}  // namespace Tav::Testing
