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

# main() of the shared test programs (vistrel_test PROGRAM).
if(VISTREL_BUILD_TESTS)
  add_library(vistrel-test-main OBJECT ${CMAKE_CURRENT_LIST_DIR}/test_main.cpp)
  target_link_libraries(vistrel-test-main PRIVATE GTest::gtest)
  target_compile_options(vistrel-test-main PRIVATE ${VISTREL_WARNINGS} ${VISTREL_TEST_OPTIONS})
  if(VISTREL_PCH)
    target_link_libraries(vistrel-test-main PRIVATE vistrel-pch-deps)
    target_precompile_headers(vistrel-test-main REUSE_FROM vistrel-pch-test)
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
set(VISTREL_LAYER_2 vistrel-db vistrel-db-fault vistrel-audio-meeting-streaming vistrel-redact-worker vistrel-redact-startup vistrel-audio vistrel-sck-capture vistrel-screen vistrel-settings
    vistrel-focus-watcher-core vistrel-focus-watcher-scripted vistrel-focus-watcher-x11 morlith
    vistrel-redact-image)
# 3 services over them: secrets, accessibility, UI events, capture, the cloud sync client.
set(VISTREL_LAYER_3 vistrel-secrets vistrel-secret-store vistrel-a11y vistrel-a11y-recorder vistrel-capture
    vistrel-sync vistrel-core-connections vistrel-core-permissions vistrel-core-pipe-manager)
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
set(VISTREL_LAYER_5 vistrel-engine-api vistrel-engine-search-output vistrel-connect-mcp vistrel-engine-meetings
  vistrel-engine-meeting-detector)
# 6 request handling: the middleware and the routes.
set(VISTREL_LAYER_6 vistrel-engine-middleware vistrel-engine-routes vistrel-engine-sync-api
    vistrel-engine-mcp-servers-api vistrel-engine-pipes-api vistrel-engine-routes-meetings)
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
  # The sources are added at the end of the folder's CMakeLists (vistrel_library_batches), once
  # the properties it sets on them are known.
  add_library(${target} STATIC)
  set_target_properties(${target} PROPERTIES VISTREL_LAYER ${layer} VISTREL_LIBRARY_SOURCES "${A_SOURCES}")
  cmake_language(EVAL CODE "cmake_language(DEFER CALL vistrel_library_batches [[${target}]])")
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

# Library sources per compilation: the templates a library's files instantiate alike (Asio
# coroutines, JSON, fmt) are then compiled once per batch instead of once per file, at the cost of
# recompiling the batch when one of its files changes. 1 compiles every file on its own.
set(VISTREL_LIBRARY_BATCH 8 CACHE STRING "Library source files compiled together")

# Library sources that compile on their own, not in a batch: they define a helper name another
# file of their library defines too, their file-scope `using namespace` makes a later file's names
# ambiguous, or a macro they define must not reach the files after them. A batch that fails with
# "redefinition of", "conflicting declaration" or "is ambiguous" between two files means one of
# them belongs here (scripts/batch-check.py finds the silent cases). Files with source properties of
# their own (definitions, options, no precompiled header), generated files and C files are
# compiled on their own anyway.
set(VISTREL_LIBRARY_SOLO_SOURCES
  # GCC 12 reads a std::expected<std::shared_ptr> of VISTREL_TRY as maybe uninitialized once the
  # batch's other files can be inlined.
  sck-capture/src/capture.cpp
  # A helper or constant of their own under a name another file of their library gives its own
  # (contains, lower, trim, iequals, show, kAttempts, ...).
  vistrel-a11y/recorder/src/filters.cpp
  vistrel-connect/mcp_servers/src/tokens.cpp
  vistrel-core/pipes/src/permissions_config.cpp
  vistrel-core/pipes/src/record_filter.cpp
  vistrel-db/src/search_count.cpp
  vistrel-db/src/speaker_queries.cpp
  vistrel-db/src/write_queue.cpp
  vistrel-engine/api/src/multipart.cpp
  vistrel-engine/api/src/query.cpp
  vistrel-engine/calendar_speaker_id/src/dedup.cpp
  vistrel-engine/capture/src/drm_detector.cpp
  vistrel-engine/record/src/banner.cpp
  vistrel-engine/sync_api/src/routes.cpp
  vistrel-engine/vision/src/hot_frame_cache.cpp
  vistrel-secrets/src/store_file.cpp
  # Its `using detail::model_error` meets another file's own model_error().
  vistrel-audio/src/speaker/segment.cpp
  # A file-scope `using namespace` of a project namespace, which would reach the batch's later
  # files and could change which function their calls pick (or, for apidocs.cpp, the one file of
  # its library without the `using namespace core::openapi` of the others).
  vistrel-a11y/recorder/src/tap.cpp
  vistrel-engine/apidocs/src/apidocs.cpp
  vistrel-engine/routes/src/health/health_json.cpp
  vistrel-engine/video_cache/src/frame_cache.cpp)

