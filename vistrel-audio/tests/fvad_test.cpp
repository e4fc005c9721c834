#include "vistrel/audio/vad/fvad.hpp"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vistrel::audio::Fvad;

constexpr int kRates[] = {8000, 16000, 32000, 48000};

// A voiced-like signal: 15 harmonics of a pitch gliding between 100 and 200 Hz, with a
// syllable-rate (4 Hz) envelope. A steady pure tone is not enough: the most aggressive mode
// adapts to it as background within a few frames.
std::vector<std::int16_t> tone(int rate, int ms, std::size_t offset = 0) {
  constexpr double pi = std::numbers::pi;
  std::vector<std::int16_t> out(static_cast<std::size_t>(rate / 1000 * ms));
  for (std::size_t i = 0; i < out.size(); ++i) {
    double t = static_cast<double>(i + offset) / rate;
    double phase = 2 * pi * 150.0 * t - (50.0 / 3.0) * std::cos(2 * pi * 3.0 * t);  // f0 = 150 + 50 sin(6 pi t)
    double v = 0;
    for (int h = 1; h <= 15; ++h) v += std::sin(h * phase) / h;
    v *= 0.6 + 0.4 * std::sin(2 * pi * 4.0 * t);
    out[i] = static_cast<std::int16_t>(v * 6000);
  }
  return out;
}

std::vector<std::int16_t> silence(int rate, int ms) {
  return std::vector<std::int16_t>(static_cast<std::size_t>(rate / 1000 * ms), 0);
}

Fvad make(int rate, int mode) {
  auto vad = Fvad::create();
  EXPECT_TRUE(vad.has_value());
  EXPECT_EQ(vad->set_sample_rate(rate), 0);
  EXPECT_EQ(vad->set_mode(mode), 0);
  return std::move(*vad);
}

// Runs `frames` tone frames of `ms` and returns the decisions.
std::vector<int> run_tone(Fvad& vad, int rate, int ms, int frames) {
  std::vector<int> out;
  const std::size_t n = static_cast<std::size_t>(rate / 1000 * ms);
  for (int f = 0; f < frames; ++f) out.push_back(vad.process(tone(rate, ms, n * static_cast<std::size_t>(f))));
  return out;
}

TEST(Fvad, StartsInModeZeroAt8k) {
  auto vad = Fvad::create();
  ASSERT_TRUE(vad);
  EXPECT_EQ(vad->mode(), 0);
  EXPECT_EQ(vad->sample_rate(), 8000);
  EXPECT_EQ(vad->process(silence(8000, 10)), 0);
}

TEST(Fvad, SettersAcceptOnlyValidValuesAndKeepTheOldOneOtherwise) {
  auto vad = Fvad::create();
  ASSERT_TRUE(vad);
  struct Case {
    int value;
    int expected;
  };
  for (auto [mode, expected] : {Case{0, 0}, {1, 0}, {2, 0}, {3, 0}, {-1, -1}, {4, -1}, {100, -1}}) {
    ASSERT_EQ(vad->set_mode(2), 0);
    EXPECT_EQ(vad->set_mode(mode), expected) << mode;
    EXPECT_EQ(vad->mode(), expected == 0 ? mode : 2) << mode;
  }
  for (auto [rate, expected] :
       {Case{8000, 0}, {16000, 0}, {32000, 0}, {48000, 0}, {0, -1}, {44100, -1}, {22050, -1}, {-16000, -1}}) {
    ASSERT_EQ(vad->set_sample_rate(16000), 0);
    EXPECT_EQ(vad->set_sample_rate(rate), expected) << rate;
    EXPECT_EQ(vad->sample_rate(), expected == 0 ? rate : 16000) << rate;
  }
}

