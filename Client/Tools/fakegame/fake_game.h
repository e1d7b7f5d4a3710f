// The stand-in game's portable part: the record of how it was started, then its stay and its exit
// code (fake_game.cpp); the platform's entry point gathers the facts (fake_game_posix.cpp,
// fake_game_win.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Tav::FakeGame {

struct Start {
    int64_t pid = 0;
    std::optional<std::string> cwd;       // UTF-8 on Windows; nothing when it cannot be read
    std::vector<std::string> arguments;   // the program name first
    std::vector<std::string> descriptors; // open file descriptors (Linux)
};

// Writes the record and stays up as the environment says; returns the exit code.
int Run(const Start& start);

}  // namespace Tav::FakeGame
