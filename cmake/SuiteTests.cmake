# Run at build time after a test program links: lists its suites and writes
# one CTest entry per suite. A process per case cost about as much CPU as the
# cases themselves (sanitizer start-up and the leak scan at exit), so each
# suite's cases share one process.
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} could not list its tests (${result}):\n${listing}${errors}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(content "")
foreach(line IN LISTS lines)
  # Suite lines start in column one and end their name with a dot; case lines
  # are indented.
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND content
      "add_test([=[${suite}]=] [=[${TEST_EXECUTABLE}]=] [=[--gtest_filter=${suite}.*]=])\n"
      "set_tests_properties([=[${suite}]=] PROPERTIES WORKING_DIRECTORY [=[${TEST_WORKING_DIR}]=] TIMEOUT ${TEST_TIMEOUT}\n"
      # A FUSE suite skipped on a machine without FUSE shows as skipped, never
      # as passed; its failure prints the same text after "Failure", not
      # after "Skipped", so it still fails.
      "  SKIP_REGULAR_EXPRESSION [=[Skipped\n[^\n]*FUSE-tests niet uitgevoerd]=])\n")
  endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${content}")
