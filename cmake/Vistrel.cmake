# Shared helpers for component folders.

set(VISTREL_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(VISTREL_WERROR)
  list(APPEND VISTREL_WARNINGS -Werror)
endif()

# vistrel_library(<target> [SOURCES ...] [INCLUDE_DIR <dir>] [DEPS ...] [PRIVATE_DEPS ...])
# A static library with public headers in include/ (or INCLUDE_DIR) and sources in src/ (globbed
# when no SOURCES given). The public headers form the target's header set, so that a configure
# with CMAKE_VERIFY_INTERFACE_HEADER_SETS=ON checks that each one compiles on its own.
function(vistrel_library target)
  cmake_parse_arguments(A "" "INCLUDE_DIR" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB_RECURSE A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  endif()
  if(NOT A_INCLUDE_DIR)
    set(A_INCLUDE_DIR include)
  endif()
  cmake_path(ABSOLUTE_PATH A_INCLUDE_DIR BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  add_library(${target} STATIC ${A_SOURCES})
  target_include_directories(${target} PUBLIC ${A_INCLUDE_DIR} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  file(GLOB_RECURSE _headers CONFIGURE_DEPENDS ${A_INCLUDE_DIR}/*.hpp ${A_INCLUDE_DIR}/*.h)
  if(_headers)
    target_sources(${target} PUBLIC FILE_SET HEADERS BASE_DIRS ${A_INCLUDE_DIR} FILES ${_headers})
  endif()
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${VISTREL_WARNINGS}>)
  target_link_libraries(${target} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# vistrel_test(<suite> SOURCES ... [DEPS ...] [LABELS ...] [FIXTURES ...] [ENV ...])
# One GoogleTest binary; every test is registered with CTest under "<suite>." so that
# `ctest -R <suite>` runs the suite alone.
function(vistrel_test suite)
  if(NOT VISTREL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS;FIXTURES;ENV" ${ARGN})
  add_executable(${suite} ${A_SOURCES})
  target_compile_options(${suite} PRIVATE ${VISTREL_WARNINGS})
  target_link_libraries(${suite} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${suite} TEST_PREFIX "${suite}." DISCOVERY_MODE PRE_TEST
                       DISCOVERY_TIMEOUT 60 TEST_LIST ${suite}_TESTS)
  # gtest_discover_tests' PROPERTIES flattens every list (CMake 3.25), so a property with two
  # values (two env vars, two fixtures) would come apart. A second CTest include file, read
  # after the discovery one has listed the tests in ${suite}_TESTS, sets them whole instead.
  set(env "VISTREL_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ${A_ENV})
  set(props "ENVIRONMENT [==[${env}]==]")
  if(A_LABELS)
    string(APPEND props " LABELS [==[${A_LABELS}]==]")
  endif()
  if(A_FIXTURES)
    string(APPEND props " FIXTURES_REQUIRED [==[${A_FIXTURES}]==]")
  endif()
  # Suites on the shared Xvfb create windows and move focus: one at a time.
  if("xvfb" IN_LIST A_FIXTURES)
    string(APPEND props " RESOURCE_LOCK x_display")
  endif()
  set(props_file ${CMAKE_CURRENT_BINARY_DIR}/${suite}_properties.cmake)
  file(GENERATE OUTPUT ${props_file}
       CONTENT "if(${suite}_TESTS)\n  set_tests_properties(\${${suite}_TESTS} PROPERTIES ${props})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props_file})
endfunction()

# vistrel_bench(<name> SOURCES ... [DEPS ...])
function(vistrel_bench name)
  if(NOT VISTREL_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${VISTREL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()

# vistrel_tests_glob(<prefix> DEPS ... [LABELS ...] [FIXTURES ...])
# Every tests/<name>_test.cpp of the calling folder becomes the suite <prefix>_<name>,
# so folders whose parts are built by different people need no shared list of tests.
function(vistrel_tests_glob prefix)
  cmake_parse_arguments(A "" "" "DEPS;LABELS;FIXTURES;ENV" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(t IN LISTS _tests)
    get_filename_component(n ${t} NAME_WE)
    string(REGEX REPLACE "_test$" "" n ${n})
    vistrel_test(${prefix}_${n} SOURCES ${t} DEPS ${A_DEPS} LABELS ${A_LABELS} FIXTURES ${A_FIXTURES} ENV ${A_ENV})
  endforeach()
endfunction()
