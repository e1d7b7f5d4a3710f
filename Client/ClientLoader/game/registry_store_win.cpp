// The registry calls of the game's options, as the game itself makes them: the ANSI functions on
// ASCII names, one key opened and closed per value.
#include "game/registry_store_win.h"

#include <windows.h>

#include <string>

namespace Tav::Launcher {

namespace {

std::string KeyName(std::string_view keyPath, std::string_view subkey) {
    std::string name(keyPath);
    name += '\\';
    name += subkey;
    return name;
}

}  // namespace

std::optional<uint32_t> CurrentUserRegistryStore::ReadNumber(std::string_view keyPath, std::string_view subkey,
                                                             std::string_view valueName) {
    HKEY key = nullptr;
    if (::RegOpenKeyExA(HKEY_CURRENT_USER, KeyName(keyPath, subkey).c_str(), 0, KEY_READ | KEY_WOW64_32KEY, &key) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    // The type is not looked at: up to four bytes fill the low bytes of the zeroed number, and
    // longer data makes the query fail.
    DWORD number = 0;
    DWORD size = sizeof number;
    const LSTATUS queried = ::RegQueryValueExA(key, std::string(valueName).c_str(), nullptr, nullptr,
                                               reinterpret_cast<BYTE*>(&number), &size);
    ::RegCloseKey(key);
    if (queried != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(number);
}

bool CurrentUserRegistryStore::WriteNumber(std::string_view keyPath, std::string_view subkey,
                                           std::string_view valueName, uint32_t value) {
    HKEY key = nullptr;
    if (::RegCreateKeyExA(HKEY_CURRENT_USER, KeyName(keyPath, subkey).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_WRITE | KEY_WOW64_32KEY, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    const DWORD number = value;
    const LSTATUS set = ::RegSetValueExA(key, std::string(valueName).c_str(), 0, REG_DWORD,
                                         reinterpret_cast<const BYTE*>(&number), sizeof number);
    ::RegCloseKey(key);
    return set == ERROR_SUCCESS;
}

}  // namespace Tav::Launcher
