// IniRegistryStore: the current user's registry values kept in small text files, the Linux
// stand-in for HKEY_CURRENT_USER.
//
// Layout: the key path "SOFTWARE\Tarnvik\Halvoria" maps to <root>/Tarnvik/Halvoria/options.ini
// (a leading "SOFTWARE" is dropped, every further part is a folder). Each subkey is one section,
// each value one line "ValueName=decimal":
//
//   [Display]
//   WindowMode=1
//
// As in the registry, section and value names compare without regard to ASCII case. Lines the
// store does not understand are kept as they are and never read as values.
//
// A write reads the file, changes or adds the one line, and replaces the file atomically (a
// temporary file in the same folder, flushed, then renamed over it), holding an advisory lock on
// the folder meanwhile so that two launchers of the same site never drop each other's values. A
// file that exists but cannot be read is never replaced.
//
// Threads: one caller at a time per object; several objects and processes may share a folder.
#pragma once

#include <filesystem>

#include "game/registry_store.h"

namespace Tav::Launcher {

class IniRegistryStore final : public IRegistryStore {
public:
    // `root` is the folder that stands for the hive, normally DefaultConfigRoot(). An empty root
    // makes every read absent and every write fail.
    explicit IniRegistryStore(std::filesystem::path root);

    // $XDG_CONFIG_HOME when it is set to an absolute path, else ~/.config ($HOME, or the user's
    // home folder from the password database); empty when neither is known.
    [[nodiscard]] static std::filesystem::path DefaultConfigRoot();

    // The file that holds the values of `keyPath`; empty when the key path cannot name a folder
    // under the root (an empty part, "." or "..", a "/" or a NUL byte).
    [[nodiscard]] std::filesystem::path FileFor(std::string_view keyPath) const;

    [[nodiscard]] std::optional<uint32_t> ReadNumber(std::string_view keyPath,
                                                     std::string_view subkey,
                                                     std::string_view valueName) override;
    [[nodiscard]] bool WriteNumber(std::string_view keyPath, std::string_view subkey,
                                   std::string_view valueName, uint32_t value) override;

private:
    std::filesystem::path root_;
};

}  // namespace Tav::Launcher
