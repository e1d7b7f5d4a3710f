// The two components whose final form is not in this build yet, each behind one function so
// that the composition changes in a single line when it arrives.
#pragma once

#include <memory>
#include <string>

#include "patching/install_build.h"
#include "published/published_files.h"

namespace Tav::Launcher {

// The published files at a publish location. A folder location gives a FolderPublishedFiles;
// an http(s) location gives no source and the sentence that explains why (this build has no
// HTTP client yet).
struct PublishLocation {
    std::shared_ptr<IPublishedFiles> files;
    std::string error;
};
[[nodiscard]] PublishLocation OpenPublishLocation(const std::string& location);

// The rename the patcher uses for the game folder: the file system's rename for now; the guard
// that refuses to move a folder whose game is running takes its place.
[[nodiscard]] RenameFunction GameFolderRename();

}  // namespace Tav::Launcher
