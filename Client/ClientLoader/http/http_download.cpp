/*
 * Writes downloads to disk on top of IHttpClient::Get. Get streams the body into a block callback,
 * which opens the destination on the first block, checks the byte count against the expected size
 * or range length, writes the block and reports progress, or returns false to abort. DownloadFile
 * first measures what KeptLength finds on disk and skips the request for a complete file.
 * Otherwise it calls DownloadOnce, and after a 416 it calls it once more from byte 0.
 * DownloadRangeToFile writes into an existing file at a fixed offset. A locally detected error
 * takes precedence over the client's outcome, and FromGet maps the outcome otherwise.
 */
#include "http/http_download.h"

#include <fstream>
#include <optional>
#include <system_error>

#include "core/text.h"

namespace Tav::Launcher {
namespace fs = std::filesystem;

namespace {

// HTTP's Range Not Satisfiable status. It is the only status that makes DownloadFile restart a
// resume.
constexpr uint32_t kRangeNotSatisfiable = 416;

// Every caller that uses this message also sets localFailure, because the disk failed and not the
// server.
std::string CannotWrite(const fs::path& destination) { return "Cannot write " + PathForMessage(destination) + "."; }

// The length of the destination already there, or nothing when it must be started afresh: it is
// absent, not a regular file (never written through: a link is replaced, not followed), or its
// status or length cannot be read.
uint64_t KeptLength(const fs::path& destination, uint64_t size) {
    std::error_code error;
    // symlink_status looks at a link itself rather than its target, so a link is not regular and
    // falls through to removal.
    const fs::file_status status = fs::symlink_status(destination, error);
    // An absent file needs no removal and starts at 0. Any other status error is treated as
    // unusable below.
    if (!error && status.type() == fs::file_type::not_found) return 0;
    uint64_t length = 0;
    bool usable = !error && status.type() == fs::file_type::regular;
    if (usable) {
        length = fs::file_size(destination, error);
        // A file longer than the expected size cannot be a prefix: 1500 bytes for a size of 1000
        // is removed.
        usable = !error && length <= size;
    }
    if (!usable) {
        // A failed removal is ignored. A start of 0 makes DownloadOnce truncate the file anyway.
        fs::remove(destination, error);
        return 0;
    }
    return length;
}

// Only Refused and Failed carry an error, an HTTP status and the connection flag. Ok and Stopped
// come back with an empty error and status 0, and the caller fills in resumedFrom.
DownloadResult FromGet(const HttpResult& got) {
    const bool failed = got.outcome == HttpOutcome::Refused || got.outcome == HttpOutcome::Failed;
    return DownloadResult{got.outcome, failed ? got.error : std::string(), 0, false,
                          failed ? got.head.status : 0, failed && got.connectionFailed};
}

}  // namespace

DownloadResult DownloadFile(IHttpClient& client, std::string_view url, const fs::path& destination, uint64_t size,
                            std::stop_token stop, const DownloadProgress& progress) {
    const uint64_t kept = KeptLength(destination, size);
    // The size > 0 condition matters because an empty or absent file gives kept 0, which would
    // otherwise count as complete for size 0. That case still sends a request.
    if (kept == size && size > 0) {
        // resumedFrom equal to the whole size reports that every byte was kept.
        return DownloadResult{HttpOutcome::Ok, {}, kept, false};
    }
    uint32_t status = 0;
    DownloadResult result = DownloadOnce(client, url, destination, size, kept, stop, progress, status);
    // The retry applies only when a prefix was offered. A 416 to a request from byte 0 is returned
    // as it is.
    if (kept > 0 && status == kRangeNotSatisfiable) {
        // The server cannot continue this prefix (the file changed, or it was complete after all):
        // start over once.
        std::error_code ignored;
        // Removing first means that a retry which fails before any body arrives leaves no stale
        // prefix for a later resume.
        fs::remove(destination, ignored);
        result = DownloadOnce(client, url, destination, size, 0, stop, progress, status);
    }
    return result;
}

DownloadResult DownloadOnce(IHttpClient& client, std::string_view url, const fs::path& destination, uint64_t size,
                            uint64_t offset, std::stop_token stop, const DownloadProgress& progress,
                            uint32_t& status) {
    DownloadResult result;
    std::ofstream out;
    bool opened = false;
    std::string error;
    // Marks an error that came from the disk rather than from the server's data.
    bool local = false;
    const auto cannotWrite = [&] {
        error = CannotWrite(destination);
        local = true;
    };
    // Reset in open once the real start is known.
    uint64_t remaining = size;

    // Opening waits for the first response head, because append or truncate depends on whether the
    // server honoured the range.
    const auto open = [&](const HttpResponseHead& head) {
        opened = true;
        // With offset 100, a 206 appends and leaves 900 bytes remaining. A 200 truncates, leaves
        // 1000 remaining and reports resumedFrom 0.
        const uint64_t start = offset > 0 && head.partial ? offset : 0;
        result.resumedFrom = start;
        remaining = size - start;
        std::error_code ignored;
        // A failure to create the folder is not reported here. The open below fails instead and
        // reports it.
        if (destination.has_parent_path()) fs::create_directories(destination.parent_path(), ignored);
        out.open(destination, std::ios::binary | (start > 0 ? std::ios::app : std::ios::trunc));
        // The error makes the callback stop at the very next check, before any write.
        if (!out.is_open()) cannotWrite();
    };

    const HttpResult got = client.Get(
        url, offset,
        [&](const HttpResponseHead& head, std::span<const char> block) {
            if (!opened) open(head);
            // Once an error is set, this block and every later one aborts the transfer.
            if (!error.empty()) return false;
            // The check comes before the write, so a block that would exceed the size is dropped
            // whole and only the earlier blocks stay in the file.
            if (block.size() > remaining) {
                error = DisplayUrl(url) + " is longer than the " + std::to_string(size) + " bytes it should be.";
                return false;
            }
            remaining -= block.size();
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
            if (!out) {
                cannotWrite();
                return false;
            }
            // Progress is reported only after a successful write. Kept bytes are never reported.
            if (progress) progress(block.size());
            return true;
        },
        stop);

    // The status is recorded even when a local error follows, because DownloadFile needs it for
    // the 416 check.
    status = got.head.status;
    // An Ok answer with no blocks never ran the callback. Opening here still creates or truncates
    // the file.
    if (got.outcome == HttpOutcome::Ok && !opened) open(got.head);  // an empty body still makes the file
    // Flushing before judging success brings buffered write failures to light.
    if (opened && error.empty()) {
        out.flush();
        if (!out) cannotWrite();
    }
    // Errors found here replace the client's outcome, which would only describe the aborted
    // transfer.
    if (!error.empty()) {
        DownloadResult failed{HttpOutcome::Failed, std::move(error), result.resumedFrom, false};
        failed.localFailure = local;
        return failed;
    }
    // The client's own result is used only when nothing failed here, with the start position
    // carried over.
    DownloadResult fromGet = FromGet(got);
    fromGet.resumedFrom = result.resumedFrom;
    return fromGet;
}

DownloadResult DownloadRangeToFile(IHttpClient& client, std::string_view url, const fs::path& destination,
                                   uint64_t offset, uint64_t length, std::stop_token stop,
                                   const DownloadProgress& progress) {
    // A zero length sends no request and does not touch the file.
    if (length == 0) {
        return DownloadResult{HttpOutcome::Ok, {}, 0, false};
    }
    std::fstream file;
    std::string error;
    bool local = false;
    const auto cannotWrite = [&] {
        error = CannotWrite(destination);
        local = true;
    };
    bool wholeFile = false;
    uint64_t written = 0;

    const HttpResult got = client.Get(
        url, offset,
        [&](const HttpResponseHead& head, std::span<const char> block) {
            // A 200 would place byte 0 of the file at `offset`. It is rejected before the file is
            // opened, so the destination is left untouched.
            if (!head.partial) {
                wholeFile = true;
                error = DisplayUrl(url) + " was answered with the whole file for a byte range, so it cannot be fetched in ranges.";
                return false;
            }
            if (!file.is_open()) {
                // in | out without trunc: the preallocated destination must exist and keeps its size.
                file.open(destination, std::ios::binary | std::ios::in | std::ios::out);
                if (!file.is_open()) {
                    cannotWrite();
                    return false;
                }
                // Writing at the range's own offset is what lets disjoint ranges share one
                // destination.
                file.seekp(static_cast<std::streamoff>(offset));
            }
            // written never exceeds length, because this check runs before every write, so the
            // subtraction cannot wrap. With length 200, a block that would bring the total to 201
            // is refused whole.
            if (block.size() > length - written) {
                error = DisplayUrl(url) + " sent more than the " + std::to_string(length) + " bytes asked for.";
                return false;
            }
            file.write(block.data(), static_cast<std::streamsize>(block.size()));
            if (!file) {
                cannotWrite();
                return false;
            }
            written += block.size();
            if (progress) progress(block.size());
            return true;
        },
        stop, length);

    if (file.is_open() && error.empty()) {
        file.flush();
        if (!file) cannotWrite();
    }
    // A local or size error takes precedence over the client's outcome.
    DownloadResult result = error.empty() ? FromGet(got) : DownloadResult{HttpOutcome::Failed, error, 0, false};
    result.rangesUnsupported = wholeFile;
    result.localFailure = local;
    // A transfer that ended normally but short still fails: 100 of 200 bytes becomes a Failed
    // result with that count in its message.
    if (result.status == HttpOutcome::Ok && written != length) {
        result = DownloadResult{HttpOutcome::Failed,
                                DisplayUrl(url) + " sent " + std::to_string(written) + " of the " +
                                    std::to_string(length) + " bytes asked for.",
                                0, false};
    }
    return result;
}

}  // namespace Tav::Launcher
