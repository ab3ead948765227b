cmake_minimum_required(VERSION 3.25)
# Runs the layering check on a small tree with faults of each kind, and every
# form of #include the preprocessor takes, and wants each fault named, and
# nothing else.
execute_process(
  COMMAND ${CMAKE_COMMAND} -DLAYERS=${FIXTURE}/layers.cmake -DSOURCE_DIR=${FIXTURE}/src -P ${CHECK}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(status EQUAL 0)
  message(FATAL_ERROR "the check passed a tree that breaks the layering:\n${out}")
endif()
set(expected
    "stray/: a folder that KIV_LAYERS does not name"
    "low/l.cpp: low includes \"mid/m.h\" of mid, which lies on a floor not below it"
    "high/h.cpp: high includes \"low/l.h\" of low, which it does not declare"
    "high/h.cpp: includes \"../mid/m.h\" by a relative path"
    "low/forms.cpp: \"#include MID_HEADER\" names no header the check can read"
    "top declares low, which none of its files includes")
foreach(named "<mid/angle.h>" "\"mid/comment.h\"" "\"mid/next.h\"" "\"mid/digraph.h\""
              "\"mid/spliced.h\"" "<mid/tab.h>" "\"mid/import.h\"")
  list(APPEND expected "low/forms.cpp: low includes ${named} of mid, which lies on a floor not below it")
endforeach()
foreach(line ${expected})
  string(REGEX REPLACE "([][()*+?.^$\\\\])" "\\\\\\1" pattern "${line}")
  if(NOT out MATCHES "${pattern}")
    message(FATAL_ERROR "missing \"${line}\" in:\n${out}")
  endif()
endforeach()
list(LENGTH expected count)
if(NOT out MATCHES "[ \n]${count} fault\\(s\\) break the layering")
  message(FATAL_ERROR "expected ${count} faults named, and nothing else:\n${out}")
endif()
