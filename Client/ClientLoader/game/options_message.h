// The page's options messages: "options" asks for the options, "resetQualitySettings" asks the
// game to detect its quality settings afresh, and a setOptions JSON object changes options.
// Each is answered with the options message, a compact JSON object that shows what the store
// holds after the request:
//
//   {"type":"options","language":7,"windowMode":true,...,"graphicsDetectPending":false}
//
// Threads: UI thread (the window's message bridge calls it).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/component_interfaces.h"

namespace Tav::Launcher {

// Handles one message of the page, compared byte for byte as received. Returns the options
// message to post back, or nothing when `text` is not an options message; then nothing was
// written either.
[[nodiscard]] std::optional<std::string> HandleOptionsMessage(std::string_view text,
                                                              IClientSettings& settings);

// The options message for `options`, members in the order of ClientOptions, no whitespace.
[[nodiscard]] std::string FormatOptionsMessage(const ClientOptions& options);

// The change carried by a setOptions message: one JSON object in a strict subset of JSON
// (string, true, false and unsigned 32-bit integer values; only \" and \\ escapes; no repeated
// key; no unknown key) whose "type" is "setOptions". Any other text gives nothing. A "language"
// of 0 is accepted and leaves the language unchanged.
[[nodiscard]] std::optional<ClientOptionsChange> ParseSetOptionsMessage(std::string_view text);

}  // namespace Tav::Launcher
