/*
 * Turns launcher views into progress text for a run without a window. OnView writes log lines: one
 * note while installed files are compared, one line for each new tenth of the download, and a
 * summary of time and average speed when an update ends without failing. Draw and Clear keep one
 * status line on the terminal, tracked by lineShown_. The update under way lives in target_ and
 * the fields after it, set on its first downloading view.
 */
#include "app/progress_log.h"

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <utility>

namespace Tav::Launcher {

ProgressLog::ProgressLog(LogSink log, Clock now, Terminal terminal)
    : log_(std::move(log)), now_(std::move(now)), terminal_(std::move(terminal)) {}

// By the cut-offs, 3200000000 gives "3.2 GB", 812000000 gives "812 MB" and 5400000 gives "5.4 MB".
// 463572 gives "464 KB" because printf rounds.
std::string ProgressLog::Sizes(uint64_t bytes) {
    // Decimal units, as the page and the disks count; a tenth where a whole number says too
    // little.
    char text[32];
    if (bytes >= 1000000000) {
        std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1e9);
    } else if (bytes >= 10000000) {
        std::snprintf(text, sizeof text, "%.0f MB", static_cast<double>(bytes) / 1e6);
    } else if (bytes >= 1000000) {
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    } else {
        std::snprintf(text, sizeof text, "%.0f KB", static_cast<double>(bytes) / 1e3);
    }
    return text;
}

std::string ProgressLog::Speed(uint64_t bytesPerSecond) {
    char text[32];
    if (bytesPerSecond >= 1000000) {
        std::snprintf(text, sizeof text, "%.1f MB/s", static_cast<double>(bytesPerSecond) / 1e6);
    } else {
        std::snprintf(text, sizeof text, "%.0f KB/s", static_cast<double>(bytesPerSecond) / 1e3);
    }
    return text;
}

std::string ProgressLog::TimeLeft(uint64_t seconds) {
    if (seconds < 60) return "less than a minute left";
    // Rounded to the nearest minute: 185 s gives (185 + 30) / 60 = 3, and 7500 s gives 125.
    const uint64_t minutes = (seconds + 30) / 60;
    const auto count = [](uint64_t n, const char* unit) {
        return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
    };
    if (minutes < 90) return "about " + count(minutes, "minute") + " left";
    // From 90 minutes on, 125 minutes becomes "about 2 hours 5 minutes left"; a zero remainder is
    // left out, as for 7200 s.
    const uint64_t rest = minutes % 60;
    return "about " + count(minutes / 60, "hour") + (rest ? " " + count(rest, "minute") : "") + " left";
}

std::string ProgressLog::Figures(const LauncherView& view) const {
    char percent[16];
    // Floored, so a fraction of 0.999 shows 99 % rather than 100 %.
    std::snprintf(percent, sizeof percent, "%.0f %%", std::floor(view.patchFraction.value_or(0) * 100));
    // target_ must be set here; both callers reach this only while an update is under way.
    std::string text = "Update to " + *target_ + ": " + percent + " of " + Sizes(view.patchTotalBytes);
    if (view.bytesPerSecond) {
        text += ", " + Speed(*view.bytesPerSecond);
        if (view.secondsLeft) text += ", " + TimeLeft(*view.secondsLeft);
    }
    return text;
}

void ProgressLog::Clear() {
    // When nothing is shown nothing is written, so a second Clear in a row writes no erase
    // sequence.
    if (!lineShown_) return;
    lineShown_ = false;
    if (terminal_) terminal_("\r\x1b[K");
}

std::string ProgressLog::Comparing(const LauncherView& view) {
    return view.requiredVersion.empty() ? std::string("Comparing installed files")
                                        : "Comparing installed files for the update to " + view.requiredVersion;
}

void ProgressLog::OnView(const LauncherView& view) {
    // Comparing the installed files comes before the downloads and can take a while on large
    // files: said once, so the log does not seem to hang.
    if (view.phase == Phase::patching && view.patchFraction && view.comparing) {
        if (!comparingTold_) {
            comparingTold_ = true;
            Clear();
            log_(Comparing(view));
        }
        return;
    }
    // Reset only outside patching, so the compare note is told once per update and again for the
    // next update.
    if (view.phase != Phase::patching) comparingTold_ = false;
    // A repair's verification is not a download; only updates and their downloads are told.
    const bool downloading = view.phase == Phase::patching && view.patchFraction && view.repairStatus.empty();
    if (!downloading) {
        // The update's end: told only when it succeeded (a failure has its own line).
        if (target_ && complete_ && view.phase != Phase::patchFailed) {
            // At least 1 ms, so the speed division never divides by zero. For example, 812000000
            // bytes in 41234 ms is about 19.69 MB/s, shown as "41 s" and "19.7 MB/s". Under 10 s a
            // tenth of a second is kept, as in "2.0 s".
            const int64_t ms = std::max<int64_t>(now_() - startMs_, 1);
            const auto speed = static_cast<uint64_t>(static_cast<double>(totalBytes_) * 1000.0 / static_cast<double>(ms));
            char seconds[32];
            if (ms < 1000) {
                std::snprintf(seconds, sizeof seconds, "%lld ms", static_cast<long long>(ms));
            } else {
                std::snprintf(seconds, sizeof seconds, ms < 10000 ? "%.1f s" : "%.0f s", static_cast<double>(ms) / 1000.0);
            }
            log_("Update to " + *target_ + ": " + Sizes(totalBytes_) + " in " + seconds + ", " + Speed(speed));
        }
        // Kept while still patching, for example during a repair's verification; any other phase
        // ends the update.
        if (view.phase != Phase::patching) target_.reset();
        return;
    }
    if (!target_) {
        target_ = view.requiredVersion;
        startMs_ = now_();
        tenth_ = 0;
    }
    totalBytes_ = view.patchTotalBytes;
    complete_ = *view.patchFraction >= 1.0;
    // For example, 0.41 gives 4. A tenth is logged only when it is above the last one logged and
    // below 10. So nothing is logged under 10 %, tenths skipped in one jump stay unlogged, and 1.0
    // is left to the final line.
    const int tenth = static_cast<int>(std::floor(*view.patchFraction * 10));
    // The whole way is told by the final line.
    if (tenth > tenth_ && tenth < 10) {
        tenth_ = tenth;
        Clear();
        log_(Figures(view));
    }
}

void ProgressLog::Draw(const LauncherView& view) {
    if (terminal_ && view.phase == Phase::patching && view.patchFraction && view.comparing) {
        char percent[16];
        std::snprintf(percent, sizeof percent, "%.0f %%", std::floor(*view.patchFraction * 100));
        terminal_("\r" + Comparing(view) + ": " + percent + "\x1b[K");
        lineShown_ = true;
        return;
    }
    if (!terminal_ || !target_ || view.phase != Phase::patching || !view.patchFraction || !view.repairStatus.empty()) {
        return;
    }
    terminal_("\r" + Figures(view) + "\x1b[K");
    lineShown_ = true;
}

}  // namespace Tav::Launcher
