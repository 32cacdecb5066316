# Writes the ctest entries of one test program: one entry per test suite,
# so that a program start (sanitizer set-up, loading, static initialisers)
# is paid once per suite instead of once per test case. Suites named in
# FRESH keep one process per case: they rely on process-wide state that only
# a new process resets.
#
#   cmake -DTEST_EXE=... -DLABEL=... -DOUT=... -DFRESH="A;B" -P discover-suites.cmake
cmake_minimum_required(VERSION 3.20)
execute_process(COMMAND ${TEST_EXE} --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc
                TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TEST_EXE} --gtest_list_tests failed (${rc}):\n${errors}")
endif()

set(body "")
set(suite "")
set(suite_seen FALSE)
# gtest's comments on typed and parameterised cases may hold any bytes,
# list separators among them: drop them before splitting into lines.
string(REGEX REPLACE " *#[^\n]*" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  if(line MATCHES "^  (.+)$")
    set(case "${CMAKE_MATCH_1}")
    if(suite MATCHES "^DISABLED_" OR case MATCHES "^DISABLED_")
      continue()
    endif()
    if(suite IN_LIST FRESH)
      string(APPEND body
        "add_test([=[${suite}.${case}]=] [=[${TEST_EXE}]=] [=[--gtest_filter=${suite}.${case}]=])\n"
        "set_tests_properties([=[${suite}.${case}]=] PROPERTIES LABELS ${LABEL})\n")
    elseif(NOT suite_seen)
      set(suite_seen TRUE)
      string(APPEND body
        "add_test([=[${suite}]=] [=[${TEST_EXE}]=] [=[--gtest_filter=${suite}.*]=])\n"
        "set_tests_properties([=[${suite}]=] PROPERTIES LABELS ${LABEL} TIMEOUT 900)\n")
    endif()
  elseif(line MATCHES "^([^ ]+)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    set(suite_seen FALSE)
  endif()
endforeach()
file(WRITE "${OUT}" "${body}")
