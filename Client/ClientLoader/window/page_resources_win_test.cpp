/*
 * Checks that the memory stream handed to the Windows web view returns exactly a resource's bytes,
 * and that resource names outside the integer range find nothing.
 */
#include "window/page_resources_win.h"

#include <gtest/gtest.h>

#include <string>

namespace Tav::Launcher {
namespace {

// The stream the web view reads a page file from holds exactly the resource's bytes.
TEST(OpenPageStreamTest, ReadsTheResourcesBytesFromTheStart) {
    const std::optional<PageBytes> bytes = PageResourceBytes(5028);
    ASSERT_TRUE(bytes);
    IStream* stream = OpenPageStream(*bytes);
    ASSERT_NE(stream, nullptr);
    // The buffer is 16 bytes larger than the resource, so one Read returns everything and the
    // reported count shows there is nothing more.
    std::string read(bytes->size() + 16, '\0');
    ULONG got = 0;
    ASSERT_TRUE(SUCCEEDED(stream->Read(read.data(), static_cast<ULONG>(read.size()), &got)));
    read.resize(got);
    EXPECT_TRUE(read == std::string(bytes->begin(), bytes->end()));
    STATSTG status{};
    ASSERT_EQ(stream->Stat(&status, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(status.cbSize.QuadPart, bytes->size());
    stream->Release();
}

// A resource id must be between 1 and 0xFFFF, so zero, a negative id and an id over 0xFFFF are
// rejected before any lookup.
TEST(PageResourceBytesTest, NamesOutsideTheIntegerRangeFindNothing) {
    EXPECT_FALSE(PageResourceBytes(0));
    EXPECT_FALSE(PageResourceBytes(-5001));
    EXPECT_FALSE(PageResourceBytes(0x10000 + 5001));
}

}  // namespace
}  // namespace Tav::Launcher
