/*
 * Maps each option to a fixed subkey and value name under one key path, which the constructor
 * computes from the site name, and passes every read and write straight to the IRegistryStore.
 * Load turns stored numbers into the option set, giving each missing or unreadable value its own
 * default. Save writes only the fields a change carries, and the graphics-detect flag has a setter
 * of its own.
 */
#include "game/stored_client_settings.h"

#include <optional>

namespace Tav::Launcher {

namespace {

// Where each option lives. The game reads the same values, so these names are a contract.
struct OptionValue {
    std::string_view subkey;
    std::string_view valueName;
};

constexpr OptionValue kLanguage{"Language", "Language"};
constexpr OptionValue kWindowMode{"Display", "WindowMode"};
constexpr OptionValue kSafeMode{"Display", "SafeMode"};
constexpr OptionValue kGpuAcceleratedRendering{"CEF", "GPUAcceleratedRendering"};
constexpr OptionValue kGpuRenderedText{"CEF", "GPURenderedText"};
constexpr OptionValue kDisableSounds{"Sound", "DisableSounds"};
constexpr OptionValue kDisableStreaming{"Sound", "DisableStreamingAudio"};
constexpr OptionValue kAutoSendCrashes{"System", "AutoSendCrashes"};
// Save never writes this value; only SetGraphicsDetectPending does.
constexpr OptionValue kGraphicsDetectPending{"Launcher", "GraphicsDetectPending"};

}  // namespace

std::string RegistryKeyPath(std::string_view siteName) {
    // The match is exact, so "PRO01" or "pro01 " is a test site with a key of its own.
    const bool live = siteName.empty() || siteName == "pro01";
    return "SOFTWARE\\Tarnvik\\" + std::string(live ? std::string_view("Halvoria") : siteName);
}

StoredClientSettings::StoredClientSettings(IRegistryStore& store, std::string_view siteName)
    : store_(store), keyPath_(RegistryKeyPath(siteName)) {}

ClientOptions StoredClientSettings::Load() {
    const auto read = [&](const OptionValue& at) {
        return store_.ReadNumber(keyPath_, at.subkey, at.valueName);
    };
    const auto flag = [&](const OptionValue& at, bool absent) {
        const std::optional<uint32_t> number = read(at);
        // Any non-zero number is true: a stored 2 reads as true and a stored 0 as false, and only
        // a missing or unreadable value takes `absent`.
        return number ? *number != 0 : absent;
    };
    ClientOptions options;
    // The stored number is taken as it is, with no range check; a missing value gives 0.
    options.language = read(kLanguage).value_or(0);
    options.windowMode = flag(kWindowMode, false);
    options.safeMode = flag(kSafeMode, false);
    // These two options default to true, so a player who never saved keeps GPU rendering and crash
    // reports on.
    options.gpuAcceleratedRendering = flag(kGpuAcceleratedRendering, true);
    options.gpuRenderedText = flag(kGpuRenderedText, false);
    options.disableSounds = flag(kDisableSounds, false);
    options.disableStreaming = flag(kDisableStreaming, false);
    options.autoSendCrashes = flag(kAutoSendCrashes, true);
    options.graphicsDetectPending = flag(kGraphicsDetectPending, false);
    return options;
}

void StoredClientSettings::Save(const ClientOptionsChange& change) {
    // A failed write is skipped on purpose: the reply that follows reads the store again and
    // shows the player what it really holds.
    const auto write = [&](const OptionValue& at, uint32_t value) {
        (void)store_.WriteNumber(keyPath_, at.subkey, at.valueName, value);
    };
    // An empty optional writes nothing and the stored value stays. A present false writes 0, which
    // differs from leaving the value absent for the options whose default is true.
    const auto writeFlag = [&](const OptionValue& at, const std::optional<bool>& value) {
        if (value) {
            write(at, *value ? 1 : 0);
        }
    };
    if (change.language) {
        write(kLanguage, *change.language);
    }
    writeFlag(kWindowMode, change.windowMode);
    writeFlag(kSafeMode, change.safeMode);
    writeFlag(kGpuAcceleratedRendering, change.gpuAcceleratedRendering);
    writeFlag(kGpuRenderedText, change.gpuRenderedText);
    writeFlag(kDisableSounds, change.disableSounds);
    writeFlag(kDisableStreaming, change.disableStreaming);
    writeFlag(kAutoSendCrashes, change.autoSendCrashes);
}

void StoredClientSettings::SetGraphicsDetectPending(bool pending) {
    (void)store_.WriteNumber(keyPath_, kGraphicsDetectPending.subkey,
                             kGraphicsDetectPending.valueName, pending ? 1 : 0);
}

}  // namespace Tav::Launcher
