#include "core/regular_file.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace Tav::Launcher
