# Shared helpers for component folders.

set(VISTREL_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(VISTREL_WERROR)
  list(APPEND VISTREL_WARNINGS -Werror)
endif()
# Test suites' own files are optimised less: their code is not what is measured or shipped, and
# -O1 compiles them about a sixth faster than -O2. The libraries they test keep the build's level.
set(VISTREL_TEST_OPTIONS $<$<CONFIG:RelWithDebInfo,Release>:-O1>)

# Precompiled headers: one for the libraries and one for the test suites, each compiled once and
# reused by every target (their compile flags are the same). They hold the standard, fmt, Asio
# coroutine and nlohmann headers nearly every file reads; the suites' one adds GoogleTest.
# A target whose flags differ fails loudly (-Winvalid-pch under -Werror) rather than silently
# compiling without it.
set(VISTREL_PCH_HEADERS
  <algorithm> <chrono> <cstdint> <expected> <functional> <map> <memory> <mutex> <optional> <string>
  <string_view> <utility> <variant> <vector>
  <fmt/format.h> <boost/asio/awaitable.hpp> <nlohmann/json.hpp>)
if(VISTREL_PCH)
  # What the headers need; their users link it too, so that every definition matches.
  add_library(vistrel-pch-deps INTERFACE)
  target_link_libraries(vistrel-pch-deps INTERFACE fmt::fmt dep::boost nlohmann_json::nlohmann_json)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/vistrel_pch.cpp CONTENT "// The precompiled headers' own unit.\n")
  add_library(vistrel-pch-lib OBJECT ${CMAKE_BINARY_DIR}/vistrel_pch.cpp)
  target_link_libraries(vistrel-pch-lib PRIVATE vistrel-pch-deps)
  target_compile_options(vistrel-pch-lib PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${VISTREL_WARNINGS}>)
  target_precompile_headers(vistrel-pch-lib PRIVATE ${VISTREL_PCH_HEADERS})
  if(VISTREL_BUILD_TESTS)
    add_library(vistrel-pch-test OBJECT ${CMAKE_BINARY_DIR}/vistrel_pch.cpp)
    target_link_libraries(vistrel-pch-test PRIVATE vistrel-pch-deps GTest::gmock GTest::gtest_main)
    target_compile_options(vistrel-pch-test PRIVATE ${VISTREL_WARNINGS} ${VISTREL_TEST_OPTIONS})
    target_precompile_headers(vistrel-pch-test PRIVATE ${VISTREL_PCH_HEADERS} <gtest/gtest.h>)
  endif()
endif()

# GCC 12 drops `#pragma GCC diagnostic` from a precompiled header, so libstdc++'s own silencing of
# its -Warray-bounds false positive (a long std::string built with operator+ in <bits/char_traits.h>)
# is lost in files that read <string> through it. Those files compile without the precompiled
# header: a build error "forming offset ... is out of the bounds" in char_traits.h means a file
# belongs here.
# deps_smoke reads a dependency that defines _REENTRANT, which the precompiled header was made without.
set(VISTREL_PCH_SKIP_SOURCES
  vistrel-core/tests/smoke/deps_smoke_test.cpp
  vistrel-a11y/recorder/tests/filters_test.cpp
  vistrel-a11y/recorder/tests/recorder_scripted_test.cpp
  vistrel-a11y/recorder/tests/typing_stretch_test.cpp
  vistrel-a11y/recorder/tests/x11_test.cpp
  vistrel-a11y/tests/walk_test.cpp
  vistrel-core/tests/json_reader_test.cpp
  vistrel-core/tests/pii/pii_removal_test.cpp
  vistrel-core/tests/regex_test.cpp
  vistrel-db/tests/manager_test.cpp
  vistrel-db/tests/ocr_input_test.cpp
  vistrel-db/tests/write_queue_test.cpp
  vistrel-engine/cli/tests/help_test.cpp
  vistrel-engine/middleware/tests/auth_table_test.cpp
  vistrel-engine/record/tests/banner_test.cpp
  vistrel-engine/routes/tests/activity_context_test.cpp
  vistrel-engine/routes/tests/health_snapshot_test.cpp
  vistrel-engine/routes/tests/stack/activity_summary_route_test.cpp
  vistrel-engine/routes/tests/stack/hd_test.cpp
  vistrel-engine/server/tests/route_table_test.cpp
  vistrel-engine/server/tests/server_test.cpp
  vistrel-settings/tests/record_test.cpp
  vistrel-engine/tests/entry_test.cpp
  vistrel-engine/tests/logging_files_test.cpp
  vistrel-secrets/tests/recording_settings_store_test.cpp
  vistrel-connect/tests/ics_settings_test.cpp)

