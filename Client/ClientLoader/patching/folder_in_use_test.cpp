/*
 * Checks FolderUsersMessage on its own, with no processes involved. Each case pairs a list of
 * users with the exact sentence expected.
 */
#include "patching/folder_in_use.h"

#include <gtest/gtest.h>

#include <vector>

namespace Tav::Launcher {
namespace {

TEST(FolderUsersMessageTest, NamesTheFirstUserAndCountsTheOthers) {
    // The cases cover no user, one user, one other (singular) and two others (plural). The message
    // names users.front() as given, so which program gets named depends on the caller's order.
    const struct {
        std::vector<FolderUser> users;
        const char* message;
    } cases[] = {
        {{}, ""},
        {{{"Halvoria.exe", 4127}}, "Halvoria.exe (process 4127) is using the game folder; close it and try again."},
        {{{"Halvoria.exe", 4127}, {"bash", 5000}},
         "Halvoria.exe (process 4127) and 1 other program are using the game folder; close them and try again."},
        {{{"CrashReporter", 12}, {"Halvoria.exe", 4127}, {"bash", 5000}},
         "CrashReporter (process 12) and 2 other programs are using the game folder; close them and try again."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FolderUsersMessage(c.users), c.message);
    }
}

}  // namespace
}  // namespace Tav::Launcher
