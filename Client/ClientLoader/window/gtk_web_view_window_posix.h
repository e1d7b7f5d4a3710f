// The GTK window's header under its former name, for the includes outside this folder
// (app/main_posix.cpp, app/launcher_run_posix.cpp, app/test_controls_posix.h and
// Tools/bench-window/bench_window_posix.cpp) until they name window/web_view_window_posix.h;
// then this file goes.
#pragma once

#include "window/web_view_window_posix.h"
