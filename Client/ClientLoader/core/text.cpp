/*
 * These are the text conversions used at the launcher's edges: strict UTF-8 checking, repair of
 * ill-formed UTF-8, UTF-8 to UTF-16 and back, paths to and from UTF-8, URLs cut for display, and
 * decimal parsing. IsValidUtf8 and Utf8ToWide share the one strict decoder, DecodeUtf8, so
 * validity and conversion always agree. ReplaceInvalidUtf8 uses its own byte ranges to decide how
 * many bytes each replacement covers. PathFromUtf8 validates before it builds a path. No function
 * keeps state.
 */
#include "core/text.h"

#include <cstdint>
#include <cstring>
#include <system_error>

namespace Tav::Launcher {

namespace {

// Decodes one code point at `pos`; returns false for any ill-formed sequence.
bool DecodeUtf8(std::string_view text, size_t& pos, char32_t& out) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    // A byte below 0x80 stands alone. For any other lead byte, the mask chooses the sequence
    // length and the payload bits. `minimum` is the smallest code point that needs that length, so
    // a shorter encoding is refused as overlong.
    if (lead < 0x80) {
        out = lead;
        ++pos;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        // Continuation bytes 0x80-0xBF and the bytes 0xF8-0xFF cannot start a sequence.
        return false;
    }
    // A sequence cut off by the end of the text fails here, before any byte past the end is read.
    if (text.size() - pos < length) {
        return false;
    }
    for (size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(pos + i);
        if ((next & 0xC0) != 0x80) {
            return false;
        }
        // Each continuation byte adds six bits. For E2 82 AC, 0x2 becomes 0x82 and then 0x20AC.
        value = (value << 6) | (next & 0x3F);
    }
    // C0 AF builds 0x2F, which is below the two-byte minimum of 0x80, so it is overlong.
    // Surrogates and values above U+10FFFF are refused as well.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return false;
    }
    out = value;
    pos += length;
    return true;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
    size_t pos = 0;
    char32_t ignored = 0;
    while (pos < text.size()) {
        if (!DecodeUtf8(text, pos, ignored)) {
            return false;
        }
    }
    return true;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    // Reserving the input size covers valid text. A stray byte grows to a three-byte replacement,
    // so the output may still reallocate.
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const auto lead = static_cast<unsigned char>(text[pos]);
        if (lead < 0x80) {
            out += text[pos++];
            continue;
        }
        // The continuation bytes a lead byte takes, and the narrower range of the first one that
        // rules out overlong forms, surrogates and values above U+10FFFF.
        size_t needed = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        // C0, C1, F5-FF and stray continuation bytes keep `needed` at 0, so each of them becomes
        // one replacement on its own.
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            needed = 2;
            // For E0 80 80, the first 80 is below A0, so E0 is replaced alone. Each 80 then
            // follows as a stray byte, giving three replacements in all.
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            needed = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        size_t length = 1;
        // The count is the lead byte plus each continuation byte in range. It stops at the first
        // byte out of range or at the end of the text, and does not consume that byte, so the byte
        // starts the next round.
        while (length <= needed && pos + length < text.size()) {
            const auto next = static_cast<unsigned char>(text[pos + length]);
            if (next < low || next > high) break;
            low = 0x80;
            high = 0xBF;
            ++length;
        }
        // Only a complete sequence is copied. A partial one, such as E2 82 at the end of the text
        // or before "x", becomes a single replacement that covers both bytes.
        if (needed > 0 && length == needed + 1) {
            out.append(text.substr(pos, length));
        } else {
            out += kReplacement;
        }
        pos += length;
    }
    return out;
}

std::u16string Utf8ToWide(std::string_view text) {
    if (text.size() > 2147483647u) {
        return {};
    }
    std::u16string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = 0;
        if (!DecodeUtf8(text, pos, c)) {
            return {};
        }
        // Above U+FFFF a code point becomes a surrogate pair. U+1F3AE minus 0x10000 is 0xF3AE; its
        // top ten bits give 0xD83C and its low ten bits give 0xDFAE.
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

std::string WideToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // A high surrogate must be followed by a low one, and the pair is consumed together. A
        // lone low surrogate, or a high one at the end or before anything else, empties the whole
        // result.
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
                return {};
            }
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return {};
        }
        // `c` can no longer be a surrogate here. It is written in one to four bytes, depending on
        // its size.
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::filesystem::path PathFromUtf8(std::string_view text) {
    if (!IsValidUtf8(text)) {
        throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence),
                                "invalid UTF-8 in a path");
    }
    // From UTF-8 as such: a narrow text would be read in the system's code page on Windows.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string PathForMessage(const std::filesystem::path& path) {
    // As UTF-8 on every system: on Windows string() would use the code page and fail on others.
    const std::u8string utf8 = path.u8string();
    std::string text(utf8.begin(), utf8.end());
    for (char& c : text) {
        if (c == '\\') {
            c = '/';
        }
    }
    return text;
}

std::string DisplayUrl(std::string_view url) {
    const size_t cut = url.find_first_of("?#");
    return std::string(cut == std::string_view::npos ? url : url.substr(0, cut));
}

std::optional<uint64_t> ParseDecimalU64(std::string_view digits) {
    if (digits.empty()) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<uint64_t>(c - '0');
        // The check comes before the multiplication, so the value never wraps. With
        // 1844674407370955161 read so far, a last digit of 5 passes, because (UINT64_MAX - 5) / 10
        // equals that value, and the result is UINT64_MAX. A last digit of 6 fails, because
        // (UINT64_MAX - 6) / 10 is one less.
        if (value > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace Tav::Launcher
