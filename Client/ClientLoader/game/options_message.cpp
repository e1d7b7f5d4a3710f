/*
 * Parses the page's setOptions messages, formats the options reply and sends each page message to
 * the settings store. HandleOptionsMessage matches the two keyword messages by exact bytes; any
 * other text goes through SetOptionsParser, and the result is saved through IClientSettings only
 * when the whole text parsed. Every handled message is answered by formatting a fresh Load(),
 * never the parsed change itself. The parser moves one position forward through the text, marks
 * each key it meets so repeats fail, and fills a ClientOptionsChange whose fields stay empty for
 * keys the message leaves out.
 */
#include "game/options_message.h"

#include <array>
#include <cstdint>

namespace Tav::Launcher {

namespace {

// A value of the accepted JSON subset.
struct Value {
    // kind tells which of the three fields below holds the value; the other two keep their
    // defaults.
    enum class Kind { String, Bool, Number } kind = Kind::String;
    std::string text;
    bool flag = false;
    uint32_t number = 0;
};

// A single pass over the text; every method returns false at the first byte it does not accept.
class SetOptionsParser {
public:
    explicit SetOptionsParser(std::string_view text) : text_(text) {}

    // Exactly one object is accepted, with optional whitespace around it and between tokens. "{}"
    // gets past the member loop but is then rejected because no type member was seen. A trailing
    // comma makes Member() fail, because it finds '}' where a quote must start the name.
    std::optional<ClientOptionsChange> Parse() {
        SkipWhitespace();
        if (!Take('{')) {
            return std::nullopt;
        }
        SkipWhitespace();
        if (!Take('}')) {
            for (;;) {
                if (!Member()) {
                    return std::nullopt;
                }
                SkipWhitespace();
                if (Take('}')) {
                    break;
                }
                if (!Take(',')) {
                    return std::nullopt;
                }
                SkipWhitespace();
            }
        }
        SkipWhitespace();
        // pos_ must reach the end, so anything after the closing brace rejects the message, e.g. a
        // second "{}", a NUL byte or a non-breaking space. The type member may come at any
        // position, but it must be present.
        if (pos_ != text_.size() || !typeSeen_) {
            return std::nullopt;
        }
        return change_;
    }

private:
    // Order must match kKeyNames, and the flag keys from kWindowMode onward must match the pointer
    // table in Apply, which is indexed by key - kWindowMode.
    enum Key : size_t {
        kType,
        kLanguage,
        kWindowMode,
        kSafeMode,
        kGpuAcceleratedRendering,
        kGpuRenderedText,
        kDisableSounds,
        kDisableStreaming,
        kAutoSendCrashes,
        kKeyCount
    };

    // Indexed by Key.
    static constexpr std::array<std::string_view, kKeyCount> kKeyNames = {
        "type",
        "language",
        "windowMode",
        "safeMode",
        "gpuAcceleratedRendering",
        "gpuRenderedText",
        "disableSounds",
        "disableStreaming",
        "autoSendCrashes",
    };

    bool Member() {
        std::string name;
        if (!String(name)) {
            return false;
        }
        // Linear search; key ends at kKeyCount when no name matched. Names are compared after
        // escapes are resolved, so "window\"Mode" matches nothing.
        size_t key = 0;
        while (key < kKeyCount && kKeyNames[key] != name) {
            ++key;
        }
        // Unknown keys fail, graphicsDetectPending among them: the page cannot set that flag.
        if (key == kKeyCount || seen_[key]) {
            return false;
        }
        // Marked before the value is read; any failure below ends the whole parse, so a mark from
        // a rejected member is never used.
        seen_[key] = true;
        SkipWhitespace();
        if (!Take(':')) {
            return false;
        }
        SkipWhitespace();
        Value value;
        if (!ReadValue(value)) {
            return false;
        }
        return Apply(static_cast<Key>(key), value);
    }

    bool Apply(Key key, const Value& value) {
        if (key == kType) {
            // Any other value fails here, so {"type":"options"} or {"type":1} ends the parse.
            typeSeen_ = value.kind == Value::Kind::String && value.text == "setOptions";
            return typeSeen_;
        }
        if (key == kLanguage) {
            if (value.kind != Value::Kind::Number) {
                return false;
            }
            // 0 leaves change_.language empty, so the stored language stays: "language":0 with
            // "windowMode":false changes only the window mode.
            if (value.number != 0) {
                change_.language = value.number;
            }
            return true;
        }
        if (value.kind != Value::Kind::Bool) {
            return false;
        }
        // Only kWindowMode through kAutoSendCrashes get here, since kType and kLanguage returned
        // above and Member rejects kKeyCount. Example: kSafeMode (3) minus kWindowMode (2) is
        // index 1, &change_.safeMode.
        std::optional<bool>* const flags[] = {
            &change_.windowMode,      &change_.safeMode,      &change_.gpuAcceleratedRendering,
            &change_.gpuRenderedText, &change_.disableSounds, &change_.disableStreaming,
            &change_.autoSendCrashes};
        *flags[key - kWindowMode] = value.flag;
        return true;
    }