TEST(Fvad, AcceptsOnly10_20_30msFramesAtTheConfiguredRate) {
  for (int rate : kRates) {
    Fvad vad = make(rate, 0);
    const std::size_t ms = static_cast<std::size_t>(rate / 1000);
    for (std::size_t len : {10 * ms, 20 * ms, 30 * ms}) {
      std::vector<std::int16_t> f(len, 0);
      EXPECT_EQ(vad.process(f), 0) << rate << " Hz, " << len << " samples";
    }
    for (std::size_t len : {std::size_t{0}, std::size_t{1}, 10 * ms - 1, 10 * ms + 1, 15 * ms, 40 * ms, 100 * ms}) {
      std::vector<std::int16_t> f(len, 0);
      EXPECT_EQ(vad.process(f), -1) << rate << " Hz, " << len << " samples";
    }
  }
  // A frame valid at another rate is still wrong here.
  Fvad vad = make(8000, 0);
  EXPECT_EQ(vad.process(silence(16000, 30)), -1);
  EXPECT_EQ(vad.process(silence(16000, 10)), 0);  // 160 samples = 20 ms at 8 kHz
}

TEST(Fvad, ClassifiesToneAsVoiceAndSilenceAsNot) {
  for (int rate : kRates) {
    for (int mode = 0; mode <= 3; ++mode) {
      Fvad vad = make(rate, mode);
      for (int f = 0; f < 20; ++f) ASSERT_EQ(vad.process(silence(rate, 30)), 0) << rate << " mode " << mode;
      auto voiced = run_tone(vad, rate, 30, 20);
      // The detector needs a few frames to adapt; after that the tone is voice throughout.
      for (std::size_t f = 5; f < voiced.size(); ++f)
        EXPECT_EQ(voiced[f], 1) << rate << " Hz mode " << mode << " frame " << f;
      // And after the hang-over, silence again.
      int last = -1;
      for (int f = 0; f < 40; ++f) last = vad.process(silence(rate, 30));
      EXPECT_EQ(last, 0) << rate << " mode " << mode;
    }
  }
}

TEST(Fvad, RejectedFrameLeavesRunningStateUntouched) {
  Fvad plain = make(16000, 2);
  Fvad disturbed = make(16000, 2);
  const std::vector<std::int16_t> bad(100, 1000);
  std::vector<int> a, b;
  for (int f = 0; f < 30; ++f) {
    auto frame = f % 10 < 5 ? tone(16000, 10, 160u * static_cast<std::size_t>(f)) : silence(16000, 10);
    a.push_back(plain.process(frame));
    ASSERT_EQ(disturbed.process(bad), -1);
    b.push_back(disturbed.process(frame));
  }
  EXPECT_EQ(a, b);
}

TEST(Fvad, ResetReturnsToDefaultsAndFreshState) {
  Fvad used = make(16000, 3);
  run_tone(used, 16000, 10, 50);  // leaves adapted state and a hang-over behind
  used.reset();
  EXPECT_EQ(used.mode(), 0);
  EXPECT_EQ(used.sample_rate(), 8000);
  ASSERT_EQ(used.set_sample_rate(16000), 0);

  auto fresh = Fvad::create();
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->set_sample_rate(16000), 0);
  std::vector<int> a, b;
  for (int f = 0; f < 20; ++f) {
    auto frame = f < 10 ? silence(16000, 10) : tone(16000, 10, 160u * static_cast<std::size_t>(f));
    a.push_back(used.process(frame));
    b.push_back(fresh->process(frame));
  }
  EXPECT_EQ(a, b);
}

TEST(Fvad, MovedFromHandleFailsSafely) {
  Fvad a = make(8000, 1);
  Fvad b = std::move(a);
  EXPECT_EQ(b.mode(), 1);
  EXPECT_EQ(b.process(silence(8000, 10)), 0);
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from handle must refuse, not crash
  EXPECT_EQ(a.process(silence(8000, 10)), -1);
  EXPECT_EQ(a.set_mode(2), -1);
  a.reset();
  a = std::move(b);
  EXPECT_EQ(a.process(silence(8000, 10)), 0);
}

}  // namespace
