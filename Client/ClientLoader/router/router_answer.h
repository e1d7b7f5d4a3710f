// RouterAnswer: what the game's router says, whether it comes over UDP or from a router file.
#pragma once

#include "core/build_version.h"

namespace Tav::Launcher {

struct RouterAnswer {
    BuildVersion requiredVersion;  // the build the game's servers require
    bool maintenance = false;      // the game is in maintenance: Play stays off

    friend bool operator==(const RouterAnswer&, const RouterAnswer&) = default;
};

}  // namespace Tav::Launcher
