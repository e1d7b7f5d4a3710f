# GoogleTest for the Windows build, from the sources that Debian's googletest package ships in
# /usr/src/googletest, compiled by the cross compiler. It provides the same targets that
# find_package(GTest) gives the Linux build, so cmake/TavHelpers.cmake works unchanged.
set(TAV_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the Windows build")
if(NOT EXISTS ${TAV_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "The Windows build needs GoogleTest's sources in ${TAV_GOOGLETEST_SOURCE}: "
                      "run scripts/setup (package googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${TAV_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
foreach(library gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${library})
    add_library(GTest::${library} ALIAS ${library})
  endif()
endforeach()
