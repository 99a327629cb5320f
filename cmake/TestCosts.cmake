# Reads cmake/test-costs.txt ("entry seconds" a line, # comments) into
# variables that lockwren_test_cost looks up.
function(lockwren_read_test_costs file)
  file(STRINGS "${file}" lines REGEX "^[^#]")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+) +([0-9]+)$")
      string(MAKE_C_IDENTIFIER "${CMAKE_MATCH_1}" key)
      set(lockwren_cost_${key} ${CMAKE_MATCH_2} PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

# The entry's seconds in the table, 0 when it is not there.
function(lockwren_test_cost entry out)
  string(MAKE_C_IDENTIFIER "${entry}" key)
  if(DEFINED lockwren_cost_${key})
    set(${out} ${lockwren_cost_${key}} PARENT_SCOPE)
  else()
    set(${out} 0 PARENT_SCOPE)
  endif()
endfunction()

# Gives the entries of the calling directory that the table lists their COST.
function(lockwren_apply_test_costs)
  lockwren_read_test_costs(${PROJECT_SOURCE_DIR}/cmake/test-costs.txt)
  get_directory_property(tests TESTS)
  foreach(test IN LISTS tests)
    lockwren_test_cost("${test}" cost)
    if(cost GREATER 0)
      set_tests_properties(${test} PROPERTIES COST ${cost})
    endif()
  endforeach()
endfunction()
