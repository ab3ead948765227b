# Shared helpers for the project's targets.

function(kiv_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wnon-virtual-dtor>
    # g++ 12 reports false overlaps inside std::string's own code at -O2.
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wshadow=local -Wno-restrict>)
endfunction()

# With KIV_FUZZ, the fuzzer's coverage for the code of `target` (what the
# fuzz targets link); the tests' own code goes without.
function(kiv_fuzz_coverage target)
  if(KIV_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# The headers most sources of the libraries include, parsed once for all of
# them (KIV_PCH). A precompiled header serves only sources compiled alike,
# so this target takes the libraries' options.
function(kiv_library_pch)
  if(NOT KIV_PCH)
    return()
  endif()
  add_library(kiv_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(kiv_pch PRIVATE nlohmann_json::nlohmann_json)
  kiv_warnings(kiv_pch)
  kiv_fuzz_coverage(kiv_pch)
  target_precompile_headers(kiv_pch PRIVATE
    <nlohmann/json.hpp> <algorithm> <chrono> <cstdint> <cstdio> <filesystem> <functional> <map> <memory>
    <optional> <string> <string_view> <utility> <vector>)
endfunction()

# kiv_library(NAME [SUBDIRS ...] [PUBLIC ...] [PRIVATE ...]): one static
# library per subsystem folder, made of every .cpp file in it and in the named
# subfolders. PUBLIC names the libraries its headers include, PRIVATE those
# only its sources include. Its headers are found as "NAME/header.h" by
# itself and by what links it, and by nothing else: each library's include
# folder holds one link, NAME -> src/NAME. The kiv_* libraries named are
# noted for the layering check (cmake/CheckLayers.cmake).
function(kiv_library name)
  cmake_parse_arguments(ARG "" "" "SUBDIRS;PUBLIC;PRIVATE" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kiv_library(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(sub ${ARG_SUBDIRS})
    file(GLOB sub_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
    list(APPEND sources ${sub_sources})
  endforeach()
  add_library(kiv_${name} STATIC ${sources})
  set(include_dir ${PROJECT_BINARY_DIR}/include/${name})
  file(MAKE_DIRECTORY ${include_dir})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${include_dir}/${name} SYMBOLIC)
  target_include_directories(kiv_${name} PUBLIC ${include_dir})
  target_link_libraries(kiv_${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  kiv_warnings(kiv_${name})
  kiv_fuzz_coverage(kiv_${name})
  if(KIV_PCH)
    target_precompile_headers(kiv_${name} REUSE_FROM kiv_pch)
  endif()
  set(declared)
  foreach(dep ${ARG_PUBLIC} ${ARG_PRIVATE})
    if(dep MATCHES "^kiv_(.+)$")
      list(APPEND declared ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY KIV_DECLARED_${name} "${declared}")
endfunction()

# Writes what each library of the list declares, lowest floor first, for
# the layering check.
function(kiv_write_layers file)
  set(text "set(KIV_LAYERS ${ARGN})\n")
  foreach(lib ${ARGN})
    get_property(all GLOBAL PROPERTY KIV_DECLARED_${lib})
    set(declared)
    foreach(dep ${all})
      if(dep IN_LIST ARGN)
        list(APPEND declared ${dep})
      endif()
    endforeach()
    string(APPEND text "set(KIV_DECLARED_${lib} ${declared})\n")
  endforeach()
  file(WRITE ${file} "${text}")
endfunction()

# The test definitions every kiv_test executable is compiled with.
function(kiv_test_definitions target)
  target_compile_definitions(${target} PRIVATE
    KIV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KIV_BINARY="$<TARGET_FILE:kiv>"
    KIV_TEST_GATEWAY="$<TARGET_FILE:kiv_test_gateway>"
    KIV_NO_LANDLOCK="$<TARGET_FILE:kiv_no_landlock>")
endfunction()

# The headers of the tests, parsed once for all of them (KIV_PCH), compiled
# as the tests are.
function(kiv_test_pch)
  if(NOT KIV_PCH)
    return()
  endif()
  add_library(kiv_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(kiv_test_pch PRIVATE GTest::gtest nlohmann_json::nlohmann_json)
  kiv_test_definitions(kiv_test_pch)
  kiv_warnings(kiv_test_pch)
  target_precompile_headers(kiv_test_pch PRIVATE
    <gtest/gtest.h> <nlohmann/json.hpp> <chrono> <filesystem> <fstream> <functional> <map> <optional> <set>
    <sstream> <string> <thread> <vector>)
endfunction()

# kiv_test(NAME SOURCES ... DEPS ...): one GoogleTest executable; each test
# case becomes its own CTest test so they run in parallel. Tests that run the
# built kiv binary add `add_dependencies(NAME kiv)` themselves.
function(kiv_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kiv_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  kiv_test_definitions(${name})
  add_dependencies(${name} kiv_test_gateway kiv_no_landlock)
  kiv_warnings(${name})
  if(KIV_PCH)
    target_precompile_headers(${name} REUSE_FROM kiv_test_pch)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE POST_BUILD DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "KIV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

function(kiv_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  kiv_warnings(${name})
endfunction()
