# Writes OUTPUT, a CTest file with one test per GoogleTest suite of
# TEST_EXECUTABLE: each runs the program with --gtest_filter=SUITE.*, so the
# suite's servers start once for all its tests (one process per test would
# start them again for every test). Run after each build of the program.
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${status}):\n${listing}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
# No suite may reach a cloud metadata service: every variable that names one
# points at a closed loopback port (tests that need one set their own).
set(no_metadata "AWS_EC2_METADATA_DISABLED=true;AWS_EC2_METADATA_SERVICE_ENDPOINT=http://127.0.0.1:9;GCE_METADATA_HOST=127.0.0.1:9;GCE_METADATA_IP=127.0.0.1:9;NO_GCE_CHECK=True;AZURE_POD_IDENTITY_AUTHORITY_HOST=http://127.0.0.1:9")
set(script "")
foreach(line IN LISTS lines)
  # Suites start in the first column ("Suite." or "Prefix/Suite.  # comment"),
  # their tests are indented.
  if(line MATCHES "^([^ #][^ ]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND script
      "add_test([==[${suite}]==] \"${TEST_EXECUTABLE}\" [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY \"${WORKING_DIRECTORY}\" TIMEOUT 600 ENVIRONMENT [==[${no_metadata}]==])\n")
  endif()
endforeach()
file(WRITE "${OUTPUT}" "${script}")
