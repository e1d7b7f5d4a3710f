# tav_subsystem(NAME [DEPS lib...] [TEST_DEPS lib...] [ONLY stem...])
#
# Builds the library tav_NAME from every source in the calling folder, and one test binary
# NAME_tests from its *_test.cpp files. Platform files carry a suffix (_posix / _win) and are
# picked here, never by #ifdef in portable code. Benchmarks (*_benchmark.cpp) and fuzz targets
# (*_fuzzer.cpp) are built by their own rules below.
function(tav_platform_filter out_var)
  set(files ${ARGN})
  if(WIN32)
    list(FILTER files EXCLUDE REGEX "_posix(_test)?\\.cpp$")
  else()
    list(FILTER files EXCLUDE REGEX "_win(_test)?\\.cpp$")
  endif()
  set(${out_var} ${files} PARENT_SCOPE)
endfunction()

# tav_only(out_var stems files...): the files whose name, without .cpp and without a platform or
# test suffix, is one of `stems` (all of them when `stems` is empty).
function(tav_only out_var stems)
  set(kept "")
  foreach(file IN LISTS ARGN)
    get_filename_component(stem ${file} NAME_WE)
    string(REGEX REPLACE "_(test|fuzzer|benchmark)$" "" stem ${stem})
    string(REGEX REPLACE "_(posix|win)$" "" stem ${stem})
    if(NOT stems OR stem IN_LIST stems)
      list(APPEND kept ${file})
    endif()
  endforeach()
  set(${out_var} ${kept} PARENT_SCOPE)
endfunction()

# ONLY stem...: build just these parts of the subsystem (their sources, tests and fuzz targets),
# for a platform that does not have the rest yet.
function(tav_subsystem name)
  cmake_parse_arguments(A "" "" "DEPS;TEST_DEPS;ONLY" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_(test|fuzzer|benchmark)\\.cpp$")
  tav_platform_filter(sources ${sources})
  tav_only(sources "${A_ONLY}" ${sources})
  add_library(tav_${name} STATIC ${sources})
  target_include_directories(tav_${name} PUBLIC ${PROJECT_SOURCE_DIR}/Client/ClientLoader)
  target_link_libraries(tav_${name} PUBLIC ${A_DEPS} Threads::Threads)

  if(TAV_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    tav_platform_filter(tests ${tests})
    tav_only(tests "${A_ONLY}" ${tests})
    if(tests)
      add_executable(${name}_tests ${tests})
      target_link_libraries(${name}_tests PRIVATE tav_${name} tav_testing ${A_TEST_DEPS}
                            GTest::gmock GTest::gtest_main)
      # The Windows build labels its tests "windows", the label of the Windows stage: the
      # discovered tests take one label only (gtest_discover_tests splits a list of them), and
      # the directory's labels miss them because they run in their source folder.
      set(labels ${name})
      if(WIN32)
        set(labels windows)
        # The tests reach folders deeper than 260 characters as the executables do.
        tav_windows_manifest(${name}_tests)
      endif()
      # Listing the tests under Wine may wait for a Wine start on a busy machine.
      gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                           PROPERTIES LABELS ${labels})
    endif()
  endif()

  tav_fuzzers(${name} "${A_ONLY}")

  if(TAV_BENCHMARKS)
    file(GLOB benchmarks CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_benchmark.cpp)
    tav_platform_filter(benchmarks ${benchmarks})
    tav_only(benchmarks "${A_ONLY}" ${benchmarks})
    if(benchmarks)
      tav_benchmark(${name}_benchmarks ${benchmarks} DEPS tav_${name} ${A_TEST_DEPS})
    endif()
  endif()
endfunction()

# Each NAME_fuzzer.cpp defines LLVMFuzzerTestOneInput; its seeds are the bad-input fixtures in
# testdata/NAME/. With TAV_FUZZ (clang) it becomes a libFuzzer binary that scripts/fuzz runs;
# otherwise it is linked with a replay driver and the seeds run as an ordinary test, so every
# build replays the corpus under its sanitizers.
function(tav_fuzzers name only)
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzzer.cpp)
  tav_only(fuzzers "${only}" ${fuzzers})
  foreach(fuzzer IN LISTS fuzzers)
    get_filename_component(target ${fuzzer} NAME_WE)
    string(REGEX REPLACE "_fuzzer$" "" stem ${target})
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/testdata/${stem})
    if(TAV_FUZZ)
      add_executable(${target} ${fuzzer})
      target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
      target_link_options(${target} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${target} PRIVATE tav_${name})
    elseif(TAV_TESTS)
      add_executable(${target}_replay ${fuzzer})
      target_link_libraries(${target}_replay PRIVATE tav_${name} tav_fuzz_replay)
      add_test(NAME ${target}.replay COMMAND ${target}_replay ${corpus})
      set_tests_properties(${target}.replay PROPERTIES LABELS "${name};fuzz")
    endif()
  endforeach()
endfunction()

# tav_benchmark(NAME source... DEPS lib...): a Google Benchmark binary; never run by the tests.
# Each subsystem's *_benchmark.cpp files become NAME_benchmarks in builds with TAV_BENCHMARKS.
function(tav_benchmark name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_UNPARSED_ARGUMENTS})
  # benchmark_main supplies main() unless a source defines its own.
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# tav_tool_entry(TARGET): gives a command-line tool its platform's entry point, which calls the
# tool's ToolMain with UTF-8 arguments (Client/Tools/common/tool_main.h): main on Linux, wmain on
# Windows (-municode), where the arguments arrive as UTF-16.
function(tav_tool_entry target)
  set(common ${PROJECT_SOURCE_DIR}/Client/Tools/common)
  if(WIN32)
    target_sources(${target} PRIVATE ${common}/tool_main_win.cpp)
    target_link_options(${target} PRIVATE -municode)
    target_link_libraries(${target} PRIVATE tav_core)
    tav_windows_manifest(${target})
  else()
    target_sources(${target} PRIVATE ${common}/tool_main_posix.cpp)
  endif()
  target_include_directories(${target} PRIVATE ${common})
endfunction()
