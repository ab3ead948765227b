# The layering check: every folder in SOURCE_DIR is a library of KIV_LAYERS,
# every #include of "LIB/..." or <LIB/...> in SOURCE_DIR/<lib> names the
# library itself or one it declares, on a lower floor, and every library a
# library declares is included by one of its files.
#   cmake -DLAYERS=<build>/kiv_layers.cmake -DSOURCE_DIR=<src> -P CheckLayers.cmake
# LAYERS sets KIV_LAYERS (lowest floor first) and KIV_DECLARED_<lib> for each.
#
# Directives are read as the preprocessor reads them: lines joined at a
# backslash before the newline, blanks and /* */ comments around "#" and the
# keyword, "%:" for "#", and include_next and import beside include. A
# directive whose operand is neither "..." nor <...> (a macro) cannot be
# checked and is a fault.
cmake_minimum_required(VERSION 3.25)
if(NOT LAYERS OR NOT SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DLAYERS=... -DSOURCE_DIR=... -P CheckLayers.cmake")
endif()
include(${LAYERS})
get_filename_component(SOURCE_DIR ${SOURCE_DIR} ABSOLUTE)

string(ASCII 1 semicolon_mark)
string(ASCII 2 open_mark)
string(ASCII 3 close_mark)
string(ASCII 11 vt)
string(ASCII 12 ff)
set(blank "[ \t${vt}${ff}]")
set(comment "/\\*[^*]*\\*+([^/*][^*]*\\*+)*/")
set(gap "(${blank}|${comment})*")
set(head "\n${gap}(#|%:)${gap}(include_next|include|import)")

set(faults 0)

file(GLOB entries LIST_DIRECTORIES true RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
list(SORT entries)
foreach(entry ${entries})
  if(IS_DIRECTORY ${SOURCE_DIR}/${entry} AND NOT entry IN_LIST KIV_LAYERS)
    message("${entry}/: a folder that KIV_LAYERS does not name; give it a floor")
    math(EXPR faults "${faults} + 1")
  endif()
endforeach()

foreach(lib ${KIV_LAYERS})
  list(FIND KIV_LAYERS ${lib} floor)
  foreach(dep ${KIV_DECLARED_${lib}})
    list(FIND KIV_LAYERS ${dep} dep_floor)
    if(NOT dep_floor LESS floor)
      message("${lib} declares ${dep}, which lies on a floor not below it")
      math(EXPR faults "${faults} + 1")
    endif()
  endforeach()

  set(included)
  file(GLOB_RECURSE files ${SOURCE_DIR}/${lib}/*.h ${SOURCE_DIR}/${lib}/*.hpp
       ${SOURCE_DIR}/${lib}/*.cpp ${SOURCE_DIR}/${lib}/*.cc ${SOURCE_DIR}/${lib}/*.c)
  list(SORT files)
  foreach(file ${files})
    file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
    file(READ ${file} text)
    # Characters that would split or group a CMake list are masked first.
    string(REPLACE ";" "${semicolon_mark}" text "${text}")
    string(REPLACE "[" "${open_mark}" text "${text}")
    string(REPLACE "]" "${close_mark}" text "${text}")
    string(REGEX REPLACE "\\\\[ \t]*\r?\n" "" text "${text}")
    string(REGEX MATCHALL "${head}([^A-Za-z0-9_\n][^\n]*)?" directives "\n${text}")
    foreach(directive ${directives})
      string(REGEX REPLACE "^${head}${gap}" "" operand "${directive}")
      if(operand MATCHES "^\"([^\"\n]*)\"")
        set(target "${CMAKE_MATCH_1}")
        set(named "\"${target}\"")
      elseif(operand MATCHES "^<([^>\n]*)>")
        set(target "${CMAKE_MATCH_1}")
        set(named "<${target}>")
      else()
        string(STRIP "${directive}" directive)
        message("${shown}: \"${directive}\" names no header the check can read; write \"LIB/...\"")
        math(EXPR faults "${faults} + 1")
        continue()
      endif()
      if(target MATCHES "(^|/)\\.\\./")
        message("${shown}: includes ${named} by a relative path; name the library instead")
        math(EXPR faults "${faults} + 1")
        continue()
      endif()
      if(NOT target MATCHES "^([A-Za-z0-9_]+)/")
        continue()
      endif()
      set(used ${CMAKE_MATCH_1})
      list(FIND KIV_LAYERS ${used} used_floor)
      if(used_floor EQUAL -1 OR used STREQUAL lib)
        continue()
      endif()
      list(APPEND included ${used})
      if(NOT used_floor LESS floor)
        message("${shown}: ${lib} includes ${named} of ${used}, which lies on a floor not below it")
        math(EXPR faults "${faults} + 1")
      elseif(NOT used IN_LIST KIV_DECLARED_${lib})
        message("${shown}: ${lib} includes ${named} of ${used}, which it does not declare")
        math(EXPR faults "${faults} + 1")
      endif()
    endforeach()
  endforeach()

  # A declaration nothing uses hides where the library really stands.
  foreach(dep ${KIV_DECLARED_${lib}})
    if(NOT dep IN_LIST included)
      message("${lib} declares ${dep}, which none of its files includes; drop it")
      math(EXPR faults "${faults} + 1")
    endif()
  endforeach()
endforeach()

if(faults GREATER 0)
  message(FATAL_ERROR "${faults} fault(s) break the layering")
endif()
message("layering holds: ${KIV_LAYERS}")
