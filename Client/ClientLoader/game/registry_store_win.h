// CurrentUserRegistryStore: the game's options in the Windows registry itself, under
// HKEY_CURRENT_USER in the 32-bit registry view (KEY_WOW64_32KEY, also from the 64-bit
// launcher), where the game reads them. Each value is a REG_DWORD in keyPath\subkey.
//
// Reading takes any value type: data of up to four bytes lands in the low bytes of a zeroed
// number, longer data counts as absent. Key paths, subkeys and value names are ASCII.
//
// Threads: one caller at a time (the UI thread); no key stays open between calls.
#pragma once

#include "game/registry_store.h"

namespace Tav::Launcher {

class CurrentUserRegistryStore final : public IRegistryStore {
public:
    [[nodiscard]] std::optional<uint32_t> ReadNumber(std::string_view keyPath, std::string_view subkey,
                                                     std::string_view valueName) override;
    [[nodiscard]] bool WriteNumber(std::string_view keyPath, std::string_view subkey,
                                   std::string_view valueName, uint32_t value) override;
};

}  // namespace Tav::Launcher
