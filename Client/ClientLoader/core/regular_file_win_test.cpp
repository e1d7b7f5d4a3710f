#include "core/regular_file.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "Testing/temp_dir.h"

namespace Tav::Launcher {
namespace {

using Error = RegularFileText::Error;

// Windows's other kinds of file, told apart on the opened handle: a device and a pipe with a
// writer that never writes must neither pass nor block the reader.
TEST(ReadRegularFileTest, DevicesAndPipesAreNotRegularAndNeverBlock) {
    const std::wstring pipeName =
        L"\\\\.\\pipe\\tav-regular-file-" + std::to_wstring(::GetCurrentProcessId());
    const HANDLE pipe = ::CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_OUTBOUND,
                                           PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);

    EXPECT_EQ(ReadRegularFile(L"\\\\.\\NUL", 100).error, Error::NotRegular);
    EXPECT_EQ(ReadRegularFile(L"NUL", 100).error, Error::NotRegular);
    EXPECT_EQ(ReadRegularFile(pipeName, 100).error, Error::NotRegular);
    ::CloseHandle(pipe);
}

// A file that its writer shares for reading is read; one locked against reading is unreadable,
// not missing and not something other than a file.
TEST(ReadRegularFileTest, FilesOpenElsewhereAreReadUnlessLockedAgainstReading) {
    Testing::TempDir dir;
    Testing::WriteFile(dir / "shared", "qa2");
    Testing::WriteFile(dir / "locked", "qa2");
    const HANDLE writer = ::CreateFileW((dir / "shared").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const HANDLE locker = ::CreateFileW((dir / "locked").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    ASSERT_NE(locker, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ReadRegularFile(dir / "shared", 100).text, "qa2");
    EXPECT_EQ(ReadRegularFile(dir / "locked", 100).error, Error::Unreadable);
    ::CloseHandle(writer);
    ::CloseHandle(locker);
}

}  // namespace
}  // namespace Tav::Launcher
