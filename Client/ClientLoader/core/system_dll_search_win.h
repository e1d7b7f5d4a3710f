// Where the process looks for the DLLs it loads by name. Windows looks in the executable's own
// folder first, so a DLL planted beside LauncherApp.exe (a "version.dll" in a Downloads folder)
// would run inside it. The executables import directly only KnownDLLs, which always come from
// System32; every other system library is delay-loaded (cmake/DelayLoad.cmake) and so is loaded
// only after this restriction is in place.
//
// Threads: the entry point's, before anything else runs.
#pragma once

namespace Tav::Launcher {

// Restricts the search for DLLs loaded by name, for the whole process, to System32
// (SetDefaultDllDirectories with LOAD_LIBRARY_SEARCH_SYSTEM32). Called first by every entry point;
// a DLL that must come from another folder is loaded by its full path.
void RestrictDllSearchToSystem32();

}  // namespace Tav::Launcher
