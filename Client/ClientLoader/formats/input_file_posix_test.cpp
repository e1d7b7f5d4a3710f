// Files read from outside are regular files only, checked on the opened descriptor: a FIFO (which
// blocks a reader for ever), a device that never ends and a folder are refused by every reader,
// at once, with its usual "cannot open".
#include "formats/input_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "Testing/stuck_fifo.h"
#include "Testing/temp_dir.h"
#include "core/text.h"
#include "formats/file_hash.h"
#include "formats/packed_copies.h"

namespace Tav::Launcher {
namespace {

namespace fs = std::filesystem;
using Testing::TempDir;
using Testing::WriteFile;

TEST(InputFileTest, SpecialFilesAreRefusedByEveryReader) {
    TempDir root;
    for (const fs::path& special : Testing::MakeSpecialFiles(root.path())) {
        SCOPED_TRACE(special);
        const std::string refused = "cannot open " + PathForMessage(special);
        const std::function<void()> readers[] = {
            [&] { InputFile file(special); },
            [&] { (void)ReadWholeFile(special); },
            [&] { (void)HashFile(special); },
            [&] { (void)HashFile(special, std::stop_token()); },
        };
        for (const auto& read : readers) {
            try {
                read();
                ADD_FAILURE() << "read";
            } catch (const std::runtime_error& error) {
                EXPECT_EQ(std::string(error.what()), refused);
            }
        }
    }
}

TEST(InputFileTest, AFileReadsWholeThroughALinkToo) {
    TempDir root;
    WriteFile(root / "a.txt", "content");
    fs::create_symlink("a.txt", root / "link");
    InputFile file(root / "link");
    EXPECT_EQ(file.Size(), 7u);
    const std::vector<uint8_t> bytes = ReadWholeFile(root / "link");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "content");
}

}  // namespace
}  // namespace Tav::Launcher
