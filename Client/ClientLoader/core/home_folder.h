// The user's home folder, the one root that the launcher's data, the game's options and the web
// view's profile all hang from, so that they agree even when the environment names no home.
#pragma once

#include <filesystem>

namespace Tav::Launcher {

// $HOME when it is set and not empty, else the home folder that the password database gives the
// user; empty when neither names one. Thread-safe.
[[nodiscard]] std::filesystem::path HomeFolder();

}  // namespace Tav::Launcher
