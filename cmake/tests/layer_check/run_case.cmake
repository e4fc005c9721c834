# cmake -DCASE=<link> -DSOURCE=<dir> -DBINARY=<dir> -DGENERATOR=<g> -DEXPECT=<regex or empty> -P run_case.cmake
# Configures the layer-check project afresh; with EXPECT the configure must fail and print it,
# without it the configure must pass.
execute_process(
  COMMAND ${CMAKE_COMMAND} --fresh -S ${SOURCE} -B ${BINARY} -G ${GENERATOR} -DLINK=${CASE}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(all "${out}${err}")
if(EXPECT)
  if(rc EQUAL 0)
    message(FATAL_ERROR "case ${CASE}: the configure passed, expected it to fail with: ${EXPECT}\n${all}")
  endif()
  # The message wraps long lines; compare with the white space folded.
  string(REGEX REPLACE "[ \t\r\n]+" " " folded "${all}")
  if(NOT folded MATCHES "${EXPECT}")
    message(FATAL_ERROR "case ${CASE}: the configure failed without: ${EXPECT}\n${all}")
  endif()
elseif(NOT rc EQUAL 0)
  message(FATAL_ERROR "case ${CASE}: the configure failed, expected it to pass\n${all}")
endif()
