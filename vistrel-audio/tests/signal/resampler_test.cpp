#include <cmath>

#include <gtest/gtest.h>

#include "vistrel/audio/utils/audio/resample.hpp"

#include "signal_fixtures.hpp"

namespace vistrel::audio {
namespace {

using testing::sine;

double rms(std::span<const float> s) {
  double acc = 0;
  for (float v : s) acc += static_cast<double>(v) * v;
  return s.empty() ? 0.0 : std::sqrt(acc / static_cast<double>(s.size()));
}

// Rising zero crossings per second.
double frequency(std::span<const float> s, double rate) {
  int crossings = 0;
  std::size_t first = 0, last = 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  return (crossings - 1) * rate / static_cast<double>(last - first);
}

TEST(Resampler, OutputLengths) {
  struct Case {
    std::size_t n;
    std::uint32_t rate;
    std::size_t out;
  };
  for (const Case c : {Case{1'440'000, 48000, 479'956},
                       {1'323'000, 44100, 479'953},
                       {10'000, 8000, 19'740},
                       {480'000, 16000, 479'870},
                       {300, 48000, 56},
                       {100, 48000, 0},
                       {0, 48000, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.n << " @ " << c.rate);
    std::vector<float> in(c.n, 0.25f);
    auto out = resample_audio(in, c.rate);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), c.out);
  }
}

TEST(Resampler, KeepsThePassBandAndSuppressesWhatCannotBeHeld) {
  auto in = sine(1000, 48000, 48000);
  auto kept = resample_audio(in, 48000);
  ASSERT_TRUE(kept);
  const auto mid = std::span<const float>(*kept).subspan(1000, 14000);
  EXPECT_NEAR(rms(mid), rms(in), rms(in) * 0.01);
  EXPECT_NEAR(frequency(mid, 16000), 1000.0, 10.0);

  auto high = sine(10000, 48000, 48000);
  auto gone = resample_audio(high, 48000);
  ASSERT_TRUE(gone);
  EXPECT_LT(rms(std::span<const float>(*gone).subspan(1000, 14000)), rms(high) * 0.01);

  // Up-sampling keeps the cut-off at 0.95 of the source's Nyquist frequency: 3 kHz passes.
  auto up = resample_audio(sine(3000, 8000, 8000), 8000);
  ASSERT_TRUE(up);
  const auto up_mid = std::span<const float>(*up).subspan(1000, 14000);
  EXPECT_NEAR(frequency(up_mid, 16000), 3000.0, 30.0);
  EXPECT_NEAR(rms(up_mid), 0.5 / std::sqrt(2.0), 0.01);
}

// The phase tables are kept per rate between calls: alternating rates give each call the same
// output as the first call at its rate.
TEST(Resampler, AlternatingRatesKeepTheirOwnFilters) {
  const auto at48 = sine(10000, 48000, 4800);
  const auto at8 = sine(3000, 8000, 800);
  auto first48 = resample_audio(at48, 48000);
  auto first8 = resample_audio(at8, 8000);
  ASSERT_TRUE(first48 && first8);
  for (int round = 0; round < 2; ++round) {
    auto again8 = resample_audio(at8, 8000);
    auto again48 = resample_audio(at48, 48000);
    ASSERT_TRUE(again8 && again48);
    EXPECT_EQ(*again8, *first8);
    EXPECT_EQ(*again48, *first48);
  }
  // 10 kHz cannot be held at 16 kHz, 3 kHz can.
  EXPECT_LT(rms(std::span<const float>(*first48).subspan(200, 1000)), 0.01);
  EXPECT_GT(rms(std::span<const float>(*first8).subspan(200, 1000)), 0.3);
}

TEST(Resampler, ARateOfZeroIsRefused) {
  std::vector<float> in(1000, 0.1f);
  auto out = resample_audio(in, 0);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "invalid source rate: 0");
}

}  // namespace
}  // namespace vistrel::audio
