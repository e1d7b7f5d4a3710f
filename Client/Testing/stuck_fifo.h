// A named pipe that nobody writes, for tests of readers that must refuse anything but a regular
// file. A faulty reader blocks on such a pipe (in its open or its first read); so that it fails
// its test instead of hanging the whole run, the pipe is opened for writing and closed again
// every `patience` while the object lives, which hands a blocked reader an end of file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace Tav::Testing {

class StuckFifo {
public:
    // Makes the pipe at `path`; throws when it cannot.
    explicit StuckFifo(std::filesystem::path path,
                       std::chrono::milliseconds patience = std::chrono::seconds(5));
    ~StuckFifo();
    StuckFifo(const StuckFifo&) = delete;
    StuckFifo& operator=(const StuckFifo&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread releaser_;
};

// Makes in `folder` what every reader of outside files must refuse at once: a FIFO ("fifo"), a
// folder ("folder"), a link to /dev/zero ("zero link") and a link to the FIFO ("fifo link").
// Returns their paths in that order; throws when one cannot be made.
std::vector<std::filesystem::path> MakeSpecialFiles(const std::filesystem::path& folder);

}  // namespace Tav::Testing
