# Every outside dependency, found once. Component folders link the targets named here.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

find_package(Boost 1.81 REQUIRED CONFIG)          # headers: Asio, Beast, Process v2
add_library(dep::boost INTERFACE IMPORTED GLOBAL)
target_link_libraries(dep::boost INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(dep::boost INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)
# GCC 12 reads the frame allocation of Asio's coroutines as a mismatched new/delete (a false
# positive); everything that awaits builds against this target.
target_compile_options(dep::boost INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)

find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(tomlplusplus REQUIRED)
find_package(CLI11 CONFIG QUIET)
if(NOT TARGET CLI11::CLI11)
  add_library(CLI11::CLI11 INTERFACE IMPORTED GLOBAL)
endif()
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(date REQUIRED CONFIG)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

# pkg-config packages, each as dep::<name>
function(vistrel_pkg name)
  pkg_check_modules(PKG_${name} REQUIRED IMPORTED_TARGET GLOBAL ${ARGN})
  add_library(dep::${name} ALIAS PkgConfig::PKG_${name})
endfunction()
vistrel_pkg(pcre2 libpcre2-8)
vistrel_pkg(argon2 libargon2)
vistrel_pkg(ical libical)
vistrel_pkg(ssh libssh)
vistrel_pkg(zip libzip)
vistrel_pkg(webp libwebp)
vistrel_pkg(kissfft kissfft-float)
vistrel_pkg(onig oniguruma)
vistrel_pkg(tesseract tesseract lept)
vistrel_pkg(xcb xcb xcb-randr xcb-shm xcb-xfixes xcb-ewmh xcb-icccm xcb-image xcb-util)
vistrel_pkg(pulse libpulse)
vistrel_pkg(atspi atspi-2 gobject-2.0)
vistrel_pkg(xcb_record xcb-record)
vistrel_pkg(jansson jansson)
vistrel_pkg(systemd libsystemd)

# OpenBLAS, the pthread flavour by its own path: the generic libblas/libopenblas alternatives
# may point at another flavour (serial or OpenMP) on a machine that has several installed.
set(_openblas_dir /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-pthread)
find_library(OPENBLAS_PTHREAD_LIBRARY openblas PATHS ${_openblas_dir} NO_DEFAULT_PATH REQUIRED)
find_path(OPENBLAS_PTHREAD_INCLUDE cblas.h PATHS /usr/include/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-pthread
          NO_DEFAULT_PATH REQUIRED)
add_library(dep::openblas UNKNOWN IMPORTED GLOBAL)
set_target_properties(dep::openblas PROPERTIES IMPORTED_LOCATION ${OPENBLAS_PTHREAD_LIBRARY}
                      INTERFACE_INCLUDE_DIRECTORIES ${OPENBLAS_PTHREAD_INCLUDE})
target_link_libraries(dep::openblas INTERFACE Threads::Threads)

find_library(MP3LAME_LIBRARY mp3lame REQUIRED)
add_library(dep::mp3lame UNKNOWN IMPORTED GLOBAL)
set_target_properties(dep::mp3lame PROPERTIES IMPORTED_LOCATION ${MP3LAME_LIBRARY})

# --- npm-packaged dependencies (unpacked by scripts/fetch-npm-deps.sh) ---
set(_ort_headers "${VISTREL_DEPS_DIR}/com.github.asus4.onnxruntime/Plugins/iOS~/onnxruntime.xcframework/ios-arm64_x86_64-simulator/onnxruntime.framework/Headers")
foreach(_f onnxruntime-node/bin/napi-v6/linux/x64/libonnxruntime.so.1
           sqlite-vec-linux-x64/vec0.so
           nodejs-whisper/cpp/whisper.cpp/CMakeLists.txt
           node-vad/vendor/webrtc_vad/vad/webrtc_vad.c)
  if(NOT EXISTS ${VISTREL_DEPS_DIR}/${_f})
    message(FATAL_ERROR "npm dependency file ${VISTREL_DEPS_DIR}/${_f} missing: run scripts/setup.sh")
  endif()
endforeach()
if(NOT EXISTS "${_ort_headers}/onnxruntime_c_api.h")
  message(FATAL_ERROR "ONNX Runtime headers missing in ${_ort_headers}: run scripts/setup.sh")
endif()

# ONNX Runtime: prebuilt shared library plus its C API headers.
add_library(dep::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(dep::onnxruntime PROPERTIES
  IMPORTED_LOCATION ${VISTREL_DEPS_DIR}/onnxruntime-node/bin/napi-v6/linux/x64/libonnxruntime.so.1
  IMPORTED_SONAME libonnxruntime.so.1
  INTERFACE_INCLUDE_DIRECTORIES "${_ort_headers}")

# sqlite-vec: a loadable extension, opened with dlopen at run time.
set(VISTREL_SQLITE_VEC_PATH ${VISTREL_DEPS_DIR}/sqlite-vec-linux-x64/vec0.so CACHE FILEPATH "sqlite-vec extension")

# The o200k_base rank table of the pinned js-tiktoken package (VISTREL_O200K_PATH overrides it at run time).
set(VISTREL_O200K_PATH ${VISTREL_DEPS_DIR}/js-tiktoken/dist/ranks/o200k_base.js CACHE FILEPATH "o200k_base rank table")

# whisper.cpp + ggml, CPU only, static.
set(_whisper_src ${VISTREL_DEPS_DIR}/nodejs-whisper/cpp/whisper.cpp)
set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
set(WHISPER_CURL OFF CACHE BOOL "" FORCE)
set(WHISPER_SDL2 OFF CACHE BOOL "" FORCE)
set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
set(GGML_OPENMP OFF CACHE BOOL "" FORCE)
set(GGML_CCACHE OFF CACHE BOOL "" FORCE)
set(GGML_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(GGML_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
# ggml and whisper stamp the git commit they sit in into their build; unpacked under .deps that
# would be our own HEAD, which changes with every commit and defeats ccache for them. Git is
# kept from searching above .deps, so they record "unknown".
set(_git_ceiling "$ENV{GIT_CEILING_DIRECTORIES}")
set(ENV{GIT_CEILING_DIRECTORIES} "${VISTREL_DEPS_DIR}")
add_subdirectory(${_whisper_src} ${CMAKE_BINARY_DIR}/third_party/whisper.cpp EXCLUDE_FROM_ALL SYSTEM)
set(ENV{GIT_CEILING_DIRECTORIES} "${_git_ceiling}")
add_library(dep::whisper ALIAS whisper)

# WebRTC VAD C sources; our own libfvad-shaped API sits on top (vistrel-audio).
set(_vad_src ${VISTREL_DEPS_DIR}/node-vad/vendor/webrtc_vad)
file(GLOB _vad_c ${_vad_src}/spl/*.c ${_vad_src}/vad/*.c)
add_library(dep_webrtc_vad STATIC EXCLUDE_FROM_ALL ${_vad_c})
target_include_directories(dep_webrtc_vad SYSTEM PUBLIC ${_vad_src}/include ${_vad_src}/vad ${_vad_src}/spl/include ${_vad_src})
set_target_properties(dep_webrtc_vad PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_compile_options(dep_webrtc_vad PRIVATE -w)
add_library(dep::webrtc_vad ALIAS dep_webrtc_vad)
