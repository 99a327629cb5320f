# lockwren_component(<name> DEPS <targets...> [TEST_DEPS <targets...>] [EXCLUDE <subdirs of src...>]
#                    [PCH <headers...>] [TEST_PCH <headers...>] [UNITY_TESTS] [SUITES_ALONE]
#                    [UNITY_GROUPS <"stem stem ..."...>] [UNITY_FOLDERS <files per unit>])
# One library per component: include/ is its public face, src/*.cpp its body,
# tests/*.cpp one GoogleTest binary whose suites CTest runs a few short ones to
# a process (SUITES_ALONE: one each, where a suite may skip as a whole).
# PCH names heavy headers most of the library's sources include; they are
# compiled once per target. The test binary always precompiles GoogleTest,
# and TEST_PCH beside it. UNITY_TESTS compiles the test sources a few files to
# a unit (unless LOCKWREN_UNITY_TESTS is off), so the templates they share
# (GoogleTest, JSON, Asio) are instantiated and instrumented once per unit, not
# once per file. It needs names at file scope (constants, helpers, fixtures)
# that differ between the component's test files, anonymous namespace or not.
# UNITY_GROUPS compiles the library's own sources in named groups, one unit
# per group (unless LOCKWREN_UNITY_LIBS is off): each value lists the files of
# one group as paths below src/ without ".cpp". Library files keep helpers in
# anonymous namespaces under common names, so files that define the same name
# at file scope go in different groups; a file in no group compiles on its
# own, and a listed file that no longer exists is skipped.
# UNITY_FOLDERS groups the sources by their folder below src/ instead: each
# folder is cut into units of about the given number of files, so a unit
# never mixes layers and a new file joins its folder's units by itself.
function(lockwren_component name)
  cmake_parse_arguments(ARG "UNITY_TESTS;SUITES_ALONE" "UNITY_FOLDERS" "DEPS;TEST_DEPS;EXCLUDE;PCH;TEST_PCH;UNITY_GROUPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  foreach(sub ${ARG_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/src/${sub}/")
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_library(lockwren_${name} STATIC ${sources})
  add_library(lockwren::${name} ALIAS lockwren_${name})
  target_include_directories(lockwren_${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(lockwren_${name} PUBLIC ${ARG_DEPS})
  if(ARG_PCH)
    target_precompile_headers(lockwren_${name} PRIVATE ${ARG_PCH})
  endif()
  if(ARG_UNITY_GROUPS AND LOCKWREN_UNITY_LIBS)
    set_target_properties(lockwren_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    lockwren_unity_warnings(lockwren_${name})
    set(group_index 0)
    foreach(group ${ARG_UNITY_GROUPS})
      separate_arguments(stems UNIX_COMMAND "${group}")
      foreach(stem ${stems})
        set(file ${CMAKE_CURRENT_SOURCE_DIR}/src/${stem}.cpp)
        if(file IN_LIST sources)
          set_source_files_properties(${file}
            PROPERTIES UNITY_GROUP ${name}_${group_index})
        endif()
      endforeach()
      math(EXPR group_index "${group_index} + 1")
    endforeach()
  endif()

  if(ARG_UNITY_FOLDERS AND LOCKWREN_UNITY_LIBS)
    set_target_properties(lockwren_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    lockwren_unity_warnings(lockwren_${name})
    lockwren_folder_units(${name} ${ARG_UNITY_FOLDERS} ${sources})
  endif()

  if(LOCKWREN_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(tests)
      add_executable(lockwren_${name}_tests ${tests})
      target_include_directories(lockwren_${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_link_libraries(lockwren_${name}_tests PRIVATE lockwren::${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_definitions(lockwren_${name}_tests PRIVATE
        LOCKWREN_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
      target_precompile_headers(lockwren_${name}_tests PRIVATE <gtest/gtest.h> ${ARG_TEST_PCH})
      lockwren_test_optimisation(lockwren_${name}_tests)
      if(ARG_UNITY_TESTS AND LOCKWREN_UNITY_TESTS)
        # As few units as LOCKWREN_UNITY_BATCH allows, of even size: no unit
        # of one or two files left over to compile GoogleTest alone.
        list(LENGTH tests count)
        math(EXPR units "(${count} + ${LOCKWREN_UNITY_BATCH} - 1) / ${LOCKWREN_UNITY_BATCH}")
        math(EXPR batch "(${count} + ${units} - 1) / ${units}")
        set_target_properties(lockwren_${name}_tests PROPERTIES
          UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
        # As in the libraries' units: a test file's lambda in a header's coroutine frame is no linkage fault.
        lockwren_unity_warnings(lockwren_${name}_tests)
      endif()
      lockwren_fixed_address_program(lockwren_${name}_tests)
      if(ARG_SUITES_ALONE)
        lockwren_suite_tests(lockwren_${name}_tests 1)
      else()
        lockwren_suite_tests(lockwren_${name}_tests 8)
      endif()
    endif()
  endif()
endfunction()

# Sets UNITY_GROUP on each source: the sources of one folder below src/,
# sorted, cut into as few units of at most `per_unit` files as fit, of even
# size.
function(lockwren_folder_units name per_unit)
  set(sources ${ARGN})
  list(SORT sources)
  set(folders)
  foreach(file ${sources})
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR}/src ${file})
    get_filename_component(folder ${rel} DIRECTORY)
    # Sources directly under src/ form a folder of their own.
    if(folder STREQUAL "")
      set(folder top)
    endif()
    string(MAKE_C_IDENTIFIER "${folder}" key)
    list(APPEND folder_files_${key} ${file})
    list(APPEND folders ${key})
  endforeach()
  list(REMOVE_DUPLICATES folders)
  foreach(key ${folders})
    list(LENGTH folder_files_${key} count)
    math(EXPR units "(${count} + ${per_unit} - 1) / ${per_unit}")
    set(index 0)
    foreach(file ${folder_files_${key}})
      math(EXPR unit "${index} * ${units} / ${count}")
      set_source_files_properties(${file} PROPERTIES UNITY_GROUP ${name}_${key}_${unit})
      math(EXPR index "${index} + 1")
    endforeach()
  endforeach()
endfunction()

# In a unit GCC takes the included source files for headers and warns about
# every template of a real header instantiated with a type of their anonymous
# namespaces; within one unit that is harmless.
function(lockwren_unity_warnings target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endfunction()

# Test sources are mostly GoogleTest, JSON and Asio templates that each unit
# instantiates anew; in a Debug build they compile with
# LOCKWREN_TEST_OPTIMIZE (the libraries keep CMAKE_CXX_FLAGS_DEBUG). Under
# the sanitizers the test sources also leave out the poisoning of each local
# outside its scope (a tenth of a test unit) and the undefined-behaviour
# checks on pointers (null, alignment, pointer overflow, dynamic type), whose
# sites in the templates every unit instantiates are most of its code (two
# fifths of a test unit); the libraries keep every check.
function(lockwren_test_optimisation target)
  if(LOCKWREN_TEST_OPTIMIZE)
    target_compile_options(${target} PRIVATE
      $<$<AND:$<CONFIG:Debug>,$<COMPILE_LANGUAGE:CXX>>:${LOCKWREN_TEST_OPTIMIZE}>)
  endif()
  if(LOCKWREN_SANITIZE)
    target_compile_options(${target} PRIVATE
      $<$<COMPILE_LANGUAGE:CXX>:-fno-sanitize-address-use-after-scope>
      $<$<COMPILE_LANGUAGE:CXX>:-fno-sanitize=null,alignment,pointer-overflow,vptr>)
  endif()
endfunction()

# CTest entries for the GoogleTest suites, listed from the program after each
# link (cmake/SuiteTests.cmake), `group` short suites to an entry. Until the
# program is built, CTest shows one failing entry for it.
function(lockwren_suite_tests target group)
  set(suites ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(include ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D TEST_EXECUTABLE=$<TARGET_FILE:${target}>
      -D TEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR} -D CTEST_FILE=${suites} -D TEST_TIMEOUT=900
      -D COST_FILE=${PROJECT_SOURCE_DIR}/cmake/test-costs.txt -D SPLIT_SECONDS=120
      -D GROUP_SUITES=${group}
      -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/SuiteTests.cmake
    BYPRODUCTS ${suites}
    VERBATIM)
  file(WRITE ${include}
    "if(EXISTS [=[${suites}]=])\n  include([=[${suites}]=])\nelse()\n"
    "  add_test([=[${target}_NOT_BUILT]=] [=[${target}_NOT_BUILT]=])\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
endfunction()
