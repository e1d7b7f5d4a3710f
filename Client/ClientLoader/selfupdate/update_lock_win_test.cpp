#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stop_token>

#include "Testing/temp_dir.h"
#include "selfupdate/update_lock.h"

namespace Tav::Launcher {
namespace {

using namespace std::chrono_literals;

// LockFileEx locks belong to the handle: a second launcher (here a second lock of this process)
// waits for the first, gives up after its patience or at a stop, and gets the lock once it is free.
TEST(UpdateLock, OneLauncherOfAFolderAtATime) {
    const Tav::Testing::TempDir dir;
    std::optional<UpdateLock> first = UpdateLock::Acquire(dir.path(), {}, 1s);
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::filesystem::is_regular_file(UpdateLock::LockFile(dir.path())));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(UpdateLock::Acquire(dir.path(), {}, 300ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(UpdateLock::Acquire(dir.path(), stop.get_token(), 10s));

    first.reset();
    EXPECT_TRUE(UpdateLock::Acquire(dir.path(), {}, 300ms));
}

}  // namespace
}  // namespace Tav::Launcher