# Marks the listed sources that are in VISTREL_PCH_SKIP_SOURCES (call in the target's folder).
function(vistrel_pch_skip)
  foreach(src IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE abs)
    cmake_path(RELATIVE_PATH abs BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE rel)
    if(rel IN_LIST VISTREL_PCH_SKIP_SOURCES)
      set_source_files_properties(${src} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

# The layers, bottom to top. A library may link libraries of its own layer or of a lower one,
# never of a higher one: vistrel_check_layers(), called once every target exists, fails the
# configure on such a link. docs/architecture.md walks through them. A new library goes into
# the list of its layer (vistrel_library refuses one that is in none).
set(VISTREL_LAYER_COUNT 8)
# 0 base: no vistrel library below them (the runtime, file operations, the Qwen3-ASR engine).
set(VISTREL_LAYER_0 vistrel-runtime vistrel-files vistrel-files-testing vistrel-qwen-asr)
# 1 core: shared value types, JSON, text, processes, the ffmpeg gate and video files, events, the vault.
set(VISTREL_LAYER_1 vistrel-core vistrel-core-pipes vistrel-core-agents vistrel-core-ffmpeg vistrel-core-video vistrel-events vistrel-vault
    vistrel-core-download vistrel-core-onnx vistrel-core-safetensors vistrel-dravel
    vistrel-connect-ics vistrel-redact vistrel-redact-tokenizer vistrel-redact-onnx vistrel-pellusk vistrel-redact-pellusk
    vistrel-redact-models vistrel-redact-image-codec vistrel-redact-rfdetr
    vistrel-core-memory-export
    vistrel-ambrisk)
# 2 storage, devices and settings.
set(VISTREL_LAYER_2 vistrel-db vistrel-db-fault vistrel-redact-worker vistrel-redact-startup vistrel-audio vistrel-sck-capture vistrel-screen vistrel-settings
    vistrel-focus-watcher-core vistrel-focus-watcher-scripted vistrel-focus-watcher-x11 morlith
    vistrel-redact-image)
# 3 services over them: secrets, accessibility, UI events, capture, the cloud sync client.
set(VISTREL_LAYER_3 vistrel-secrets vistrel-secret-store vistrel-a11y vistrel-a11y-recorder vistrel-capture
    vistrel-sync vistrel-core-connections vistrel-core-permissions)
# 4 the engine's parts: HTTP server, command line, local time, frame images, capture loops, vision.
set(VISTREL_LAYER_4 vistrel-engine-server vistrel-engine-cli vistrel-engine-timezone vistrel-engine-video-utils
    vistrel-engine-capture vistrel-engine-vision vistrel-engine-routes-frames vistrel-engine-apidocs
    vistrel-engine-analytics vistrel-engine-resource-monitor
    vistrel-engine-pipe-store vistrel-connect vistrel-connect-oauth vistrel-connect-connections
    vistrel-engine-snapshot-compaction vistrel-engine-power vistrel-engine-power-manager
    vistrel-engine-monitors vistrel-engine-monitors-platform
    vistrel-engine-retention vistrel-engine-archive vistrel-engine-sync-provider
    vistrel-engine-video-cache vistrel-engine-meeting-export vistrel-engine-calendar-speaker-id)
# 5 the API's wire forms, the MCP servers over them, and the meeting operations that publish the status.
set(VISTREL_LAYER_5 vistrel-engine-api vistrel-engine-search-output vistrel-connect-mcp vistrel-engine-meetings)
# 6 request handling: the middleware and the routes.
set(VISTREL_LAYER_6 vistrel-engine-middleware vistrel-engine-routes vistrel-engine-sync-api
    vistrel-engine-mcp-servers-api vistrel-engine-routes-meetings)
# 7 the program: entry, logging and the record command.
set(VISTREL_LAYER_7 vistrel-engine-lib vistrel-engine-record)

# vistrel_layer_of(<target> <out-var>): the target's layer number from the lists above, or -1.
function(vistrel_layer_of target out)
  math(EXPR last "${VISTREL_LAYER_COUNT} - 1")
  foreach(n RANGE ${last})
    if(target IN_LIST VISTREL_LAYER_${n})
      set(${out} ${n} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} -1 PARENT_SCOPE)
endfunction()

# Fails the configure, naming both sides, on every link from a layered library to a library of a
# higher layer, over what it links privately and what it passes on (LINK_LIBRARIES and
# INTERFACE_LINK_LIBRARIES). Targets without a layer (outside libraries, test support) are skipped.
function(vistrel_check_layers)
  get_property(targets GLOBAL PROPERTY VISTREL_LAYERED_TARGETS)
  set(errors "")
  foreach(t IN LISTS targets)
    get_target_property(layer ${t} VISTREL_LAYER)
    get_target_property(links ${t} LINK_LIBRARIES)
    get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
    set(deps "")
    foreach(item IN LISTS links iface)
      # A private link of a static library appears in its interface as $<LINK_ONLY:dep>.
      if(item MATCHES "^\\$<LINK_ONLY:(.+)>$")
        set(item ${CMAKE_MATCH_1})
      endif()
      if(NOT item OR item MATCHES "NOTFOUND$" OR item MATCHES "^::@" OR NOT TARGET ${item})
        continue()
      endif()
      get_target_property(aliased ${item} ALIASED_TARGET)
      if(aliased)
        set(item ${aliased})
      endif()
      list(APPEND deps ${item})
    endforeach()
    list(REMOVE_DUPLICATES deps)
    foreach(dep IN LISTS deps)
      get_target_property(dep_layer ${dep} VISTREL_LAYER)
      if(dep_layer MATCHES "^[0-9]+$" AND dep_layer GREATER layer)
        string(APPEND errors "\n  ${t} (layer ${layer}) links ${dep} (layer ${dep_layer})")
      endif()
    endforeach()
  endforeach()
  if(errors)
    message(FATAL_ERROR "A library links a library of a higher layer (cmake/Vistrel.cmake):${errors}")
  endif()