    // The first byte picks the kind: a quote, a digit, or else a literal. '-', '+', 'n' of null,
    // '[' and '{' all fall to the literal case and fail there.
    bool ReadValue(Value& value) {
        if (pos_ >= text_.size()) {
            return false;
        }
        const char c = text_[pos_];
        if (c == '"') {
            value.kind = Value::Kind::String;
            return String(value.text);
        }
        if (c >= '0' && c <= '9') {
            value.kind = Value::Kind::Number;
            return Number(value.number);
        }
        value.kind = Value::Kind::Bool;
        if (Literal("true")) {
            value.flag = true;
            return true;
        }
        value.flag = false;
        // Only the word's bytes are matched: "truex" passes here and the x is then rejected where
        // the parser expects ',' or '}'.
        return Literal("false");
    }

    bool String(std::string& out) {
        if (!Take('"')) {
            return false;
        }
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            if (static_cast<unsigned char>(c) < 0x20) {
                return false;
            }
            if (c == '"') {
                return true;
            }
            if (c == '\\') {
                if (pos_ >= text_.size() || (text_[pos_] != '"' && text_[pos_] != '\\')) {
                    return false;
                }
                out.push_back(text_[pos_++]);
                continue;
            }
            out.push_back(c);
        }
        return false;
    }

    bool Number(uint32_t& out) {
        uint64_t value = 0;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            // Leading zeros are taken: "0012" reads 12. The check after each digit keeps the
            // 64-bit value from overflowing on long digit runs: 4294967295 passes, 4294967296
            // fails.
            value = value * 10 + static_cast<uint64_t>(text_[pos_++] - '0');
            if (value > UINT32_MAX) {
                return false;
            }
        }
        // What follows a number is checked by the caller (whitespace, "," or "}"), which rejects
        // fractions and exponents too.
        out = static_cast<uint32_t>(value);
        return true;
    }

    bool Literal(std::string_view word) {
        // substr is cut short at the end of the text, so a truncated word such as "tru" compares
        // unequal and fails.
        if (text_.substr(pos_, word.size()) != word) {
            return false;
        }
        pos_ += word.size();
        return true;
    }

    bool Take(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    // Only these four bytes count as whitespace.
    void SkipWhitespace() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                       text_[pos_] == '\r' || text_[pos_] == '\n')) {
            ++pos_;
        }
    }

    std::string_view text_;
    size_t pos_ = 0;
    // One mark per Key, so repeating any key, "type" among them, fails.
    std::array<bool, kKeyCount> seen_{};
    bool typeSeen_ = false;
    // A field stays empty unless its key appeared, so Save is given only the options the message
    // names.
    ClientOptionsChange change_;
};

}  // namespace

std::optional<ClientOptionsChange> ParseSetOptionsMessage(std::string_view text) {
    return SetOptionsParser(text).Parse();
}

// language first, then the flags in a fixed order, with no whitespace. graphicsDetectPending is
// written here although the parser refuses it as input.
std::string FormatOptionsMessage(const ClientOptions& options) {
    std::string out = "{\"type\":\"options\",\"language\":" + std::to_string(options.language);
    const auto flag = [&](std::string_view name, bool value) {
        out += ",\"";
        out += name;
        out += "\":";
        out += value ? "true" : "false";
    };
    flag("windowMode", options.windowMode);
    flag("safeMode", options.safeMode);
    flag("gpuAcceleratedRendering", options.gpuAcceleratedRendering);
    flag("gpuRenderedText", options.gpuRenderedText);
    flag("disableSounds", options.disableSounds);
    flag("disableStreaming", options.disableStreaming);
    flag("autoSendCrashes", options.autoSendCrashes);
    flag("graphicsDetectPending", options.graphicsDetectPending);
    out += "}";
    return out;
}

std::optional<std::string> HandleOptionsMessage(std::string_view text, IClientSettings& settings) {
    // Keywords are compared byte for byte: " options" or "Options" go to the parser and fail
    // there. "options" itself writes nothing and only reads back.
    if (text == "resetQualitySettings") {
        settings.SetGraphicsDetectPending(true);
    } else if (text != "options") {
        // The change is applied only after the whole message parsed: a bad member anywhere
        // saves nothing, not even the members before it.
        const std::optional<ClientOptionsChange> change = ParseSetOptionsMessage(text);
        if (!change) {
            return std::nullopt;
        }
        settings.Save(*change);
    }
    // Read back, so the page shows what the store holds, also when a write failed.
    return FormatOptionsMessage(settings.Load());
}

}  // namespace Tav::Launcher
