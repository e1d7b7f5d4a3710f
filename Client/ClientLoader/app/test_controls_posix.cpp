#include "app/test_controls_posix.h"

#include <cstdlib>
#include <fstream>
#include <system_error>
#include <utility>

#include <cairo.h>

#include "core/regular_file.h"

namespace Tav::Launcher {

namespace {

// Clicks the enabled Play button once, as soon as the page shows the ready phase: the page sends
// "play" as for a player. One click, as a player gives: a ready page has been given the
// launcher's ready view, so the launcher must act on it.
constexpr char kPressPlay[] =
    "(() => {"
    "  if (window.tavTestClicked) return;"
    "  const button = document.querySelector('.play');"
    "  const phase = document.querySelector('.headline')?.dataset.phase;"
    "  if (phase === 'ready' && button && !button.disabled) {"
    "    window.tavTestClicked = true;"
    "    button.click();"
    "  }"
    "})();";
// The phase, and "patchingWithRate" once the patching page shows the speed (a figure first; a
// download limit alone is words): a state of its own for the pictures.
constexpr char kReadPhase[] =
    "const phase = document.querySelector('.headline')?.dataset.phase ?? '';"
    "const rate = document.querySelector('.rate')?.textContent ?? '';"
    "return phase === 'patching' && /^[0-9]/.test(rate) ? 'patchingWithRate' : phase;";
constexpr guint kTickMs = 250;
// A test's page script is a few lines; anything this large is not one.
constexpr uint64_t kMostScriptBytes = 1 << 20;

std::filesystem::path PathFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::filesystem::path(value) : std::filesystem::path();
}

// Writes `bytes` beside `file` and renames it over `file`: a reader sees the old or the new
// whole file, never a part.
void ReplaceFile(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::path part = file;
    part += ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << bytes;
        if (!out.flush()) return;
    }
    std::error_code ignored;
    std::filesystem::rename(part, file, ignored);
}

// The page's phases are JavaScript identifiers; anything else never names a file.
bool IsPhaseName(const std::string& phase) {
    if (phase.empty() || phase.size() > 64) return false;
    for (const char c : phase) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
}

// The text of a finished page call; nothing when the call was cancelled, which means the
// controls are gone and must not be touched.
std::optional<std::string> CallResult(GObject* view, GAsyncResult* result) {
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value == nullptr) {
        const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        std::string text = std::string("error: ") + (error != nullptr ? error->message : "?");
        g_clear_error(&error);
        if (cancelled) return std::nullopt;
        return text;
    }
    gchar* text = jsc_value_to_string(value);
    std::string copy = text != nullptr ? text : "";
    g_free(text);
    g_object_unref(value);
    return copy;
}

}  // namespace

NewsFeedSettings TestNewsFeed(NewsFeedSettings builtIn) {
    if (const char* host = std::getenv("TAV_TEST_NEWS_HOST")) builtIn.host = host;
    if (const char* appId = std::getenv("TAV_TEST_NEWS_APP_ID")) builtIn.appId = appId;
    return builtIn;
}

TestControls::TestControls(GtkWebViewWindow* window) {
    if (window == nullptr || window->WebView() == nullptr) return;
    pressPlay_ = std::getenv("TAV_TEST_PRESS_PLAY") != nullptr;
    if (const std::filesystem::path script = PathFromEnvironment("TAV_TEST_PAGE_SCRIPT");
        !script.empty()) {
        RegularFileText read = ReadRegularFile(script, kMostScriptBytes);
        // A script that cannot be read says so in the report instead of passing silently.
        script_ = read.text ? std::move(*read.text)
                            : std::string("return 'error: the page script cannot be read';");
        report_ = PathFromEnvironment("TAV_TEST_PAGE_REPORT");
    }
    screenshots_ = PathFromEnvironment("TAV_TEST_SCREENSHOTS");
    if (!pressPlay_ && !script_ && screenshots_.empty()) return;

    view_ = window->WebView();
    destroyHandler_ = g_signal_connect(view_, "destroy", G_CALLBACK(OnViewDestroyed), this);
    cancellable_ = g_cancellable_new();
    timer_ = g_timeout_add(kTickMs, OnTick, this);
}

TestControls::~TestControls() {
    if (timer_ != 0) g_source_remove(timer_);
    if (cancellable_ != nullptr) {
        g_cancellable_cancel(cancellable_);
        g_object_unref(cancellable_);
    }
    if (view_ != nullptr) g_signal_handler_disconnect(view_, destroyHandler_);
}

gboolean TestControls::OnTick(gpointer self) {
    static_cast<TestControls*>(self)->Tick();
    return G_SOURCE_CONTINUE;
}

void TestControls::OnViewDestroyed(GtkWidget*, gpointer self) {
    static_cast<TestControls*>(self)->view_ = nullptr;
}

void TestControls::Tick() {
    if (view_ == nullptr) return;
    if (pressPlay_) {
        webkit_web_view_evaluate_javascript(view_, kPressPlay, -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    }
    // One call of each kind at a time: a slow page gets fewer ticks, never a queue of them.
    if (script_ && !scriptRunning_) {
        scriptRunning_ = true;
        webkit_web_view_call_async_javascript_function(view_, script_->c_str(), -1, nullptr,
                                                       nullptr, nullptr, cancellable_,
                                                       OnScriptDone, this);
    }
    if (!screenshots_.empty() && !phaseReading_ && shooting_.empty()) {
        phaseReading_ = true;
        webkit_web_view_call_async_javascript_function(view_, kReadPhase, -1, nullptr, nullptr,
                                                       nullptr, cancellable_, OnPhaseRead, this);
    }
}

void TestControls::OnScriptDone(GObject* view, GAsyncResult* result, gpointer self) {
    const std::optional<std::string> text = CallResult(view, result);
    if (!text) return;
    auto& controls = *static_cast<TestControls*>(self);
    controls.scriptRunning_ = false;
    if (!controls.report_.empty()) ReplaceFile(controls.report_, *text);
}

void TestControls::OnPhaseRead(GObject* view, GAsyncResult* result, gpointer self) {
    const std::optional<std::string> phase = CallResult(view, result);
    if (!phase) return;
    auto& controls = *static_cast<TestControls*>(self);
    controls.phaseReading_ = false;
    // A phase seen on two ticks in a row has been drawn: its picture is taken once.
    if (*phase == controls.lastPhase_ && IsPhaseName(*phase) && !controls.shot_.contains(*phase) &&
        controls.view_ != nullptr) {
        controls.shot_.insert(*phase);
        controls.shooting_ = *phase;
        webkit_web_view_get_snapshot(controls.view_, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                     WEBKIT_SNAPSHOT_OPTIONS_NONE, controls.cancellable_,
                                     OnSnapshot, self);
    }
    controls.lastPhase_ = *phase;
}

void TestControls::OnSnapshot(GObject* view, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    cairo_surface_t* surface =
        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        g_error_free(error);
        return;
    }
    g_clear_error(&error);
    auto& controls = *static_cast<TestControls*>(self);
    const std::string phase = std::exchange(controls.shooting_, {});
    if (surface == nullptr) return;
    const std::filesystem::path file = controls.screenshots_ / (phase + ".png");
    std::filesystem::path part = file;
    part += ".part";
    if (cairo_surface_write_to_png(surface, part.c_str()) == CAIRO_STATUS_SUCCESS) {
        std::error_code ignored;
        std::filesystem::rename(part, file, ignored);
    }
    cairo_surface_destroy(surface);
}

}  // namespace Tav::Launcher
