# Registers a GoogleTest binary with CTest as one test per test suite: one
# process runs all the cases of a suite, so a sanitizer build pays its start-up
# once per suite instead of once per case, and suites still run side by side.
#
#   vyra_add_test_suites(TARGET target [PREFIX text] [LOCKED_SUITES regex lock])
#
# The suites are listed from the built binary after each build. Suites whose
# name matches LOCKED_SUITES hold the CTest resource lock `lock` while they run.
set(VYRA_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/TestSuitesDiscover.cmake)

function(vyra_add_test_suites)
  cmake_parse_arguments(ARG "" "TARGET;PREFIX" "LOCKED_SUITES" ${ARGN})
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}_suites.cmake)
  add_custom_command(TARGET ${ARG_TARGET} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
            -D "TEST_EXECUTABLE=$<TARGET_FILE:${ARG_TARGET}>"
            -D "CTEST_FILE=${ctest_file}"
            -D "PREFIX=${ARG_PREFIX}"
            -D "LOCKED_SUITES=${ARG_LOCKED_SUITES}"
            -P ${VYRA_TEST_SUITES_SCRIPT}
    VERBATIM)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${ctest_file})
endfunction()
