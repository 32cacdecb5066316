# Fails when a test name carries printed parameter bytes, an address or a
# comment: such names change between builds and cannot be selected again.
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} -N
                WORKING_DIRECTORY ${BUILD_DIR}
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ctest -N failed in ${BUILD_DIR}")
endif()
string(REGEX MATCHALL "Test +#[0-9]+: [^\n]*" lines "${listing}")
list(LENGTH lines count)
if(count LESS 100)
  message(FATAL_ERROR "only ${count} tests listed: discovery did not run")
endif()
set(bad "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^Test +#[0-9]+: " "" name "${line}")
  # ctest marks a disabled entry after its name; the name itself is what must be stable.
  string(REGEX REPLACE " \\(Disabled\\)$" "" name "${name}")
  string(LENGTH "${name}" len)
  if(name MATCHES "byte object|GetParam\\(\\)|#| " OR len GREATER 200)
    string(APPEND bad "  ${name}\n")
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "unstable test names:\n${bad}")
endif()
message(STATUS "${count} test names are stable")
