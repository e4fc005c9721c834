#include "vistrel/audio/speaker/fbank.hpp"

#include <cfloat>
#include <cmath>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

namespace vistrel::audio::speaker {
namespace {

std::vector<float> tone(std::size_t n, double hz, float amplitude, std::uint32_t seed = 0, float noise = 0) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> gauss(0.0F, 1.0F);
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 16000.0)) +
           noise * gauss(rng);
  }
  return v;
}

// The mel bin whose centre lies nearest `hz`.
std::size_t nearest_bin(double hz) {
  auto mel = [](double f) { return 1127.0 * std::log(1.0 + f / 700.0); };
  const double low = mel(20.0);
  const double delta = (mel(8000.0) - low) / 81.0;
  std::size_t best = 0;
  double best_gap = 1e9;
  for (std::size_t b = 0; b < kFbankMelBins; ++b) {
    const double center = 700.0 * (std::exp((low + static_cast<double>(b + 1) * delta) / 1127.0) - 1.0);
    if (std::fabs(center - hz) < best_gap) {
      best_gap = std::fabs(center - hz);
      best = b;
    }
  }
  return best;
}

TEST(Fbank, FrameCountsAndEmptyInput) {
  FbankComputer fbank;
  struct Case {
    std::size_t n;
    std::size_t frames;  // 0: fails
  };
  for (const Case c : {Case{1600, 8}, {400, 1}, {399, 0}, {559, 1}, {560, 2}, {32000, 198}, {1, 0}}) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(fbank_frame_count(c.n), c.frames);
    auto got = compute_fbank(fbank, std::vector<float>(c.n, 0.1F));
    if (c.frames == 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), "compute_fbank failed: The frames array is empty. No features to compute.");
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->frames, c.frames);
      EXPECT_EQ(got->values.size(), c.frames * kFbankMelBins);
    }
  }
  auto empty = compute_fbank(fbank, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().context, "compute_fbank failed");
  EXPECT_EQ(empty.error().message, "The samples array is empty. No features to compute.");
}

TEST(Fbank, TonePeaksInNearestBin) {
  FbankComputer fbank;
  for (const double hz : {250.0, 1000.0, 3000.0, 6500.0}) {
    SCOPED_TRACE(hz);
    const auto f = fbank.compute(tone(4000, hz, 0.5F));
    ASSERT_EQ(f.frames, 23U);
    for (std::size_t i = 0; i < f.frames; ++i) {
      const auto row = f.frame(i);
      const auto peak = static_cast<std::size_t>(std::max_element(row.begin(), row.end()) - row.begin());
      EXPECT_EQ(peak, nearest_bin(hz)) << "frame " << i;
    }
  }
}

TEST(Fbank, DcGainAndBinOffsetsVanishAfterNormalisation) {
  FbankComputer fbank;
  const auto base = tone(8000, 700.0, 0.3F, 7, 0.05F);
  auto raw = fbank.compute(base);
  auto normalised = compute_fbank(fbank, base);
  ASSERT_TRUE(normalised);

  std::vector<float> shifted = base;  // DC is removed per frame
  for (auto& s : shifted) s += 0.4F;
  auto shifted_raw = fbank.compute(shifted);
  for (std::size_t i = 0; i < raw.values.size(); ++i) ASSERT_NEAR(shifted_raw.values[i], raw.values[i], 2e-3) << i;

  std::vector<float> louder = base;  // a gain is one offset in every bin
  for (auto& s : louder) s *= 3.0F;
  auto louder_raw = fbank.compute(louder);
  EXPECT_NEAR(louder_raw.values[5] - raw.values[5], 2 * std::log(3.0F), 1e-3);
  auto louder_norm = compute_fbank(fbank, louder);
  ASSERT_TRUE(louder_norm);

  auto offset = raw;  // arbitrary per-bin offsets
  for (std::size_t f = 0; f < offset.frames; ++f)
    for (std::size_t b = 0; b < kFbankMelBins; ++b)
      offset.values[f * kFbankMelBins + b] += 0.1F * static_cast<float>(b);
  subtract_bin_means(offset);

  double mean0 = 0;
  for (std::size_t i = 0; i < normalised->values.size(); ++i) {
    ASSERT_NEAR(louder_norm->values[i], normalised->values[i], 1e-3) << i;
    ASSERT_NEAR(offset.values[i], normalised->values[i], 1e-4) << i;
    if (i % kFbankMelBins == 0) mean0 += normalised->values[i];
  }
  EXPECT_NEAR(mean0, 0.0, 1e-3);  // each bin's mean is gone
}

TEST(Fbank, SilenceGivesTheFloor) {
  FbankComputer fbank;
  const auto f = fbank.compute(std::vector<float>(1600, 0.0F));
  for (const float v : f.values) ASSERT_EQ(v, std::log(FLT_EPSILON));
  auto n = compute_fbank(fbank, std::vector<float>(1600, 0.0F));
  ASSERT_TRUE(n);
  for (const float v : n->values) ASSERT_EQ(v, 0.0F);
}

}  // namespace
}  // namespace vistrel::audio::speaker
