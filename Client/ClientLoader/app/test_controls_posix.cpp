#include "app/test_controls_posix.h"

#include <cstdlib>

namespace Tav::Launcher {

namespace {

// Clicks the enabled Play button while the page shows the ready phase, until the page has left
// that phase after a click: the page sends "play" as for a player. A click that reaches the
// launcher before it is ready itself is ignored there, so the control clicks again; once the
// launch has begun it stops, and the game is started once.
constexpr char kPressPlay[] =
    "(() => {"
    "  if (window.tavTestPlayed) return;"
    "  const button = document.querySelector('.play');"
    "  const phase = document.querySelector('.headline')?.dataset.phase;"
    "  if (phase === 'ready' && button && !button.disabled) {"
    "    window.tavTestClicked = true;"
    "    button.click();"
    "  } else if (window.tavTestClicked && phase !== 'ready') {"
    "    window.tavTestPlayed = true;"
    "  }"
    "})();";
constexpr guint kTickMs = 250;

}  // namespace

TestControls::TestControls(GtkWebViewWindow* window) {
    if (window != nullptr && std::getenv("TAV_TEST_PRESS_PLAY") != nullptr) {
        timer_ = g_timeout_add(kTickMs, OnTick, window);
    }
}

TestControls::~TestControls() {
    if (timer_ != 0) {
        g_source_remove(timer_);
    }
}

gboolean TestControls::OnTick(gpointer window) {
    if (WebKitWebView* view = static_cast<GtkWebViewWindow*>(window)->WebView()) {
        webkit_web_view_evaluate_javascript(view, kPressPlay, -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace Tav::Launcher
