// IRegistryStore: the registry's shape, as far as the game's options need it, behind one narrow
// interface, so that the file-backed store here and a Windows registry layer are interchangeable.
//
// The shape: a key path ("SOFTWARE\Tarnvik\Halvoria"), subkeys under it ("Display"), value names
// in a subkey ("WindowMode") and unsigned 32-bit numbers as values. A value that cannot be read
// is simply absent; a write that fails leaves the store as it was. The Windows layer opens
// HKEY_CURRENT_USER with the 32-bit view; the Linux layer is IniRegistryStore
// (registry_store_posix.h).
//
// Threads: one caller at a time (the UI thread); implementations keep no cache, so every read
// sees what the store holds now, also when another process wrote it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace Tav::Launcher {

class IRegistryStore {
public:
    virtual ~IRegistryStore() = default;

    // The number stored under keyPath\subkey as `valueName`, or nothing when the key, the value or
    // the store cannot be read, or the stored data is not a 32-bit number.
    [[nodiscard]] virtual std::optional<uint32_t> ReadNumber(std::string_view keyPath,
                                                             std::string_view subkey,
                                                             std::string_view valueName) = 0;

    // Stores `value` under keyPath\subkey as `valueName`, creating the key when needed and keeping
    // every other value. Returns false when nothing was written; the store is then unchanged.
    [[nodiscard]] virtual bool WriteNumber(std::string_view keyPath, std::string_view subkey,
                                           std::string_view valueName, uint32_t value) = 0;
};

}  // namespace Tav::Launcher
