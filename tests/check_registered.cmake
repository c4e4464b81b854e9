# Run with cmake -P: -DPROGRAM=<test program> -DEXCLUDE=<every file's gtest patterns>.
# Fails when the program holds a test none of the patterns selects, which no ctest
# entry would then run (tests/CMakeLists.txt scans each file for its suites).
if(NOT CMAKE_SCRIPT_MODE_FILE)
  return()
endif()
execute_process(COMMAND ${PROGRAM} --gtest_list_tests "--gtest_filter=-${EXCLUDE}"
  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${code}):\n${out}\n${err}")
endif()
# gtest_main's banner aside, the listing is suite lines ("Suite.") and test lines.
string(REGEX REPLACE "Running main\\(\\) from [^\n]*\n?" "" out "${out}")
string(STRIP "${out}" out)
if(NOT out STREQUAL "")
  message(FATAL_ERROR "tests in ${PROGRAM} that no ctest entry runs (declare their "
    "suite with TEST/TEST_F/TEST_P/TYPED_TEST at the start of a line; a suite added "
    "to an existing file is seen after cmake runs again):\n${out}")
endif()