# Names nearly every file defines for itself, at file scope, by convention (its log target). In
# a batch each file that defines one gets it renamed, `#define kTarget kTarget_<n>` before its
# include and `#undef` after, so that such files share a unit without a solo entry and without a
# rename across the tree. Only a header first read by that file and naming the same identifier
# would see the rename (none does but record.hpp and events.hpp, whose libraries' files do not
# define one): a later file naming the header's constant then fails to compile, it does not
# change meaning.
set(VISTREL_BATCH_FILE_NAMES kTarget kLog kLogTarget)

# Adds <sources> (absolute paths) to <target> as generated units in <dir> headed by <comment>,
# <size> files each in path order (a new file shifts only the batches after it), each including
# its files by paths relative to itself so that ccache hits from another checkout (CMake's own
# unity files use absolute paths).
function(vistrel_add_batches target dir size comment)
  set(sources ${ARGN})
  list(SORT sources)
  list(JOIN VISTREL_BATCH_FILE_NAMES "|" names_re)
  set(def_re "^[ \t]*(static[ \t]+)?(inline[ \t]+)?constexpr[^=;(]*[ \t&*](${names_re})[ \t]*[={]")
  set(count 0)
  set(index 0)
  set(body "")
  foreach(src IN LISTS sources ITEMS "")
    if(src)
      set(defines "")
      if(names_re)
        file(STRINGS ${src} lines REGEX "${def_re}")
        foreach(line IN LISTS lines)
          string(REGEX MATCH "${def_re}" m "${line}")
          list(APPEND defines ${CMAKE_MATCH_3})
        endforeach()
        list(REMOVE_DUPLICATES defines)
      endif()
      cmake_path(RELATIVE_PATH src BASE_DIRECTORY ${dir} OUTPUT_VARIABLE inc)
      foreach(name IN LISTS defines)
        string(APPEND body "#define ${name} ${name}_${count}\n")
      endforeach()
      string(APPEND body "#include \"${inc}\"\n")
      foreach(name IN LISTS defines)
        string(APPEND body "#undef ${name}\n")
      endforeach()
      math(EXPR count "${count} + 1")
    endif()
    if(count GREATER 0 AND (count EQUAL size OR NOT src))
      set(file ${dir}/batch_${index}.cpp)
      file(CONFIGURE OUTPUT ${file} CONTENT "// ${comment} (cmake/Vistrel.cmake).\n${body}" @ONLY)
      target_sources(${target} PRIVATE ${file})
      # The files are main files, included: GCC would take their anonymous-namespace types used
      # in a class for a header's.
      set_source_files_properties(${file} PROPERTIES COMPILE_OPTIONS $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
      math(EXPR index "${index} + 1")
      set(count 0)
      set(body "")
    endif()
  endforeach()
  # Batches left from a configure with more of them.
  file(GLOB stale ${dir}/batch_*.cpp)
  foreach(f IN LISTS stale)
    string(REGEX MATCH "batch_([0-9]+)\\.cpp$" m ${f})
    if(CMAKE_MATCH_1 GREATER_EQUAL index)
      file(REMOVE ${f})
    endif()
  endforeach()
endfunction()

# Adds a vistrel_library's sources (deferred to the end of its folder): C++ files of the source
# tree without source properties of their own in batches of VISTREL_LIBRARY_BATCH, the others
# (generated, C, VISTREL_LIBRARY_SOLO_SOURCES, or with their own definitions, options, include
# folders or precompiled-header setting) on their own. Sources added with target_sources() stay
# as they are.
function(vistrel_library_batches target)
  get_target_property(sources ${target} VISTREL_LIBRARY_SOURCES)
  set(batched "")
  foreach(src IN LISTS sources)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE abs)
    cmake_path(RELATIVE_PATH abs BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE rel)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${abs}" NORMALIZE in_tree)
    set(alone FALSE)
    if(VISTREL_LIBRARY_BATCH LESS_EQUAL 1 OR NOT abs MATCHES "\\.cpp$" OR NOT in_tree
       OR rel IN_LIST VISTREL_LIBRARY_SOLO_SOURCES)
      set(alone TRUE)
    else()
      foreach(p GENERATED COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES
                SKIP_PRECOMPILE_HEADERS OBJECT_DEPENDS LANGUAGE HEADER_FILE_ONLY)
        get_source_file_property(v ${abs} ${p})
        if(v)
          set(alone TRUE)
        endif()
      endforeach()
    endif()
    if(alone)
      target_sources(${target} PRIVATE ${src})
    else()
      list(APPEND batched ${abs})
    endif()
  endforeach()
  vistrel_add_batches(${target} ${CMAKE_CURRENT_BINARY_DIR}/${target}_batches ${VISTREL_LIBRARY_BATCH}
                      "Library files compiled together" ${batched})
