// Windows refuses to rename a folder while a running program uses it (its working folder, its
// executable, an open file inside), so the rename needs no look first and the patcher's retry
// waits the refusal out. Who holds the folder is not looked up yet: a later change will ask the
// Restart Manager (RmGetList), which names the programs that hold files open; until then the
// player reads the general "if the game is running, close it" sentence.
#include "patching/folder_in_use.h"
#include "patching/install_build.h"

namespace Tav::Launcher {

bool IsFolderInUse(const std::filesystem::path&) {
    return false;
}

std::vector<FolderUser> FolderUsers(const std::filesystem::path&) {
    return {};
}

std::error_code RenameUnlessInUse(const std::filesystem::path& from, const std::filesystem::path& to) {
    return PlainRename(from, to);
}

}  // namespace Tav::Launcher
