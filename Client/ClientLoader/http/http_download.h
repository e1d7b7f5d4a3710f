// Downloads into files on top of IHttpClient::Get, with the launcher's checks: a whole file that
// resumes a partial one (DownloadFile), and one byte range into a file that already has its final
// size (DownloadRangeToFile).
//
// Nothing here retries by itself, waits, or removes a partial result on failure: data already
// written stays in the destination (on a stop too). Retrying on other servers is the failover
// source's work, retrying whole files the patcher's.
//
// Threads: each call owns its stream and counters; callbacks run on the calling thread. Several
// DownloadRangeToFile calls may write one destination at once when their ranges are disjoint.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "http/http_client.h"

namespace Tav::Launcher {

struct DownloadResult {
    HttpOutcome status = HttpOutcome::Failed;
    // A sentence for the player for Refused and Failed; empty otherwise.
    std::string error;
    // Bytes of the destination that were kept and not downloaded again (whole files only).
    uint64_t resumedFrom = 0;
    // The server answered the byte-range request with the whole file (DownloadRangeToFile only).
    bool rangesUnsupported = false;
    // For Refused and Failed from the server: the HTTP status of its answer (0 when none came or
    // the failure was local) and whether the connection failed (HttpResult::connectionFailed).
    uint32_t httpStatus = 0;
    bool connectionFailed = false;
    // Failed because the destination could not be opened or written: this machine's disk, not
    // the server (another server would fail the same way).
    bool localFailure = false;
};

// Called after each block written with the block's size. Bytes kept from a resumed file are not
// reported through it. An empty function is allowed.
using DownloadProgress = std::function<void(uint64_t)>;

// The whole file at `url` into `destination`, `size` bytes long. An existing destination no
// longer than `size` is resumed from its end; a longer or unreadable one is deleted first; a
// complete one (length equal to a `size` above 0) is kept without any request. A resume answered
// with 416 deletes the destination and downloads from byte 0 once more.
[[nodiscard]] DownloadResult DownloadFile(IHttpClient& client, std::string_view url,
                                          const std::filesystem::path& destination, uint64_t size,
                                          std::stop_token stop, const DownloadProgress& progress);

// One request of DownloadFile from byte `offset`. A 206 appends at `offset`; a 200 starts the
// destination afresh. `status` receives the HTTP status (0 when no response came).
[[nodiscard]] DownloadResult DownloadOnce(IHttpClient& client, std::string_view url,
                                          const std::filesystem::path& destination, uint64_t size,
                                          uint64_t offset, std::stop_token stop, const DownloadProgress& progress,
                                          uint32_t& status);

// Bytes [offset, offset + length) of `url` into the existing `destination` at the same offsets,
// without truncating it. The answer must be a 206 (checked by Get to start at `offset`), must not
// carry more than `length` bytes, and must carry all of them.
[[nodiscard]] DownloadResult DownloadRangeToFile(IHttpClient& client, std::string_view url,
                                                 const std::filesystem::path& destination, uint64_t offset,
                                                 uint64_t length, std::stop_token stop,
                                                 const DownloadProgress& progress);

}  // namespace Tav::Launcher
