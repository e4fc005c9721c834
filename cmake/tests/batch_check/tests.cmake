# The source batches' check as a CTest test (label build): configures, builds and runs the small
# project in this folder afresh.
add_test(NAME batch_check
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${CMAKE_CURRENT_LIST_DIR} -DBINARY=${CMAKE_BINARY_DIR}/batch_check
          -DGENERATOR=${CMAKE_GENERATOR} -P ${CMAKE_CURRENT_LIST_DIR}/run.cmake)
set_tests_properties(batch_check PROPERTIES LABELS build TIMEOUT 120)
