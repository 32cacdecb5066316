# Writes the ctest entries of one test program. A program start under the
# sanitizers (loading, registering every global, static initialisers, the
# leak scan at exit) costs 0.3 to 1.7 s of CPU, more than most suites' own
# cases, so one process runs several suites: BATCH consecutive suites per
# entry, named LABEL_NN, its suites listed beside it in OUT. BATCH=1 gives
# one entry per suite, named after it. Suites named in FRESH keep one process
# per case: they rely on process-wide state that only a new process resets.
#
#   cmake -DTEST_EXE=... -DLABEL=... -DOUT=... -DFRESH="A;B" -DBATCH=N -P discover-suites.cmake
#
# One suite of a batch alone: TEST_EXE --gtest_filter='Suite.*'.
cmake_minimum_required(VERSION 3.20)
if(NOT BATCH OR BATCH LESS 1)
  set(BATCH 1)
endif()
execute_process(COMMAND ${TEST_EXE} --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc
                TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TEST_EXE} --gtest_list_tests failed (${rc}):\n${errors}")
endif()

set(body "")
set(suites "")
set(suite "")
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
    elseif(NOT suite IN_LIST suites)
      list(APPEND suites "${suite}")
    endif()
  elseif(line MATCHES "^([^ ]+)\\.$")
    set(suite "${CMAKE_MATCH_1}")
  endif()
endforeach()

# A batch may take twice a lone suite's time limit: the slowest suites take
# under a minute each, so the limit only ends a process that hangs.
list(LENGTH suites count)
set(index 0)
set(batch_no 0)
while(index LESS count)
  math(EXPR end "${index} + ${BATCH}")
  if(end GREATER count)
    set(end ${count})
  endif()
  set(filter "")
  set(members "")
  while(index LESS end)
    list(GET suites ${index} s)
    string(APPEND filter ":${s}.*")
    string(APPEND members "#   ${s}\n")
    math(EXPR index "${index} + 1")
  endwhile()
  string(SUBSTRING "${filter}" 1 -1 filter)
  if(BATCH EQUAL 1)
    string(REGEX REPLACE "\\.\\*$" "" name "${filter}")
    set(timeout 900)
  else()
    math(EXPR batch_no "${batch_no} + 1")
    if(batch_no LESS 10)
      set(name "${LABEL}_0${batch_no}")
    else()
      set(name "${LABEL}_${batch_no}")
    endif()
    string(APPEND body "# ${name}:\n${members}")
    set(timeout 1800)
  endif()
  string(APPEND body
    "add_test([=[${name}]=] [=[${TEST_EXE}]=] [=[--gtest_filter=${filter}]=])\n"
    "set_tests_properties([=[${name}]=] PROPERTIES LABELS ${LABEL} TIMEOUT ${timeout})\n")
endwhile()
file(WRITE "${OUT}" "${body}")
