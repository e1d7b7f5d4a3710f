// Small value types shared between the controller, its components and the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Tav::Launcher {

// What the page asks for (its request texts are read by ParseUiAction).
enum class UiAction {
    Ready = 0,       // the page has loaded and wants the latest view
    Play = 1,        // start the game
    RetryPatch = 2,  // run the failed update again
    Repair = 3,      // verify every installed file and repair what differs
    News = 4,        // the page wants the news feed
};

// Where the game's router listens. Host is UTF-8 text: a name or a dotted IPv4 address.
struct RouterAddress {
    std::string host;
    uint16_t port = 30584;

    friend bool operator==(const RouterAddress&, const RouterAddress&) = default;
};

// One resolved router endpoint; the address is in host byte order.
struct Ipv4Endpoint {
    uint32_t address = 0;
    uint16_t port = 0;

    friend bool operator==(const Ipv4Endpoint&, const Ipv4Endpoint&) = default;
};

// The game options that the launcher edits for the player, in the order of the options message.
struct ClientOptions {
    uint32_t language = 0;  // the game's language id; 0: none chosen yet
    bool windowMode = false;
    bool safeMode = false;
    bool gpuAcceleratedRendering = false;
    bool gpuRenderedText = false;
    bool disableSounds = false;
    bool disableStreaming = false;
    bool autoSendCrashes = false;
    bool graphicsDetectPending = false;  // detect quality settings afresh at the next start

    friend bool operator==(const ClientOptions&, const ClientOptions&) = default;
};

// What one change request of the page carries; absent fields stay as they are. There is no
// graphicsDetectPending: the page cannot set that flag directly.
struct ClientOptionsChange {
    std::optional<uint32_t> language;
    std::optional<bool> windowMode;
    std::optional<bool> safeMode;
    std::optional<bool> gpuAcceleratedRendering;
    std::optional<bool> gpuRenderedText;
    std::optional<bool> disableSounds;
    std::optional<bool> disableStreaming;
    std::optional<bool> autoSendCrashes;

    friend bool operator==(const ClientOptionsChange&, const ClientOptionsChange&) = default;
};

}  // namespace Tav::Launcher
