// The GTK window's header under its former name, with what it declared then, for the includes
// outside this folder (app/main_posix.cpp, app/launcher_run_posix.cpp, app/test_controls_posix.h
// and Tools/bench-window/bench_window_posix.cpp) until they include what they use:
// window/web_view_window_posix.h, and for the bench window/page_resources_posix.h and
// window/page_bridge_posix.h. Then this file goes.
#pragma once

#include "window/page_bridge_posix.h"
#include "window/page_resources_posix.h"
#include "window/web_view_window_posix.h"
