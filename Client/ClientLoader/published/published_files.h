// IPublishedFiles: one read-only view of a publish location (a folder, or HTTP download
// servers), and the two result records of its operations.
//
// Names are relative UTF-8 paths with "/" separators chosen by the callers (for example
// "1.2.3.4/manifest.txt"). Every operation blocks until it is done; callers run them on worker
// threads. Expected failures (missing files, unreachable servers, full disks, a stop request) come
// back as values in the result records, never as exceptions. A name that is not valid UTF-8 cannot
// become a path: that conversion error is the one exception an operation raises for bad input.
//
// Threads: sources are owned through shared pointers and shared between threads; every
// implementation allows any number of concurrent calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace Tav::Launcher {

// Result of ReadText.
struct PublishedText {
    // The whole file content, unchanged; present only on success.
    std::optional<std::string> text;
    // A sentence for the player when `text` is absent; empty on success.
    std::string error;
    // True when the location definitely holds no file of that name (as opposed to a failure to
    // read it); false on success.
    bool missing = false;
    // True when the failure lay in the connection to a server, not in an answer: it could not be
    // made, broke or stalled (refused, reset, unreachable, time-out, TLS). Never set by the
    // folder source.
    bool connectionFailed = false;
};

enum class FetchStatus : int {
    Ok = 0,
    Stopped = 1,
    Failed = 2,
};

// Result of Fetch and FetchRange.
struct FetchResult {
    FetchStatus status = FetchStatus::Ok;
    // A sentence for the player; empty unless `status` is Failed.
    std::string error;
    // Bytes of the destination that were already there and were kept (Fetch only; always 0
    // from FetchRange).
    uint64_t resumedFrom = 0;
    // Set together with Failed when a server answered a byte-range request with the whole
    // file; the caller then stops using ranges for that file and fetches it whole.
    bool rangesUnsupported = false;
    // Set together with Failed when the location definitely holds no file of that name (an HTTP
    // server answered 403, 404 or 410). Never set by the folder source.
    bool missing = false;
    // Set together with Failed as in PublishedText: the connection failed, not an answer.
    bool connectionFailed = false;
    // Set together with Failed when the destination could not be opened or written: this
    // machine's disk failed, not the location, and no other server would do better.
    bool localFailure = false;
};

// Called after every successful non-empty write with the number of bytes just written (never
// with 0), on the thread that runs the operation. An empty function is allowed.
using FetchProgress = std::function<void(uint64_t)>;

class IPublishedFiles {
public:
    virtual ~IPublishedFiles() = default;

    // Text naming the location, used inside messages.
    [[nodiscard]] virtual std::string Location() const = 0;

    // Reads a small published file whole (at most 64 MiB).
    [[nodiscard]] virtual PublishedText ReadText(std::string_view name, std::stop_token stop) = 0;

    // Copies the whole published file `name` into `destination`, creating its parent folders.
    // An existing destination no longer than `size` is taken as the beginning of the file and
    // only the rest is appended; `resumedFrom` reports its length. The result's size is not
    // checked: callers verify the content.
    [[nodiscard]] virtual FetchResult Fetch(std::string_view name,
                                            const std::filesystem::path& destination,
                                            uint64_t size, std::stop_token stop,
                                            const FetchProgress& progress) = 0;

    // Whether FetchRange may be used on this source.
    [[nodiscard]] virtual bool SupportsRanges() const = 0;

    // Copies bytes [offset, offset + length) of the published file into the existing file
    // `destination` at the same offsets, without truncating it. Callers preallocate the
    // destination and keep concurrent ranges disjoint.
    [[nodiscard]] virtual FetchResult FetchRange(std::string_view name,
                                                 const std::filesystem::path& destination,
                                                 uint64_t offset, uint64_t length,
                                                 std::stop_token stop,
                                                 const FetchProgress& progress) = 0;
};

}  // namespace Tav::Launcher
