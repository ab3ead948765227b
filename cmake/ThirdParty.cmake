# Libraries built from sources that the set-up script puts in place.
# utf8proc, tree-sitter and libsodium are linked statically when their archives are
# there: fewer shared libraries to load keeps the program's start cheap.
function(kiv_prefer_archive target archive pkg_target include_dirs)
  find_library(KIV_${target}_ARCHIVE NAMES ${archive})
  add_library(${target} INTERFACE)
  if(KIV_${target}_ARCHIVE)
    target_include_directories(${target} SYSTEM INTERFACE ${include_dirs})
    target_link_libraries(${target} INTERFACE ${KIV_${target}_ARCHIVE})
  else()
    target_link_libraries(${target} INTERFACE ${pkg_target})
  endif()
endfunction()
kiv_prefer_archive(kiv_utf8proc libutf8proc.a PkgConfig::UTF8PROC "${UTF8PROC_INCLUDE_DIRS}")
kiv_prefer_archive(kiv_tree_sitter libtree-sitter.a PkgConfig::TREE_SITTER "${TREE_SITTER_INCLUDE_DIRS}")
kiv_prefer_archive(kiv_sodium libsodium.a PkgConfig::SODIUM "${SODIUM_INCLUDE_DIRS}")

# BLAKE3: the reference C implementation shipped by Debian's librust-blake3-dev.
file(GLOB KIV_BLAKE3_DIRS "/usr/share/cargo/registry/blake3-*/c")
list(SORT KIV_BLAKE3_DIRS)
list(GET KIV_BLAKE3_DIRS -1 KIV_BLAKE3_DIR)
if(NOT EXISTS "${KIV_BLAKE3_DIR}/blake3.c")
  message(FATAL_ERROR "BLAKE3 C sources not found; run scripts/setup.sh")
endif()
add_library(kiv_blake3 STATIC
  ${KIV_BLAKE3_DIR}/blake3.c
  ${KIV_BLAKE3_DIR}/blake3_dispatch.c
  ${KIV_BLAKE3_DIR}/blake3_portable.c
  ${KIV_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${KIV_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${KIV_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${KIV_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(kiv_blake3 SYSTEM PUBLIC ${KIV_BLAKE3_DIR})
set_target_properties(kiv_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
# No debug information for the third-party sources: nobody steps through them,
# and the grammar's tables make it large.
target_compile_options(kiv_blake3 PRIVATE $<$<COMPILE_LANGUAGE:C>:-g0>)

# The bash grammar for tree-sitter (parser and external scanner).
set(KIV_TS_BASH_DIR "${PROJECT_SOURCE_DIR}/third_party/tree-sitter-bash/src")
if(NOT EXISTS "${KIV_TS_BASH_DIR}/parser.c")
  message(FATAL_ERROR "tree-sitter-bash sources not found; run scripts/setup.sh")
endif()
add_library(kiv_ts_bash STATIC ${KIV_TS_BASH_DIR}/parser.c ${KIV_TS_BASH_DIR}/scanner.c)
target_include_directories(kiv_ts_bash PRIVATE ${KIV_TS_BASH_DIR})
target_compile_options(kiv_ts_bash PRIVATE -w -g0)
target_link_libraries(kiv_ts_bash PUBLIC kiv_tree_sitter)
kiv_fuzz_coverage(kiv_ts_bash)
if(KIV_SANITIZE)
  # The generated parser is constant tables and a lexer over them: checking
  # its every access made it the costliest source of the sanitized build.
  set_source_files_properties(${KIV_TS_BASH_DIR}/parser.c PROPERTIES COMPILE_OPTIONS "-fno-sanitize=address,undefined")
endif()
