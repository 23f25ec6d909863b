# Run after a test binary is built (see TestSuites.cmake): lists its suites and
# writes the CTest file that runs each suite as one test.
execute_process(
  COMMAND ${TEST_EXECUTABLE} --gtest_list_tests
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE result
  ERROR_VARIABLE errors
  TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${result}):\n${errors}")
endif()

set(locked_pattern "")
list(LENGTH LOCKED_SUITES locked_count)
if(locked_count EQUAL 2)
  list(GET LOCKED_SUITES 0 locked_pattern)
  list(GET LOCKED_SUITES 1 lock_name)
endif()

string(REPLACE "\n" ";" lines "${listing}")
set(content "")
foreach(line IN LISTS lines)
  # Suite lines start in the first column and end with a full stop; typed and
  # value-parameterised suites carry a prefix and a slash.
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.$")
    set(suite ${CMAKE_MATCH_1})
    string(REPLACE "/" "." test_name "${PREFIX}${suite}")
    string(APPEND content
      "add_test([=[${test_name}]=] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n")
    # Before any timings are recorded, the slow suites start first: the
    # locked ones run one after another, then those running the program.
    if(locked_pattern AND suite MATCHES "${locked_pattern}")
      string(APPEND content
        "set_tests_properties([=[${test_name}]=] PROPERTIES RESOURCE_LOCK ${lock_name} COST 20)\n")
    elseif(PREFIX STREQUAL "e2e.")
      string(APPEND content "set_tests_properties([=[${test_name}]=] PROPERTIES COST 10)\n")
    endif()
  endif()
endforeach()
file(WRITE ${CTEST_FILE} "${content}")
