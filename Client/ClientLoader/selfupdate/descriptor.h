// Descriptor: owns one POSIX file descriptor and closes it at the end of its scope. For the
// self-update's Linux files.
#pragma once

#include <unistd.h>

#include <utility>

namespace Tav::Launcher {

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    [[nodiscard]] int get() const { return fd_; }
    // Gives up ownership, for a caller that closes the descriptor itself.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

}  // namespace Tav::Launcher
