# The layer check's cases as CTest tests (label layers): each configures the small project in
# this folder afresh.
set(_upward "A library links a library of a higher layer .* check-low \\(layer 0\\) links check-high \\(layer 1\\)")
set(_layer_check_cases
  "down|"
  "public|${_upward}"
  "private|${_upward}"
  "interface|${_upward}"
  "alias|${_upward}"
  "unlisted|check-stray has no layer")
foreach(entry IN LISTS _layer_check_cases)
  string(FIND "${entry}" "|" bar)
  string(SUBSTRING "${entry}" 0 ${bar} case)
  math(EXPR from "${bar} + 1")
  string(SUBSTRING "${entry}" ${from} -1 expect)
  add_test(NAME layer_check.${case}
    COMMAND ${CMAKE_COMMAND} -DCASE=${case} -DSOURCE=${CMAKE_CURRENT_LIST_DIR}
            -DBINARY=${CMAKE_BINARY_DIR}/layer_check/${case} -DGENERATOR=${CMAKE_GENERATOR} "-DEXPECT=${expect}"
            -P ${CMAKE_CURRENT_LIST_DIR}/run_case.cmake)
  set_tests_properties(layer_check.${case} PROPERTIES LABELS layers TIMEOUT 120)
endforeach()
