/*
 * Known errno values keep the glibc wording, while an unknown code or a negative one becomes
 * "system error N".
 */
#include "core/text.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace Tav::Launcher {
namespace {

TEST(TextTest, SystemErrorTextNamesKnownAndUnknownCodes) {
    EXPECT_EQ(SystemErrorText(ENOENT), "No such file or directory");
    EXPECT_EQ(SystemErrorText(EACCES), "Permission denied");
    EXPECT_EQ(SystemErrorText(99999), "system error 99999");
    EXPECT_EQ(SystemErrorText(-1), "system error -1");
}

}  // namespace
}  // namespace Tav::Launcher
