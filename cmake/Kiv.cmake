# Shared helpers for the project's targets.

function(kiv_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wnon-virtual-dtor>
    # g++ 12 reports false overlaps inside std::string's own code at -O2.
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wshadow=local -Wno-restrict>)
endfunction()

# kiv_library(NAME [SUBDIRS ...] DEPS ...): one static library per subsystem
# folder, made of every .cpp file in it and in the named subfolders.
function(kiv_library name)
  cmake_parse_arguments(ARG "" "" "SUBDIRS;DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(sub ${ARG_SUBDIRS})
    file(GLOB sub_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
    list(APPEND sources ${sub_sources})
  endforeach()
  add_library(kiv_${name} STATIC ${sources})
  target_include_directories(kiv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kiv_${name} PUBLIC ${ARG_DEPS})
  kiv_warnings(kiv_${name})
endfunction()

# kiv_test(NAME SOURCES ... DEPS ...): one GoogleTest executable; each test
# case becomes its own CTest test so they run in parallel. Tests that run the
# built kiv binary add `add_dependencies(NAME kiv)` themselves.
function(kiv_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kiv_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KIV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KIV_BINARY="$<TARGET_FILE:kiv>"
    KIV_TEST_GATEWAY="$<TARGET_FILE:kiv_test_gateway>")
  add_dependencies(${name} kiv_test_gateway)
  kiv_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE POST_BUILD DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "KIV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

function(kiv_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  kiv_warnings(${name})
endfunction()
