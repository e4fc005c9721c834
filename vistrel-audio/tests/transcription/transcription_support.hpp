#pragma once
// What the network engines' suites share: a runtime to await on, tones and noise, and ffprobe's
// view of an uploaded file.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "vistrel/runtime/runtime.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace vistrel::audio::transcription_tests {

class RuntimeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::RuntimeOptions o;
    o.worker_threads = 2;
    rt_ = std::move(*runtime::Runtime::create(o));
  }
  void TearDown() override { rt_.reset(); }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto r = rt_->block_on(std::move(task));
    if (!r) throw std::runtime_error(r.error().to_string());
    return std::move(*r);
  }

  std::unique_ptr<runtime::Runtime> rt_;
};

inline std::vector<float> sine(double seconds, std::uint32_t rate, double hz = 440.0, float amplitude = 0.4F) {
  std::vector<float> s(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < s.size(); ++i) {
    s[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return s;
}

inline std::vector<float> noise(std::size_t n, float rms, unsigned seed = 11) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> d(0.0F, rms);
  std::vector<float> s(n);
  for (float& v : s) v = d(gen);
  return s;
}

struct Probe {
  std::string codec;
  int sample_rate = 0;
  double duration = 0;
};

// ffprobe's codec, rate and duration of the first audio stream of `bytes`.
inline Probe ffprobe(const std::string& bytes) {
  vistrel::testing::TempDir dir;
  const auto path = dir.path() / "upload";
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const std::string cmd =
      "ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate:format=duration "
      "-of default=noprint_wrappers=1 '" +
      path.string() + "'";
  Probe p;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return p;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    if (l.starts_with("codec_name=")) p.codec = l.substr(11);
    if (l.starts_with("sample_rate=")) p.sample_rate = std::stoi(l.substr(12));
    if (l.starts_with("duration=") && l.substr(9) != "N/A") p.duration = std::stod(l.substr(9));
  }
  ::pclose(f);
  return p;
}

}  // namespace vistrel::audio::transcription_tests
