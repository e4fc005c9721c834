// The engine's log-mel spectrogram: frame counts, the short-audio message, silence, and a chirp
// against an independent numpy computation of the same formulas (scripts/qwen-mel-golden.py,
// run at test time).
#include "qwen_mel.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vistrel/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(QwenMel, FrameCountsAndTooShortAudio) {
  struct Case {
    int samples, frames;
  };
  for (auto [samples, frames] :
       {Case{160, 1}, Case{200, 1}, Case{319, 1}, Case{320, 2}, Case{16000, 100}, Case{16159, 100}}) {
    std::vector<float> x(samples, 0.25f);
    int t = -1;
    float* mel = qwen_mel_spectrogram(x.data(), samples, &t);
    ASSERT_NE(mel, nullptr) << samples;
    EXPECT_EQ(t, frames) << samples;
    free(mel);
  }
  std::vector<float> x(159, 0.25f);
  int t = -1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(qwen_mel_spectrogram(x.data(), 159, &t), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "qwen_mel_spectrogram: audio too short (159 samples)\n");
}

TEST(QwenMel, SilenceIsTheFloorEverywhere) {
  std::vector<float> x(4000, 0.0f);
  int t = 0;
  float* mel = qwen_mel_spectrogram(x.data(), static_cast<int>(x.size()), &t);
  ASSERT_NE(mel, nullptr);
  ASSERT_EQ(t, 25);
  for (int i = 0; i < 128 * t; ++i) ASSERT_EQ(mel[i], -1.5f) << i;
  free(mel);
}

std::vector<float> golden(const std::vector<float>& x) {
  vistrel::testing::TempDir dir;
  const auto in = dir.path() / "in.f32", out = dir.path() / "out.f32";
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char*>(x.data()), static_cast<std::streamsize>(x.size() * sizeof(float)));
  const auto cmd = fmt::format("/usr/bin/python3 '{}/scripts/qwen-mel-golden.py' '{}' '{}'",
                               std::getenv("VISTREL_TEST_SOURCE_DIR"), in.string(), out.string());
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::vector<float> g(fs::file_size(out) / sizeof(float));
  std::ifstream(out, std::ios::binary)
      .read(reinterpret_cast<char*>(g.data()), static_cast<std::streamsize>(g.size() * sizeof(float)));
  return g;
}

TEST(QwenMel, MatchesAnIndependentComputation) {
  // A 100 Hz to 7.5 kHz chirp over noise that fills every band (a band with next to no energy
  // turns float rounding into large log steps), cut off the hop; and a clip of 190 samples,
  // whose reflections reach past the signal.
  std::uint32_t seed = 777;
  auto noise = [&] {
    seed = seed * 1664525u + 1013904223u;
    return (static_cast<double>(seed >> 8) / double(1u << 24) - 0.5) * 0.3;
  };
  std::vector<float> chirp(12345), clip(190);
  for (std::size_t i = 0; i < chirp.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    chirp[i] = static_cast<float>(0.7 * std::sin(2 * std::numbers::pi * (100 * t + 4800 * t * t)) + noise());
  }
  for (auto& s : clip) s = static_cast<float>(noise() * 2);
  for (const auto* x : {&chirp, &clip}) {
    int t = 0;
    float* mel = qwen_mel_spectrogram(x->data(), static_cast<int>(x->size()), &t);
    ASSERT_NE(mel, nullptr);
    const auto want = golden(*x);
    ASSERT_EQ(want.size(), static_cast<std::size_t>(128 * t));
    float top = -1e30f;
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_NEAR(mel[i], want[i], 1e-4) << "samples " << x->size() << " bin " << i / t << " frame " << i % t;
      top = std::max(top, mel[i]);
    }
    // Nothing lies more than 8 decades (2 after the scaling) below the top.
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_GE(mel[i], top - 2.0f - 1e-6f);
    free(mel);
  }
}

}  // namespace
