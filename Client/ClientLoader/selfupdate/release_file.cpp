/*
 * Reads and writes the launcher release file. ParseReleaseFile splits the text into lines, drops
 * empty ones at the end, checks the header and gathers key=value pairs before validating each of
 * the four values. FormatReleaseFile writes the header and the keys in a fixed order that the
 * parser reads back.
 */
#include "selfupdate/release_file.h"

#include <map>
#include <vector>

#include "core/text.h"
#include "formats/manifest.h"

namespace Tav::Launcher {
namespace {

// Also true for an empty view; the caller checks for exactly 64 characters first.
bool IsLowerHex(std::string_view text) {
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

std::optional<ReleaseInfo> ParseReleaseFile(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    // The `<=` lets a text ending in LF give one last empty line, which the loop below drops: "h",
    // LF, "k=v", LF gives "h", "k=v" and "". An empty text gives a single empty line and fails the
    // header check.
    while (start <= text.size()) {
        const size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (lines.empty() || lines.front() != kReleaseFileHeader) return std::nullopt;

    std::map<std::string_view, std::string_view> values;
    for (size_t i = 1; i < lines.size(); ++i) {
        const size_t equals = lines[i].find('=');
        if (equals == std::string_view::npos) return std::nullopt;  // also an empty line
        // The key ends at the first '=', so a value may itself hold '='. A key seen twice refuses
        // the file.
        if (!values.emplace(lines[i].substr(0, equals), lines[i].substr(equals + 1)).second) return std::nullopt;
    }
    // Four entries that include all four names leave no room for a fifth key.
    if (values.size() != 4 || !values.contains("version") || !values.contains("file") || !values.contains("size") ||
        !values.contains("sha256")) {
        return std::nullopt;
    }

    ReleaseInfo release;
    const std::optional<BuildVersion> version = ParseBuildVersion(values["version"]);
    if (!version) return std::nullopt;
    release.version = *version;
    const std::optional<uint64_t> size = ParseDecimalU64(values["size"]);
    if (!size || *size == 0) return std::nullopt;
    release.size = *size;
    const std::string_view sha256 = values["sha256"];
    if (sha256.size() != 64 || !IsLowerHex(sha256)) return std::nullopt;
    release.sha256 = sha256;
    if (!IsReleaseFileName(values["file"])) return std::nullopt;
    release.file = values["file"];
    return release;
}

std::string FormatReleaseFile(const ReleaseInfo& release) {
    std::string text(kReleaseFileHeader);
    text += "\nversion=" + ToString(release.version);
    text += "\nfile=" + release.file;
    text += "\nsize=" + std::to_string(release.size);
    text += "\nsha256=" + release.sha256 + "\n";
    return text;
}

}  // namespace Tav::Launcher
