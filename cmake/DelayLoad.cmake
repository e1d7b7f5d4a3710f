# Delay-loaded system libraries for the Windows build.
#
# Windows looks for a directly imported DLL that is not a KnownDLL in the executable's own folder
# first, so a "version.dll" left beside LauncherApp.exe (in a Downloads folder, say) would run
# inside it. The executables import directly only what the system always takes from System32;
# every other system library is delay-loaded: its functions are resolved at their first call, after
# the entry point has restricted the search to System32 (SetDefaultDllDirectories,
# core/system_dll_search_win.h).
#
# tav_delay_load(NAME...) makes, for each NAME (winhttp, wintrust, ...), the import library target
# tav_delay_NAME: a delay-import library that dlltool builds from the names that MinGW's own import
# library libNAME.a exports. __delayLoadHelper2, which resolves them, is MinGW's (libmingwex).
find_program(TAV_MINGW_NM ${TAV_MINGW_PREFIX}-nm REQUIRED)
find_program(TAV_MINGW_DLLTOOL ${TAV_MINGW_PREFIX}-dlltool REQUIRED)

function(tav_delay_load)
  foreach(name IN LISTS ARGN)
    if(TARGET tav_delay_${name})
      continue()
    endif()
    find_library(TAV_IMPORT_LIBRARY_${name} NAMES lib${name}.a REQUIRED)
    set(folder ${CMAKE_BINARY_DIR}/delay-load)
    set(definitions ${folder}/${name}.def)
    set(library ${folder}/lib${name}_delay.a)
    file(MAKE_DIRECTORY ${folder})
    add_custom_command(
      OUTPUT ${library}
      COMMAND ${CMAKE_COMMAND} -DNM=${TAV_MINGW_NM} -DIMPORT_LIBRARY=${TAV_IMPORT_LIBRARY_${name}}
              -DDLL=${name}.dll -DDEF=${definitions} -P ${PROJECT_SOURCE_DIR}/cmake/DelayLoadDefinitions.cmake
      COMMAND ${TAV_MINGW_DLLTOOL} --input-def ${definitions} --dllname ${name}.dll --output-delaylib ${library}
      DEPENDS ${TAV_IMPORT_LIBRARY_${name}} ${PROJECT_SOURCE_DIR}/cmake/DelayLoadDefinitions.cmake
      COMMENT "Delay-import library for ${name}.dll"
      VERBATIM)
    add_custom_target(tav_delay_${name}_library DEPENDS ${library})
    add_library(tav_delay_${name} STATIC IMPORTED GLOBAL)
    set_target_properties(tav_delay_${name} PROPERTIES IMPORTED_LOCATION ${library})
    add_dependencies(tav_delay_${name} tav_delay_${name}_library)
  endforeach()
endfunction()