endfunction()

# vistrel_library(<target> [SOURCES ...] [INCLUDE_DIR <dir>] [DEPS ...] [PRIVATE_DEPS ...])
# A static library of the layer whose list names it with public headers in include/ (or INCLUDE_DIR) and sources in src/ (globbed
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
  vistrel_layer_of(${target} layer)
  if(layer LESS 0)
    message(FATAL_ERROR "${target} has no layer: add it to the VISTREL_LAYER_<n> list of its layer in cmake/Vistrel.cmake")
  endif()
  add_library(${target} STATIC ${A_SOURCES})
  set_target_properties(${target} PROPERTIES VISTREL_LAYER ${layer})
  set_property(GLOBAL APPEND PROPERTY VISTREL_LAYERED_TARGETS ${target})
  target_include_directories(${target} PUBLIC ${A_INCLUDE_DIR} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  file(GLOB_RECURSE _headers CONFIGURE_DEPENDS ${A_INCLUDE_DIR}/*.hpp ${A_INCLUDE_DIR}/*.h)
  if(_headers)
    target_sources(${target} PUBLIC FILE_SET HEADERS BASE_DIRS ${A_INCLUDE_DIR} FILES ${_headers})
  endif()
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${VISTREL_WARNINGS}>)
  target_link_libraries(${target} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  if(VISTREL_PCH)
    target_link_libraries(${target} PRIVATE vistrel-pch-deps)
    target_precompile_headers(${target} REUSE_FROM vistrel-pch-lib)
    vistrel_pch_skip(${A_SOURCES})
  endif()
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
  target_compile_options(${suite} PRIVATE ${VISTREL_WARNINGS} ${VISTREL_TEST_OPTIONS})
  target_link_libraries(${suite} PRIVATE ${A_DEPS} vistrel-testing GTest::gmock GTest::gtest_main)
  if(VISTREL_PCH)
    target_link_libraries(${suite} PRIVATE vistrel-pch-deps)
    target_precompile_headers(${suite} REUSE_FROM vistrel-pch-test)
    vistrel_pch_skip(${A_SOURCES})
  endif()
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
  # Suites on the shared PulseAudio may change its default source: one at a time.
  if("pulse" IN_LIST A_FIXTURES)
    string(APPEND props " RESOURCE_LOCK pulse_server")
  endif()
  set(props_file ${CMAKE_CURRENT_BINARY_DIR}/${suite}_properties.cmake)
  file(GENERATE OUTPUT ${props_file}
       CONTENT "if(${suite}_TESTS)\n  set_tests_properties(\${${suite}_TESTS} PROPERTIES ${props})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props_file})
endfunction()

# vistrel_test_library(<target> [SOURCES ...] [INCLUDE_DIR <dir>] [DEPS ...])
# Support code that only test suites link (built only with the tests): public headers in include/
# (or INCLUDE_DIR), sources in the src/ beside it (globbed when no SOURCES given); a library
# without sources is header-only.
function(vistrel_test_library target)
  if(NOT VISTREL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "INCLUDE_DIR" "SOURCES;DEPS" ${ARGN})
  if(NOT A_INCLUDE_DIR)
    set(A_INCLUDE_DIR include)
  endif()
  cmake_path(ABSOLUTE_PATH A_INCLUDE_DIR BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT A_SOURCES)
    cmake_path(GET A_INCLUDE_DIR PARENT_PATH _root)
    file(GLOB_RECURSE A_SOURCES CONFIGURE_DEPENDS ${_root}/src/*.cpp)
  endif()
  if(A_SOURCES)
    add_library(${target} STATIC ${A_SOURCES})
    target_include_directories(${target} PUBLIC ${A_INCLUDE_DIR})
    target_compile_options(${target} PRIVATE ${VISTREL_WARNINGS} ${VISTREL_TEST_OPTIONS})
    target_link_libraries(${target} PUBLIC ${A_DEPS} GTest::gmock GTest::gtest)
    if(VISTREL_PCH)
      target_link_libraries(${target} PRIVATE vistrel-pch-deps)
      target_precompile_headers(${target} REUSE_FROM vistrel-pch-test)
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${A_INCLUDE_DIR})
    target_link_libraries(${target} INTERFACE ${A_DEPS} GTest::gmock GTest::gtest)
  endif()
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
