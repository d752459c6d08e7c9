# SPDX-License-Identifier: MIT
# Run by ctest, through the file that tests/CMakeLists.txt writes into the
# build directory, which sets python, directory, environment and properties:
# adds one test for each end-to-end case class that tests/e2e/cases.py finds.
# When they cannot be listed, the one test e2e.cases shows why.
execute_process(COMMAND ${python} -B cases.py WORKING_DIRECTORY ${directory}
  OUTPUT_VARIABLE cases RESULT_VARIABLE status ERROR_QUIET)
if(NOT status EQUAL 0)
  add_test(e2e.cases ${python} -B cases.py)
  set_tests_properties(e2e.cases PROPERTIES WORKING_DIRECTORY ${directory} LABELS e2e)
  return()
endif()
string(REPLACE "\n" ";" cases "${cases}")
foreach(case IN LISTS cases)
  if(case STREQUAL "")
    continue()
  endif()
  separate_arguments(case UNIX_COMMAND "${case}")
  list(GET case 0 name)
  list(GET case 1 runs)
  add_test(${name} ${python} -m unittest -v ${runs})
  set_tests_properties(${name} PROPERTIES WORKING_DIRECTORY ${directory}
    ENVIRONMENT "${environment}" ${properties})
endforeach()
