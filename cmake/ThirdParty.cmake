# Libraries built from sources that the set-up script puts in place.
# utf8proc and tree-sitter are linked statically when their archives are
# there: fewer shared libraries to load keeps the program's start cheap.
find_library(KIV_UTF8PROC_ARCHIVE NAMES libutf8proc.a)
find_library(KIV_TREE_SITTER_ARCHIVE NAMES libtree-sitter.a)
add_library(kiv_utf8proc INTERFACE)
add_library(kiv_tree_sitter INTERFACE)
if(KIV_UTF8PROC_ARCHIVE)
  target_include_directories(kiv_utf8proc SYSTEM INTERFACE ${UTF8PROC_INCLUDE_DIRS})
  target_link_libraries(kiv_utf8proc INTERFACE ${KIV_UTF8PROC_ARCHIVE})
else()
  target_link_libraries(kiv_utf8proc INTERFACE PkgConfig::UTF8PROC)
endif()
if(KIV_TREE_SITTER_ARCHIVE)
  target_include_directories(kiv_tree_sitter SYSTEM INTERFACE ${TREE_SITTER_INCLUDE_DIRS})
  target_link_libraries(kiv_tree_sitter INTERFACE ${KIV_TREE_SITTER_ARCHIVE})
else()
  target_link_libraries(kiv_tree_sitter INTERFACE PkgConfig::TREE_SITTER)
endif()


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

# The bash grammar for tree-sitter (parser and external scanner).
set(KIV_TS_BASH_DIR "${PROJECT_SOURCE_DIR}/third_party/tree-sitter-bash/src")
if(NOT EXISTS "${KIV_TS_BASH_DIR}/parser.c")
  message(FATAL_ERROR "tree-sitter-bash sources not found; run scripts/setup.sh")
endif()
add_library(kiv_ts_bash STATIC ${KIV_TS_BASH_DIR}/parser.c ${KIV_TS_BASH_DIR}/scanner.c)
target_include_directories(kiv_ts_bash PRIVATE ${KIV_TS_BASH_DIR})
target_compile_options(kiv_ts_bash PRIVATE -w)
target_link_libraries(kiv_ts_bash PUBLIC kiv_tree_sitter)
