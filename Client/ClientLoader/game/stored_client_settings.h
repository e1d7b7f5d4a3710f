// StoredClientSettings: the game's options, read from and written to the current user's
// registry-shaped store (IRegistryStore) under the site's key path.
//
// The class itself is portable: which store backs it is the composition's choice (the
// file-backed IniRegistryStore on Linux, the registry on Windows). It is named for what it
// does, keeping the options in a store, not for the registry it sits on, so the same class
// serves both.
//
// Every operation goes to the store: no option is cached, so each reply and each game start sees
// what the store holds now. Failures are silent: a value that cannot be read takes its default,
// a value that cannot be written is skipped.
//
// Threads: UI thread only, one call at a time. The store must outlive this object.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/component_interfaces.h"
#include "game/registry_store.h"

namespace Tav::Launcher {

// "SOFTWARE\Tarnvik\" and the product folder: "Halvoria" for the live service (the site name
// empty or "pro01"), else the site name, so that every test environment keeps its own options.
[[nodiscard]] std::string RegistryKeyPath(std::string_view siteName);

class StoredClientSettings final : public IClientSettings {
public:
    StoredClientSettings(IRegistryStore& store, std::string_view siteName);

    // All options; absent values take their defaults (language 0, gpuAcceleratedRendering and
    // autoSendCrashes true, every other flag false).
    ClientOptions Load() override;
    // Writes the fields present in `change`, in table order; the others stay as they are.
    void Save(const ClientOptionsChange& change) override;
    // Writes "GraphicsDetectPending".
    void SetGraphicsDetectPending(bool pending) override;

private:
    IRegistryStore& store_;
    std::string keyPath_;
};

}  // namespace Tav::Launcher
