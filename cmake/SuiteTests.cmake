# Run at build time after a test program links: lists its suites and writes
# one CTest entry per suite. A process per case cost about as much CPU as the
# cases themselves (sanitizer start-up and the leak scan at exit), so each
# suite's cases share one process.
#
# COST_FILE (cmake/test-costs.txt) gives the long entries their seconds as
# COST, so that CTest starts them first even without timings of its own (a
# fresh clone). A suite listed there with more than SPLIT_SECONDS gets one
# entry per case instead, named suite.case, each with its share of the cost:
# its cases mostly wait on their hosts, and in one process they would end the
# run long after every other entry.
#
# GROUP_SUITES > 1 puts that many unlisted (short) suites, in listing order,
# into one entry named after them: a sanitized process's start and exit cost
# about a third of a CPU-second, more than most suites themselves.
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} could not list its tests (${result}):\n${listing}${errors}")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/TestCosts.cmake)
lockwren_read_test_costs("${COST_FILE}")

set(content "")
function(lockwren_entry name filter cost)
  set(extra "")
  if(cost GREATER 0)
    set(extra " COST ${cost}")
  endif()
  string(APPEND content
    "add_test([=[${name}]=] [=[${TEST_EXECUTABLE}]=] [=[--gtest_filter=${filter}]=])\n"
    "set_tests_properties([=[${name}]=] PROPERTIES WORKING_DIRECTORY [=[${TEST_WORKING_DIR}]=] TIMEOUT ${TEST_TIMEOUT}${extra}\n"
    # A FUSE suite skipped on a machine without FUSE shows as skipped, never
    # as passed; its failure prints the same text after "Failure", not
    # after "Skipped", so it still fails.
    "  SKIP_REGULAR_EXPRESSION [=[Skipped\n[^\n]*FUSE-tests niet uitgevoerd]=])\n")
  set(content "${content}" PARENT_SCOPE)
endfunction()

# Suites in listing order, each with its cases.
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  # Suite lines start in column one and end their name with a dot; case lines
  # are indented (a parameterised case ends with a comment).
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
    string(MAKE_C_IDENTIFIER "${suite}" key)
    list(APPEND suites "${suite}")
    set(cases_${key} "")
  elseif(line MATCHES "^  ([A-Za-z0-9_/]+)")
    list(APPEND cases_${key} "${CMAKE_MATCH_1}")
  endif()
endforeach()

if(NOT GROUP_SUITES)
  set(GROUP_SUITES 1)
endif()
set(group_names "")
set(group_filter "")
set(group_size 0)
macro(lockwren_end_group)
  if(group_size GREATER 0)
    lockwren_entry("${group_names}" "${group_filter}" 0)
    set(group_names "")
    set(group_filter "")
    set(group_size 0)
  endif()
endmacro()

foreach(suite IN LISTS suites)
  string(MAKE_C_IDENTIFIER "${suite}" key)
  lockwren_test_cost("${suite}" cost)
  list(LENGTH cases_${key} count)
  if(cost GREATER SPLIT_SECONDS AND count GREATER 1)
    math(EXPR share "(${cost} + ${count} - 1) / ${count}")
    foreach(case IN LISTS cases_${key})
      lockwren_entry("${suite}.${case}" "${suite}.${case}" ${share})
    endforeach()
  elseif(cost GREATER 0 OR GROUP_SUITES LESS 2)
    lockwren_entry("${suite}" "${suite}.*" ${cost})
  else()
    if(group_size GREATER 0)
      string(APPEND group_names " ")
      string(APPEND group_filter ":")
    endif()
    string(APPEND group_names "${suite}")
    string(APPEND group_filter "${suite}.*")
    math(EXPR group_size "${group_size} + 1")
    if(NOT group_size LESS GROUP_SUITES)
      lockwren_end_group()
    endif()
  endif()
endforeach()
lockwren_end_group()
file(WRITE "${CTEST_FILE}" "${content}")
