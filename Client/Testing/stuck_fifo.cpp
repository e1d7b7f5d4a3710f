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
        while (!wake_.wait_for(lock, stop, patience, [] { return false; })) {
            if (stop.stop_requested()) {
                return;
            }
            // Without a reader the open fails at once (ENXIO); with one, the reader wakes.
            const int writer = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) {
                ::close(writer);
            }
        }
    });
}

StuckFifo::~StuckFifo() {
    releaser_.request_stop();
    releaser_.join();
}

}  // namespace Tav::Testing
