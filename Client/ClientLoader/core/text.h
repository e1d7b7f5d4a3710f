// Text helpers for conversions and player messages. Text inside the launcher is UTF-8; paths
// are converted at the edges.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Tav::Launcher {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
[[nodiscard]] bool IsValidUtf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD, one per maximal ill-formed part (the
// WHATWG decoder's rule: a truncated sequence is one replacement, a stray byte is one each).
// Valid text comes back unchanged.
[[nodiscard]] std::string ReplaceInvalidUtf8(std::string_view text);

// Strict UTF-8 to UTF-16. Invalid input, or input longer than 2147483647 bytes, gives an empty
// text; so does empty input.
[[nodiscard]] std::u16string Utf8ToWide(std::string_view text);

// UTF-16 to UTF-8; an empty text on failure (an unpaired surrogate).
[[nodiscard]] std::string WideToUtf8(std::u16string_view text);

// A file-system path from UTF-8 text. Invalid UTF-8 throws std::system_error
// (std::errc::illegal_byte_sequence).
[[nodiscard]] std::filesystem::path PathFromUtf8(std::string_view text);

// A path as UTF-8 text with every "\" turned into "/", for messages.
[[nodiscard]] std::string PathForMessage(const std::filesystem::path& path);

// A URL cut before its first "?" or "#", so that query strings never reach a message or the log.
[[nodiscard]] std::string DisplayUrl(std::string_view url);

// One or more ASCII digits and nothing else, as an unsigned 64-bit value; nothing for an empty
// text, any other character, or a value that does not fit. Leading zeros are allowed.
[[nodiscard]] std::optional<uint64_t> ParseDecimalU64(std::string_view digits);

// The system's description of an error code, with trailing line feeds, carriage returns and
// spaces removed. On Linux the code is an errno value, and a code without a description gives
// "system error N". On Windows it is a Windows error code (GetLastError), described by the system
// message table in the default language with inserts ignored, and a code without a description
// gives "Windows error N" (the launcher's WindowsErrorText).
[[nodiscard]] std::string SystemErrorText(int code);

}  // namespace Tav::Launcher
