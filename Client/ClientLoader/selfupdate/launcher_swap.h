// Swapping the running launcher's executable for a new one and back.
//
// On Windows the running file has to be renamed away before the new one can take its name, which
// leaves a moment without a launcher. Linux does better, and these functions keep to it where they
// can: the running file is moved aside by a hard link (its own path keeps working), and the new
// file takes the own path by one rename over it, so at every instant the own path holds a
// complete, runnable launcher. Putting the previous launcher back works the same way. Where a hard
// link is refused (a file system without them, or the kernel's protected_hardlinks for a file of
// another owner, which a rename does not need), the two renames of the Windows swap do the job.
//
// On Windows the swap is the two renames (MoveFileExW); the link functions below are not used
// there. A rename refused because another program holds the file (a sharing violation, a lock
// violation or access denied: a virus scanner reading the new executable) is tried again every
// 100 ms for up to 5 s, as the put-back tries for its patience.
//
// Results are 0 or the system's error code (errno here, GetLastError on Windows);
// SystemErrorText words them.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace Tav::Launcher {

class HeldFile;

// A file name (one component) in UTF-8 in the form in which the file system compares names: as it
// is on Linux; upper-cased on Windows, whose names ignore letter case (a launcher started as
// "launcherapp.exe" still owns "LauncherApp.exe.old"). Names that are not valid text give "".
[[nodiscard]] std::string ComparableFileName(const std::filesystem::path& name);

// For i from 0 to 99 the candidate is `base`, then `base` + "-" + i: each is deleted (errors
// ignored) and the first one at which nothing is left is returned. After 100 candidates, `base`.
[[nodiscard]] std::filesystem::path UniqueAsideName(const std::filesystem::path& base);

// Makes `newName` a second name of the file `existing`: link(2), -1 with errno on failure. Tests
// pass one that refuses, as some file systems and protections do; nullptr stands for link(2).
using LinkFunction = int (*)(const char* existing, const char* newName);

// Gives the file at `own` the second name `aside` (a hard link); `own` is untouched. When the link
// is refused for any reason but an existing `aside` (EEXIST is returned then), `own` is renamed to
// `aside` instead, and the own path is empty until PutInPlace or PutBack fills it.
[[nodiscard]] int MoveAside(const std::filesystem::path& own, const std::filesystem::path& aside,
                            LinkFunction link = nullptr);

// Puts the held file `staged` at `own` in one rename (on Windows through its handle): first it
// gets the permission bits of `previous` (the launcher it replaces, at its aside name; a download
// is not executable) and is flushed to disk, and after the rename the folder is flushed. On
// Windows the file then takes the permissions the launcher's folder gives its files, instead of
// those of the ".update" folder (its owner's alone) that it was made in.
[[nodiscard]] int PutInPlace(HeldFile& staged, const std::filesystem::path& own,
                             const std::filesystem::path& previous);

// Puts the previous launcher at `aside` back at `own`. When `own` still is that same file, the
// aside name is just dropped. Otherwise whatever lies at `own` (the new launcher that failed) gets
// a second name, UniqueAsideName(own + ".rejected") (a hard link, or a rename where links are
// refused), and `aside` is renamed over `own`. Attempts repeat every 100 ms until one succeeds or
// `patience` (10 s in the launcher) has passed; the last error is returned then.
[[nodiscard]] int PutBack(const std::filesystem::path& aside, const std::filesystem::path& own,
                          std::chrono::milliseconds patience = std::chrono::seconds(10),
                          LinkFunction link = nullptr);

}  // namespace Tav::Launcher
