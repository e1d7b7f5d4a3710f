/*
 * Makes a named pipe and starts a background jthread that, every `patience` until stopped, briefly
 * opens the pipe for writing and closes it, so a reader blocked on it gets an end of file. The
 * destructor stops and joins that thread. MakeSpecialFiles builds the other non-regular files that
 * readers must refuse.
 */
#include "Testing/stuck_fifo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>

namespace Tav::Testing {

StuckFifo::StuckFifo(std::filesystem::path path, std::chrono::milliseconds patience)
    : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) {
        throw std::system_error(errno, std::generic_category(), "mkfifo " + path_.string());
    }
    releaser_ = std::jthread([this, patience](std::stop_token stop) {
        std::unique_lock lock(mutex_);
        // The predicate is always false, so each wait ends only on timeout or on a stop request,
        // which the stop token turns into an immediate wake.
        while (!wake_.wait_for(lock, stop, patience, [] { return false; })) {
            if (stop.stop_requested()) {
                return;
            }
            // Without a reader the open fails at once (ENXIO); with one, the reader wakes.
            const int writer = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            // A writer that opened is closed at once; that close is what hands a blocked reader
            // its end of file.
            if (writer >= 0) {
                ::close(writer);
            }
        }
    });
}

StuckFifo::~StuckFifo() {
    // Requesting the stop wakes the releaser's wait at once, so join need not wait out the rest of
    // a `patience` interval.
    releaser_.request_stop();
    releaser_.join();
}

std::vector<std::filesystem::path> MakeSpecialFiles(const std::filesystem::path& folder) {
    const std::filesystem::path fifo = folder / "fifo";
    if (::mkfifo(fifo.c_str(), 0600) != 0) {
        throw std::system_error(errno, std::generic_category(), "mkfifo " + fifo.string());
    }
    std::filesystem::create_directories(folder / "folder");
    std::filesystem::create_symlink("/dev/zero", folder / "zero link");
    // A relative target, so the link resolves to the pipe beside it inside `folder`.
    std::filesystem::create_symlink("fifo", folder / "fifo link");
    return {fifo, folder / "folder", folder / "zero link", folder / "fifo link"};
}

}  // namespace Tav::Testing
