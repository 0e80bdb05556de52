# Run by CTest before it starts (through a test include file): lists the named suites that the
# test executable holds and adds one CTest entry per suite, which runs all its cases in one
# process. Inputs: TEST_EXECUTABLE, TEST_WORKING_DIR, TEST_PROPERTIES, SUITES (a gtest filter of
# "Suite.*" patterns joined by ':'), CTEST_FILE, TEST_LAUNCHER (what runs each entry).
execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests "--gtest_filter=${SUITES}"
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${listing}")
endif()

set(script "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # Suite lines start in the first column and end with '.', before any "# TypeParam" note.
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.( *#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    set(name "${suite}.*")
    string(APPEND script
      "add_test([==[${name}]==] [==[${TEST_LAUNCHER}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]")
    foreach(property IN LISTS TEST_PROPERTIES)
      string(APPEND script " [==[${property}]==]")
    endforeach()
    string(APPEND script ")\n")
  endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
