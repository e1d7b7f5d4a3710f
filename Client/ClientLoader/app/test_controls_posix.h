// Test builds only: lets a process test drive the launcher window from outside, as a player
// would. With TAV_TEST_PRESS_PLAY set in the environment the launcher presses the page's Play
// button itself as soon as the page offers it, until the launch has begun. Builds without tests
// have none of this.
//
// Threads: UI thread only.
#pragma once

#include <glib.h>

#include "window/gtk_web_view_window_posix.h"

namespace Tav::Launcher {

class TestControls {
public:
    // `window` (may be null) must outlive every run of the main loop while this object lives.
    explicit TestControls(GtkWebViewWindow* window);
    ~TestControls();
    TestControls(const TestControls&) = delete;
    TestControls& operator=(const TestControls&) = delete;

private:
    static gboolean OnTick(gpointer window);

    guint timer_ = 0;
};

}  // namespace Tav::Launcher