endfunction()

# Test files per compilation in a shared test program (vistrel_test PROGRAM): the templates the
# files of a folder instantiate alike (GoogleTest, Asio coroutines, JSON) are then compiled once
# per batch instead of once per file. 1 compiles every file on its own.
set(VISTREL_TEST_BATCH 8 CACHE STRING "Test files compiled together in a shared test program")

# vistrel_test(<suite> SOURCES ... [DEPS ...] [LABELS ...] [FIXTURES ...] [ENV ...] [PROGRAM <program>])
# One GoogleTest binary; every test is registered with CTest under "<suite>." so that
# `ctest -R <suite>` runs the suite alone.
# With PROGRAM the suite's one source goes into the shared test program <program> instead (made
# by the first suite that names it; every suite of it must give the same DEPS): one link for the
# folder, its files compiled in batches of VISTREL_TEST_BATCH. CTest still lists the file's tests
# as "<suite>.", and a target <suite> builds the program.
function(vistrel_test suite)
  if(NOT VISTREL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "PROGRAM" "SOURCES;DEPS;LABELS;FIXTURES;ENV" ${ARGN})
  if(A_PROGRAM)
    vistrel_test_program_add(${A_PROGRAM} ${suite} "${A_SOURCES}" "${A_DEPS}")
    cmake_path(ABSOLUTE_PATH A_SOURCES BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE abs)
    cmake_path(RELATIVE_PATH abs BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE rel)
    # The listing keeps the file's tests (cmake/test_main.cpp); each test then runs by its name,
    # which is unique in the program.
    gtest_discover_tests(${A_PROGRAM} TEST_PREFIX "${suite}." TEST_FILTER "source=${rel}"
                         DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_LIST ${suite}_TESTS)
  else()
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
  endif()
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

# The shared test program's part of vistrel_test: makes <program> on its first suite, adds the
# source, and at the end of the folder's CMakeLists (deferred, once every suite is known) writes
# the batches.
function(vistrel_test_program_add program suite source deps)
  list(LENGTH source n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "vistrel_test(${suite} PROGRAM ${program}) takes one source file, not '${source}'")
  endif()
  cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT TARGET ${program})
    add_executable(${program})
    target_compile_options(${program} PRIVATE ${VISTREL_WARNINGS} ${VISTREL_TEST_OPTIONS})
    target_link_libraries(${program} PRIVATE ${deps} vistrel-testing vistrel-test-main GTest::gmock GTest::gtest)
    if(VISTREL_PCH)
      target_link_libraries(${program} PRIVATE vistrel-pch-deps)
      target_precompile_headers(${program} REUSE_FROM vistrel-pch-test)
    endif()
    set_target_properties(${program} PROPERTIES VISTREL_TEST_DEPS "${deps}")
    cmake_language(EVAL CODE "cmake_language(DEFER CALL vistrel_test_program_batches [[${program}]])")
  else()
    get_target_property(first ${program} VISTREL_TEST_DEPS)
    if(NOT "${first}" STREQUAL "${deps}")
      message(FATAL_ERROR "vistrel_test(${suite} PROGRAM ${program}): DEPS '${deps}' differ from the program's '${first}'")
    endif()
  endif()
  set_property(TARGET ${program} APPEND PROPERTY VISTREL_TEST_SOURCES ${source})
  # `cmake --build --target <suite>` keeps working.
  add_custom_target(${suite} DEPENDS ${program})
  set_target_properties(${suite} PROPERTIES VISTREL_TEST_PROGRAM ${program})
endfunction()

# vistrel_test_target(<suite> <out-var>): the target that compiles the suite's source (its shared
# test program, or the suite's own), for target_include_directories and the like.
function(vistrel_test_target suite out)
  get_target_property(program ${suite} VISTREL_TEST_PROGRAM)
  if(program)
    set(${out} ${program} PARENT_SCOPE)
  else()
    set(${out} ${suite} PARENT_SCOPE)
  endif()
endfunction()

