// FolderPublishedFiles: a publish location that is a folder (a local disk or a network share),
// read with ordinary file operations.
//
// The published file for a name is the folder joined with the name ("/" acts as a separator).
// Only a regular file is a published file: a folder, a pipe or a device of that name reads as
// nothing published, checked on the opened file so that nothing swapped in can slip through.
// The folder's existence is not tested at construction. Partial output is never removed: an
// interrupted Fetch leaves what it copied for the next Fetch to resume, an interrupted
// FetchRange leaves the part of the range it wrote.
//
// Threads: immutable after construction; any number of threads may call it at once, also on the
// same destination as long as their ranges are disjoint. Stop tokens are polled before each
// 4 MiB block, so a stop takes effect within one read and one write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "published/published_files.h"

namespace Tav::Launcher {

class FolderPublishedFiles final : public IPublishedFiles {
public:
    // Files larger than this are refused by ReadText: it is meant for manifests and indexes.
    static constexpr uint64_t kMaxTextSize = 0x4000000;  // 64 MiB
    // One copy buffer per Fetch or FetchRange call.
    static constexpr std::size_t kCopyBlock = 0x400000;  // 4 MiB

    explicit FolderPublishedFiles(std::filesystem::path folder);

    [[nodiscard]] std::string Location() const override;
    [[nodiscard]] PublishedText ReadText(std::string_view name, std::stop_token stop) override;
    [[nodiscard]] FetchResult Fetch(std::string_view name, const std::filesystem::path& destination,
                                    uint64_t size, std::stop_token stop,
                                    const FetchProgress& progress) override;
    [[nodiscard]] bool SupportsRanges() const override { return true; }
    [[nodiscard]] FetchResult FetchRange(std::string_view name,
                                         const std::filesystem::path& destination, uint64_t offset,
                                         uint64_t length, std::stop_token stop,
                                         const FetchProgress& progress) override;

private:
    // The published file for `name`; throws for a name that is not valid UTF-8.
    [[nodiscard]] std::filesystem::path PublishedPath(std::string_view name) const;

    std::filesystem::path folder_;
};

}  // namespace Tav::Launcher
