# CTest fixtures for suites that need a display or a sound server.
#
#   xvfb   a private Xvfb on a free display number      (scripts/fixture-xvfb.sh)
#   pulse  a private PulseAudio with the null sink       (scripts/fixture-pulse.sh)
#          "vistrel_null" (its monitor the default source), on a socket in the build dir
#
# A suite uses them with
#   vistrel_test(<suite> ... DEPS vistrel-fixture-env ... FIXTURES xvfb pulse)
# CTest then runs the fixture's start test before the first suite that needs it and its
# stop test after the last one, also under `ctest -R <suite>` and `ctest -j`.
#
# How the suite learns DISPLAY / PULSE_SERVER: the display number is only known once Xvfb has
# picked a free one, long after CMake wrote the tests' ENVIRONMENT, so it cannot go there.
# Instead each start test writes a fixed per-build file, ${VISTREL_FIXTURE_DIR}/<name>.env, of
# KEY=VALUE lines (xvfb: DISPLAY; pulse: PULSE_SERVER, PULSE_CLIENTCONFIG, PULSE_COOKIE), and
# removes it when it stops. The object library vistrel-fixture-env, linked into the suite,
# loads every such file into the process environment before main() (overriding what the
# caller had, so a test never reaches the developer's own desktop or sound server); code
# under test and the child processes it starts just read the usual variables. A test driven
# by a shell script can do `set -a; . ${VISTREL_FIXTURE_DIR}/xvfb.env; set +a` instead.

set(VISTREL_FIXTURE_DIR ${CMAKE_BINARY_DIR}/test-fixtures)

add_library(vistrel-fixture-env OBJECT ${CMAKE_CURRENT_LIST_DIR}/fixture_env.cpp)
target_compile_definitions(vistrel-fixture-env PRIVATE VISTREL_FIXTURE_DIR="${VISTREL_FIXTURE_DIR}")
target_compile_options(vistrel-fixture-env PRIVATE ${VISTREL_WARNINGS})
set_target_properties(vistrel-fixture-env PROPERTIES EXCLUDE_FROM_ALL ON)

function(vistrel_fixture name script)
  add_test(NAME fixture.${name}.start COMMAND bash ${script} start ${VISTREL_FIXTURE_DIR})
  add_test(NAME fixture.${name}.stop COMMAND bash ${script} stop ${VISTREL_FIXTURE_DIR})
  set_tests_properties(fixture.${name}.start PROPERTIES FIXTURES_SETUP ${name} TIMEOUT 30 LABELS fixture)
  set_tests_properties(fixture.${name}.stop PROPERTIES FIXTURES_CLEANUP ${name} TIMEOUT 30 LABELS fixture)
endfunction()

if(VISTREL_BUILD_TESTS)
  vistrel_fixture(xvfb ${CMAKE_SOURCE_DIR}/scripts/fixture-xvfb.sh)
  vistrel_fixture(pulse ${CMAKE_SOURCE_DIR}/scripts/fixture-pulse.sh)
endif()
