#pragma once
// Shared by the signal suites: test sounds made by espeak-ng and sox, the ONNX test graphs, a
// runtime to run coroutines on.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "vistrel/runtime/runtime.hpp"

namespace vistrel::audio::testing {

namespace fs = std::filesystem;

inline void sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

// A folder under the temp dir for the whole suite run, removed at exit.
struct SuiteDir {
  fs::path dir = fs::temp_directory_path() / ("vistrel-signal-" + std::to_string(::getpid()));
  SuiteDir() { fs::create_directories(dir); }
  ~SuiteDir() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};
inline const fs::path& suite_dir() {
  static const SuiteDir d;
  return d.dir;
}

inline std::vector<float> read_f32(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// Spoken English at 16 kHz mono f32 (espeak-ng, resampled by sox).
inline const std::vector<float>& speech_16k() {
  static const std::vector<float> samples = [] {
    const auto wav = suite_dir() / "speech.wav";
    const auto raw = suite_dir() / "speech.f32";
    sh("espeak-ng -s 150 -w '" + wav.string() +
       "' 'The quick brown fox jumps over the lazy dog. Voice activity detection finds the speech in this "
       "recording, and leaves the quiet parts alone.'");
    sh("sox '" + wav.string() + "' -t raw -r 16000 -c 1 -e floating-point -b 32 '" + raw.string() + "'");
    return read_f32(raw);
  }();
  return samples;
}

inline std::vector<float> sine(double freq, double rate, std::size_t n, float amp = 0.5f) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = amp * static_cast<float>(std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / rate));
  }
  return out;
}

// scripts/make-onnx-test-graphs.py's graphs.
inline const fs::path& onnx_graphs() {
  static const fs::path dir = [] {
    auto d = suite_dir() / "graphs";
    fs::create_directories(d);
    sh("/usr/bin/python3 '" + std::string(std::getenv("VISTREL_TEST_SOURCE_DIR")) +
       "/scripts/make-onnx-test-graphs.py' '" + d.string() + "'");
    return d;
  }();
  return dir;
}

inline fs::path real_silero_model() { return std::getenv("VISTREL_SILERO_MODEL"); }

inline std::unique_ptr<runtime::Runtime> make_runtime(std::shared_ptr<runtime::Clock> clock = nullptr) {
  runtime::RuntimeOptions o;
  o.worker_threads = 2;
  o.blocking_threads = 4;
  o.clock = std::move(clock);
  auto rt = runtime::Runtime::create(std::move(o));
  if (!rt) throw std::runtime_error("runtime");
  return std::move(*rt);
}

}  // namespace vistrel::audio::testing
