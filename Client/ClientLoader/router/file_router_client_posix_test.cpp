#include "router/file_router_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>

#include "Testing/stuck_fifo.h"
#include "Testing/temp_dir.h"
#include "router/router_test_support.h"

namespace Tav::Launcher {
namespace {

namespace fs = std::filesystem;
using Tav::Testing::TempDir;
using Tav::Testing::WriteFile;

// The router file is read on the UI thread: a pipe that nobody writes must not hang it, a device
// must not fill the memory, and a file far longer than any router file is not read. Each is a
// router that does not answer, at once.
TEST(FileRouterClientPosixTest, AnythingButASmallRegularFileIsUnreachableAtOnce) {
    TempDir dir;
    const std::string valid = "required=1.2.3.4\n";
    WriteFile(dir / "limit.txt", valid + std::string(kMaxRouterFileSize - valid.size(), '\n'));
    WriteFile(dir / "over.txt", valid + std::string(kMaxRouterFileSize - valid.size() + 1, '\n'));
    fs::create_directory(dir / "folder.txt");
    const Tav::Testing::StuckFifo fifo(dir / "fifo.txt");
    fs::create_symlink("/dev/null", dir / "device.txt");
    fs::create_symlink("/proc/self/mem", dir / "unreadable.txt");

    EXPECT_EQ(ReadRouterFile(dir / "limit.txt"), (RouterAnswer{{1, 2, 3, 4}, false}));
    for (const char* name :
         {"over.txt", "folder.txt", "fifo.txt", "device.txt", "unreadable.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ReadRouterFile(dir / name), std::nullopt);
        Testing::EventRecorder sink;
        FileRouterClient(dir / name).Check(7, sink);
        ASSERT_EQ(sink.events.size(), 1u);
        const auto* unreachable = std::get_if<Events::RouterUnreachable>(&sink.events[0]);
        ASSERT_NE(unreachable, nullptr);
        EXPECT_EQ(unreachable->checkId, 7u);
    }
}

}  // namespace
}  // namespace Tav::Launcher
