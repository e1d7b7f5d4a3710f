/*
 * Turns a list of folder users into the sentence the player reads. The first user is named with
 * its process id and the rest are only counted. An empty list gives an empty string, which callers
 * treat as nothing to say.
 */
#include "patching/folder_in_use.h"

namespace Tav::Launcher {

std::string FolderUsersMessage(std::span<const FolderUser> users) {
    if (users.empty()) return {};
    std::string text = users.front().program + " (process " + std::to_string(users.front().process) + ")";
    if (users.size() == 1) return text + " is using the game folder; close it and try again.";
    // Example: three users give others = 2 and the plural "2 other programs"; exactly two give the
    // singular "1 other program".
    const size_t others = users.size() - 1;
    return text + " and " + std::to_string(others) + (others == 1 ? " other program" : " other programs") +
           " are using the game folder; close them and try again.";
}

std::string DescribeFolderUsers(const std::filesystem::path& folder) {
    return FolderUsersMessage(FolderUsers(folder));
}

}  // namespace Tav::Launcher
