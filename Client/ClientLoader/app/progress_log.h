// ProgressLog: how far an update has come, for a run without a window (play mode on a server or
// from a script), where no page shows the bar.
//
// Every tenth of the way it writes a line to the launcher log ("Update to 1.0.0.2: 40 % of
// 812 MB, 12.4 MB/s, about 3 minutes left") and when the update has succeeded one more ("Update
// to 1.0.0.2: 812 MB in 41 s, 19.8 MB/s"). On a terminal it also keeps one line on standard error
// that each view rewrites in place; Clear takes it away before other lines are written there.
// Before the downloads of an update that compares installed files with the new build, that pass
// is told once ("Comparing installed files for the update to 1.0.0.2") and shown on the terminal
// line with its percentage.
//
// Threads: UI thread only (the view callable).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/launcher_log.h"
#include "core/launcher_view.h"

namespace Tav::Launcher {

class ProgressLog {
public:
    // Milliseconds of a steady clock.
    using Clock = std::function<int64_t()>;
    // Writes a text to the terminal as it is (no line feed added); empty when there is none.
    using Terminal = std::function<void(const std::string&)>;

    ProgressLog(LogSink log, Clock now, Terminal terminal);

    // For each view, in this order: Clear takes the in-place line away (before anything else
    // writes to the terminal), OnView logs the tenth's line or the update's final line, and once
    // the view's own lines are written Draw puts the in-place line back.
    void Clear();
    void OnView(const LauncherView& view);
    void Draw(const LauncherView& view);

    // The words of the lines, as the page says them too.
    [[nodiscard]] static std::string Sizes(uint64_t bytes);
    [[nodiscard]] static std::string Speed(uint64_t bytesPerSecond);
    [[nodiscard]] static std::string TimeLeft(uint64_t seconds);

private:
    [[nodiscard]] std::string Figures(const LauncherView& view) const;
    [[nodiscard]] static std::string Comparing(const LauncherView& view);

    LogSink log_;
    Clock now_;
    Terminal terminal_;
    bool lineShown_ = false;
    bool comparingTold_ = false;
    // The update under way: its target, when its first view came, the last tenth logged and the
    // last figures.
    std::optional<std::string> target_;
    int64_t startMs_ = 0;
    int tenth_ = 0;
    uint64_t totalBytes_ = 0;
    bool complete_ = false;
};

}  // namespace Tav::Launcher