# Test files of a shared test program that compile on their own, not in a batch: they define a
# helper name another file of their folder defines too, or their file-scope `using namespace`
# makes a later file's names ambiguous. A batch that fails with "redefinition of" or "is
# ambiguous" between two files means one of them belongs here.
set(VISTREL_TEST_SOLO_SOURCES
  vistrel-audio/meeting_streaming/tests/selected_engine_test.cpp
  ambrisk/tests/qwen_model_test.cpp
  vistrel-audio/tests/audio_manager/recording_loop_test.cpp
  vistrel-audio/tests/signal/model_downloads_test.cpp
  vistrel-audio/tests/stt/whisper_model_test.cpp
  vistrel-core/tests/atomic_file_test.cpp
  vistrel-engine/api/tests/query_reader_test.cpp
  vistrel-engine/archive/tests/upload_test.cpp
  vistrel-engine/capture/tests/loop_test.cpp
  vistrel-engine/capture/tests/triggers_test.cpp
  vistrel-engine/middleware/tests/reporters_test.cpp
  vistrel-engine/record/tests/crash_test.cpp
  vistrel-engine/retention/tests/range_deletion_test.cpp
  vistrel-engine/server/tests/router_test.cpp
  vistrel-redact/tests/core/validators_test.cpp
  vistrel-redact/worker/tests/text_worker_test.cpp
  vistrel-runtime/tests/channel_rendezvous_test.cpp
  vistrel-settings/tests/device_tier_test.cpp
  vistrel-settings/tests/record_config_test.cpp
  vistrel-settings/tests/toml_test.cpp)

# Writes the batches of a shared test program: its sources in path order, VISTREL_TEST_BATCH to
# a file that includes them by paths relative to itself (so that ccache hits from another
# checkout). Files that compile without the precompiled header (VISTREL_PCH_SKIP_SOURCES) and
# those of VISTREL_TEST_SOLO_SOURCES are compiled on their own.
function(vistrel_test_program_batches program)
  get_target_property(sources ${program} VISTREL_TEST_SOURCES)
  set(batched "")
  foreach(src IN LISTS sources)
    cmake_path(RELATIVE_PATH src BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE rel)
    if(VISTREL_PCH AND rel IN_LIST VISTREL_PCH_SKIP_SOURCES OR rel IN_LIST VISTREL_TEST_SOLO_SOURCES
       OR VISTREL_TEST_BATCH LESS_EQUAL 1)
      target_sources(${program} PRIVATE ${src})
      if(VISTREL_PCH AND rel IN_LIST VISTREL_PCH_SKIP_SOURCES)
        set_source_files_properties(${src} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    else()
      list(APPEND batched ${src})
    endif()
  endforeach()
  vistrel_add_batches(${program} ${CMAKE_CURRENT_BINARY_DIR}/${program}_batches ${VISTREL_TEST_BATCH}
                      "Test files compiled together" ${batched})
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

# vistrel_tests_glob(<prefix> DEPS ... [LABELS ...] [FIXTURES ...] [ALONE <name>...])
# Every tests/<name>_test.cpp of the calling folder becomes the suite <prefix>_<name>,
# so folders whose parts are built by different people need no shared list of tests.
# The suites share one test program (vistrel_test PROGRAM) named after the folder; a suite
# listed in ALONE (one its folder gives more links or definitions) and a file that installs a
# GoogleTest global environment (it would apply to every file of the program) get their own.
function(vistrel_tests_glob prefix)
  cmake_parse_arguments(A "" "" "DEPS;LABELS;FIXTURES;ENV;ALONE" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  vistrel_test_program_name(program)
  foreach(t IN LISTS _tests)
    get_filename_component(n ${t} NAME_WE)
    string(REGEX REPLACE "_test$" "" n ${n})
    file(STRINGS ${t} global_env REGEX "AddGlobalTestEnvironment")
    if(n IN_LIST A_ALONE OR global_env)
      set(shared "")
    else()
      set(shared PROGRAM ${program})
    endif()
    vistrel_test(${prefix}_${n} SOURCES ${t} DEPS ${A_DEPS} LABELS ${A_LABELS} FIXTURES ${A_FIXTURES} ENV ${A_ENV}
                 ${shared})
  endforeach()
endfunction()

# vistrel_test_program_name(<out-var> [<part>]): the shared test program's name for the calling
# folder (and <part>, for a folder with more than one), tests_<folder from the source root>.
function(vistrel_test_program_name out)
  cmake_path(RELATIVE_PATH CMAKE_CURRENT_SOURCE_DIR BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE rel)
  string(REGEX REPLACE "[^A-Za-z0-9_]" "_" rel "tests_${rel}")
  if(ARGC GREATER 1)
    string(APPEND rel "_${ARGV1}")
  endif()
  set(${out} ${rel} PARENT_SCOPE)
endfunction()
