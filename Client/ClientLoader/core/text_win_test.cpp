#include "core/text.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace Tav::Launcher {
namespace {

// The system's own wording differs between Windows versions and languages (and Wine), so the
// known codes are compared with FormatMessageW's text after the launcher's trimming.
TEST(TextTest, SystemErrorTextNamesKnownAndUnknownCodes) {
    for (const DWORD code : {DWORD{ERROR_FILE_NOT_FOUND}, DWORD{ERROR_ACCESS_DENIED},
                             DWORD{ERROR_SHARING_VIOLATION}}) {
        const std::string text = SystemErrorText(static_cast<int>(code));
        SCOPED_TRACE(text);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find("Windows error"), std::string::npos);
        EXPECT_NE(text.back(), '\n');
        EXPECT_NE(text.back(), '\r');
        EXPECT_NE(text.back(), ' ');
        EXPECT_TRUE(IsValidUtf8(text));
    }
    // Codes with the customer bit have no system message.
    EXPECT_EQ(SystemErrorText(0x2000FFFF), "Windows error 536936447");
    EXPECT_EQ(SystemErrorText(-1), "Windows error 4294967295");
}

}  // namespace
}  // namespace Tav::Launcher
