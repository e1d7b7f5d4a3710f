#include "core/view_messages.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "core/text.h"

namespace Tav::Launcher {

namespace {

void AppendString(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            // JSON forbids raw control bytes inside a string.
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    out += '"';
}

// Paths and system error texts are bytes on Linux and may reach a view's texts as invalid UTF-8;
// the page would refuse the whole message and stay on its previous phase, so the bad bytes are
// replaced instead.
void AppendViewText(std::string& out, std::string_view text) {
    AppendString(out, ReplaceInvalidUtf8(text));
}

void AppendBool(std::string& out, bool value) { out += value ? "true" : "false"; }

// A member after the first: comma, name, colon. The value follows.
void AppendName(std::string& out, std::string_view name) {
    out += ',';
    AppendString(out, name);
    out += ':';
}

void AppendPatchPercent(std::string& out, const std::optional<double>& fraction) {
    if (!fraction || !std::isfinite(*fraction)) {
        out += "null";
        return;
    }
    // Per mille rounded half away from zero, then tenths of a percent: at most one decimal.
    // Adding 0.0 turns a negative zero into a plain 0.
    const double percent = std::round(std::clamp(*fraction, 0.0, 1.0) * 1000.0) / 10.0 + 0.0;
    char buffer[32];
    // The plain conversion is the shortest text that reads back as the same double.
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, percent);
    if (error != std::errc()) {
        out += "null";
        return;
    }
    out.append(buffer, end);
}

}  // namespace

std::string ViewMessage(const LauncherView& view) {
    std::string out = R"({"type":"view")";
    AppendName(out, "phase");
    AppendString(out, PhaseName(view.phase));
    AppendName(out, "canPlay");
    AppendBool(out, view.canPlay);
    AppendName(out, "canRetryPatch");
    AppendBool(out, view.canRetryPatch);
    AppendName(out, "canRepair");
    AppendBool(out, view.canRepair);
    AppendName(out, "repairStatus");
    AppendViewText(out, view.repairStatus);
    AppendName(out, "maintenance");
    AppendBool(out, view.maintenance);
    AppendName(out, "patchPercent");
    AppendPatchPercent(out, view.patchFraction);
    AppendName(out, "installedVersion");
    AppendViewText(out, view.installedVersion);
    AppendName(out, "requiredVersion");
    AppendViewText(out, view.requiredVersion);
    AppendName(out, "error");
    AppendViewText(out, view.error);
    // Only while they are known, and last: a page that does not know them reads the rest as
    // before.
    if (view.bytesPerSecond) {
        AppendName(out, "bytesPerSecond");
        out += std::to_string(*view.bytesPerSecond);
    }
    if (view.secondsLeft) {
        AppendName(out, "secondsLeft");
        out += std::to_string(*view.secondsLeft);
    }
    if (view.downloadLimit) {
        AppendName(out, "downloadLimit");
        out += std::to_string(*view.downloadLimit);
    }
    if (view.comparing) {
        AppendName(out, "comparing");
        AppendBool(out, true);
    }
    out += '}';
    return out;
}

std::string NewsMessage(const std::optional<std::string>& body) {
    std::string out = R"({"type":"news")";
    AppendName(out, "ok");
    AppendBool(out, body.has_value());
    AppendName(out, "body");
    AppendString(out, body ? std::string_view(*body) : std::string_view());
    out += '}';
    return out;
}

std::optional<UiAction> ParseUiAction(std::string_view text) {
    if (text == "ready") {
        return UiAction::Ready;
    }
    if (text == "play") {
        return UiAction::Play;
    }
    if (text == "retryPatch") {
        return UiAction::RetryPatch;
    }
    if (text == "repair") {
        return UiAction::Repair;
    }
    if (text == "news") {
        return UiAction::News;
    }
    return std::nullopt;
}

}  // namespace Tav::Launcher
