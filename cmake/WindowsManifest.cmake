# tav_windows_manifest(TARGET): gives a Windows executable the application manifest
# cmake/windows.manifest (resource type 24, id 1, which the loader reads at process start): long
# paths where the system allows them, Windows 10 and 11 as the supported systems, per-monitor DPI
# awareness v2, and the user's own rights (no elevation prompt for a name with "update" in it).
function(tav_windows_manifest target)
  set(manifest ${PROJECT_SOURCE_DIR}/cmake/windows.manifest)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_manifest.rc)
  set(object ${CMAKE_CURRENT_BINARY_DIR}/${target}_manifest.res.obj)
  file(WRITE ${script} "1 24 \"${manifest}\"\n")
  add_custom_command(OUTPUT ${object}
                     COMMAND ${CMAKE_RC_COMPILER} -O coff -i ${script} -o ${object}
                     DEPENDS ${script} ${manifest} VERBATIM
                     COMMENT "Application manifest of ${target}")
  target_sources(${target} PRIVATE ${object})
endfunction()
