cmake_minimum_required(VERSION 3.25)
# Runs the layering check on a small tree with one fault of each kind and
# wants each one named, and nothing else.
execute_process(
  COMMAND ${CMAKE_COMMAND} -DLAYERS=${FIXTURE}/layers.cmake -DSOURCE_DIR=${FIXTURE}/src -P ${CHECK}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(status EQUAL 0)
  message(FATAL_ERROR "the check passed a tree that breaks the layering:\n${out}")
endif()
foreach(expected
    "low/l.cpp: low includes \"mid/m.h\" of mid, which lies on a floor not below it"
    "high/h.cpp: high includes \"low/l.h\" of low, which it does not declare"
    "high/h.cpp: includes \"../mid/m.h\" by a relative path"
    "3 include\\(s\\) break the layering")
  if(NOT out MATCHES "${expected}")
    message(FATAL_ERROR "missing \"${expected}\" in:\n${out}")
  endif()
endforeach()
string(REGEX MATCHALL "includes \"" named "${out}")
list(LENGTH named count)
if(NOT count EQUAL 3)
  message(FATAL_ERROR "expected three faults named, got ${count}:\n${out}")
endif()
