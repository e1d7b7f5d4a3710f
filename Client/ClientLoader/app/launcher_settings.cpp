/*
 * Reads and saves the launcher's settings file and parses the page's limit message. Reading takes
 * at most kMostSettingsBytes through ReadRegularFile, demands the header as the exact first line,
 * and passes each download-limit value through ParseCount and then EffectiveDownloadLimit. Saving
 * writes a ".part" sibling and renames it over the file. LimitMessageParser is a small single-pass
 * reader that accepts only the two-member setOptions object. WithDownloadLimit splices a member
 * into the options message as text.
 */
#include "app/launcher_settings.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <system_error>

#include "core/launcher_log.h"
#include "core/regular_file.h"
#include "core/text.h"

namespace Tav::Launcher {

namespace {

// Compared with the whole first line, so a CRLF file fails here because its line ends in '\r'.
constexpr std::string_view kHeader = "tav-launcher-settings 1";
constexpr std::string_view kDownloadLimit = "download-limit";
// Far more than any settings file this launcher writes.
constexpr uint64_t kMostSettingsBytes = 65536;
// Up to 15 digits: the page's numbers stay exact below 2^53.
constexpr size_t kMostDigits = 15;

// Rejects empty text, more than 15 characters, and a leading zero ("05", though "0" passes).
// from_chars must consume every character, so "5 MB" and "-1" fail. With at most 15 digits the
// value cannot overflow, so the 20-digit case fails on length alone.
std::optional<uint64_t> ParseCount(std::string_view text) {
    if (text.empty() || text.size() > kMostDigits || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The two members of the setOptions message, parsed in one pass.
class LimitMessageParser {
public:
    explicit LimitMessageParser(std::string_view text) : text_(text) {}

    // Reads exactly two members in either order, each key at most once, then '}' and nothing but
    // whitespace. A repeated key, any third member or any other key returns nothing.
    std::optional<uint64_t> Parse() {
        if (!Take('{')) return std::nullopt;
        bool typeSeen = false;
        std::optional<uint64_t> limit;
        for (int member = 0; member < 2; ++member) {
            if (member == 1 && !Take(',')) return std::nullopt;
            const std::optional<std::string_view> key = String();
            if (!key || !Take(':')) return std::nullopt;
            if (*key == "type" && !typeSeen) {
                // Compares the whole optional, so a missing string and any other value both fail.
                typeSeen = String() == std::optional<std::string_view>("setOptions");
                if (!typeSeen) return std::nullopt;
            } else if (*key == "downloadLimit" && !limit) {
                Space();
                size_t end = pos_;
                while (end < text_.size() && text_[end] >= '0' && text_[end] <= '9') ++end;
                limit = ParseCount(text_.substr(pos_, end - pos_));
                if (!limit) return std::nullopt;
                pos_ = end;
            } else {
                return std::nullopt;
            }
        }
        if (!Take('}')) return std::nullopt;
        Space();
        // Refuses trailing text such as the 'x' in "...5}x".
        if (pos_ != text_.size()) return std::nullopt;
        return limit;
    }

private:
    void Space() {
        while (pos_ < text_.size() && IsJsonSpace(text_[pos_])) ++pos_;
    }
    // Skips whitespace before the character, so whitespace is allowed around every token.
    bool Take(char c) {
        Space();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // A string without escapes: both names and the type value are plain.
    std::optional<std::string_view> String() {
        if (!Take('"')) return std::nullopt;
        const size_t end = text_.find('"', pos_);
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view value = text_.substr(pos_, end - pos_);
        if (value.find('\\') != std::string_view::npos) return std::nullopt;
        pos_ = end + 1;
        return value;
    }

    std::string_view text_;
    size_t pos_ = 0;
};

}  // namespace

std::filesystem::path LauncherSettingsFile(std::string_view site) {
    return LauncherDataFolder(site) / "settings.txt";
}

// A missing file gives the defaults with no problem. Any other read failure, including a folder at
// that path, gives the defaults with the unreadable sentence.
LauncherSettingsRead ReadLauncherSettings(const std::filesystem::path& file) {
    LauncherSettingsRead read;
    const RegularFileText content = ReadRegularFile(file, kMostSettingsBytes);
    if (content.error == RegularFileText::Error::Missing) {
        return read;
    }
    const std::string unreadable =
        "The launcher's settings in " + PathForMessage(file) + " cannot be read; it uses its defaults.";
    if (!content.text) {
        read.problem = unreadable;
        return read;
    }
    std::string_view rest = *content.text;
    bool first = true;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        // Splits on LF only. A last line without LF is still read, and a final LF leaves rest
        // empty, which ends the loop.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (first) {
            first = false;
            if (line != kHeader) {
                read.problem = unreadable;
                return read;
            }
            continue;
        }
        const size_t space = line.find(' ');
        // Lines of unknown settings are skipped, as is "download-limit" without a space.
        if (space == std::string_view::npos || line.substr(0, space) != kDownloadLimit) {
            continue;
        }
        const std::optional<uint64_t> limit = ParseCount(line.substr(space + 1));
        if (!limit) {
            // One bad value discards everything read so far, so the result is all defaults.
            read.settings = {};
            read.problem = unreadable;
            return read;
        }
        // When the line appears twice, the later one wins. Example: 5 is raised to
        // kLowestDownloadLimit.
        read.settings.downloadLimit = EffectiveDownloadLimit(*limit);
    }
    // Still set only when the file was empty, since no header line was seen.
    if (first) {
        read.problem = unreadable;
    }
    return read;
}

std::string WriteLauncherSettings(const std::filesystem::path& file, const LauncherSettings& settings) {
    const std::string failed =
        "The launcher could not save its settings in " + PathForMessage(file) + "; they last until it closes.";
    std::error_code error;
    // An error here is not checked; if the folder is missing, the open below fails instead.
    std::filesystem::create_directories(file.parent_path(), error);
    std::filesystem::path part = file;
    part += ".part";
    // A link or anything else left at the temporary name goes first: the new file is made anew,
    // never written through what was there.
    std::filesystem::remove(part, error);
    if (error) {
        return failed;
    }
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << kHeader << '\n' << kDownloadLimit << ' ' << settings.downloadLimit << '\n';
        // Closing flushes the data, so checking the stream after close also catches write
        // failures.
        out.close();
        if (!out) {
            std::filesystem::remove(part, error);
            return failed;
        }
    }
    // Replaces an existing file. If a folder stands at the target the rename fails, the part file
    // is removed, and the folder stays untouched.
    std::filesystem::rename(part, file, error);
    if (error) {
        std::filesystem::remove(part, error);
        return failed;
    }
    return {};
}

uint64_t EffectiveDownloadLimit(uint64_t bytesPerSecond) {
    // Example: 1 becomes 100000, 5000000 stays 5000000, and 0 stays 0, which means no limit.
    return bytesPerSecond == 0 ? 0 : std::max(bytesPerSecond, kLowestDownloadLimit);
}

std::optional<uint64_t> ParseDownloadLimitMessage(std::string_view text) {
    return LimitMessageParser(text).Parse();
}

std::string WithDownloadLimit(std::string options, uint64_t limit) {
    // Inserts before the last '}', so {"type":"options","language":1} gains
    // ,"downloadLimit":5000000 at its end. Text with no brace is returned unchanged.
    const size_t close = options.rfind('}');
    if (close == std::string::npos) {
        return options;
    }
    options.insert(close, ",\"downloadLimit\":" + std::to_string(limit));
    return options;
}

}  // namespace Tav::Launcher
