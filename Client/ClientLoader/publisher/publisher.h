// Publishing a build: turns a folder of game files into a version folder at a publish location,
// with "manifest.txt", the files under "files/", optionally compressed copies with their index,
// and block indexes of the large files with their list. Used by the tav-publish tool, by tests and
// by benchmarks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/build_version.h"
#include "formats/block_index.h"
#include "formats/packed_copies.h"

namespace Tav::Launcher {

struct PublishProgress {
    size_t files_done = 0;
    size_t files_total = 0;
    uint64_t bytes_done = 0;
    uint64_t bytes_total = 0;
};

struct PublishOptions {
    std::filesystem::path build_folder;
    std::filesystem::path publish_location;
    BuildVersion version;
    // Make copies of this kind; a copy is kept only where it is smaller than its file.
    std::optional<CopyKind> copies;
    // Files of at least this size get a block index ("blocks/" + path + ".blocks", listed in
    // "blocks.txt"); without such a file neither is written and the folder looks as it always did.
    uint64_t block_index_min_size = kBlockIndexMinFileSize;
    // Replace an existing version folder instead of refusing.
    bool replace = false;
    // Worker threads hashing and compressing; 0 means one per core.
    unsigned threads = 0;
    // Called after each file, from the worker that finished it, one call at a time. An exception
    // thrown here abandons the publish like any other failure.
    std::function<void(const PublishProgress&)> progress;
};

struct PublishResult {
    std::filesystem::path version_folder;
    size_t files = 0;
    uint64_t bytes = 0;
    size_t copies = 0;
    size_t block_indexes = 0;
};

// Publishes the build. The version folder is assembled in a temporary folder beside it, written
// out to the disk (syncfs) and renamed into place at the end, so a half-written version folder never looks complete; on any
// failure the temporary folder is removed and nothing at the publish location changes. Raises
// std::runtime_error with a sentence naming the cause: a file name that breaks the path rule or
// is not UTF-8 or lies in the launcher's own ".launcher" folder (the file named), two names that
// differ only in letter case, a file with another beneath it once letters are folded ("Data" and
// "data/x"), something that is not a regular file (a FIFO or a device; also through a link), something that is
// an existing version folder without `replace`, a build folder and
// version folder inside one another; and the I/O errors of copying, hashing and packing.
[[nodiscard]] PublishResult PublishBuild(const PublishOptions& options);

}  // namespace Tav::Launcher
