#include "vistrel/audio/utils/audio/music_detection.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include <kiss_fftr.h>

namespace vistrel::audio {
namespace {

constexpr std::size_t kSubFrame = 800;
constexpr std::size_t kSubFrames = kMusicFrameSamples / kSubFrame;
constexpr float kQuietRms = 0.01F;
constexpr float kMagnitudeFloor = 1e-10F;
constexpr float kEnergyCvLimit = 0.3F;
constexpr float kFlatnessLimit = 0.7F;
constexpr float kZcrDeviationLimit = 0.04F;

struct FftFree {
  void operator()(kiss_fftr_state* cfg) const noexcept { kiss_fftr_free(cfg); }
};

float rms(std::span<const float> s) {
  float sum = 0.0F;
  for (float v : s) sum += v * v;
  return std::sqrt(sum / static_cast<float>(s.size()));
}

template <std::size_t N>
float population_deviation(const std::array<float, N>& values, float mean) {
  float sum = 0.0F;
  for (float v : values) sum += (v - mean) * (v - mean);
  return std::sqrt(sum / static_cast<float>(N));
}

template <std::size_t N>
float mean_of(const std::array<float, N>& values) {
  float sum = 0.0F;
  for (float v : values) sum += v;
  return sum / static_cast<float>(N);
}

// Geometric over arithmetic mean of the magnitudes (DC left out): near 1 for noise, near 0 for tones.
float spectral_flatness(kiss_fftr_state* cfg, std::span<const float> frame, std::vector<kiss_fft_cpx>& bins) {
  if (!cfg) return 1.0F;
  kiss_fftr(cfg, frame.data(), bins.data());
  const std::size_t n = kMusicFrameSamples / 2;
  float sum = 0.0F;
  float log_sum = 0.0F;
  for (std::size_t k = 1; k <= n; ++k) {
    const float mag = std::hypot(bins[k].r, bins[k].i);
    sum += mag;
    log_sum += std::log(std::max(mag, kMagnitudeFloor));
  }
  const float arithmetic = sum / static_cast<float>(n);
  if (!(arithmetic > 0.0F)) return 1.0F;
  const float geometric = std::exp(log_sum / static_cast<float>(n));
  return std::min(geometric / arithmetic, 1.0F);
}

bool is_music(kiss_fftr_state* cfg, std::span<const float> frame, std::vector<kiss_fft_cpx>& bins) {
  if (rms(frame) < kQuietRms) return false;
  const float flatness = spectral_flatness(cfg, frame, bins);

  std::array<float, kSubFrames> energies{};
  std::array<float, kSubFrames> rates{};
  for (std::size_t j = 0; j < kSubFrames; ++j) {
    const auto sub = frame.subspan(j * kSubFrame, kSubFrame);
    energies[j] = rms(sub);
    std::size_t crossings = 0;
    for (std::size_t k = 1; k < kSubFrame; ++k) {
      if ((sub[k] >= 0.0F) != (sub[k - 1] >= 0.0F)) ++crossings;
    }
    rates[j] = static_cast<float>(crossings) / static_cast<float>(kSubFrame - 1);
  }
  const float m = mean_of(energies);
  const bool stable = m > 0.0F && population_deviation(energies, m) / m < kEnergyCvLimit;
  const float zcr_deviation = population_deviation(rates, mean_of(rates));
  return stable && flatness < kFlatnessLimit && zcr_deviation < kZcrDeviationLimit;
}

}  // namespace

void detect_music_frames(std::span<float> samples) {
  const std::size_t n = samples.size() / kMusicFrameSamples;
  if (n == 0) return;
  std::unique_ptr<kiss_fftr_state, FftFree> cfg(
      kiss_fftr_alloc(static_cast<int>(kMusicFrameSamples), 0, nullptr, nullptr));
  std::vector<kiss_fft_cpx> bins(kMusicFrameSamples / 2 + 1);
  std::vector<bool> music(n);
  for (std::size_t i = 0; i < n; ++i) {
    music[i] = is_music(cfg.get(), samples.subspan(i * kMusicFrameSamples, kMusicFrameSamples), bins);
  }
  std::vector<bool> smoothed(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t lo = i >= 2 ? i - 2 : 0;
    const std::size_t hi = std::min(i + 2, n - 1);
    std::size_t votes = 0;
    for (std::size_t j = lo; j <= hi; ++j) votes += music[j] ? 1 : 0;
    smoothed[i] = votes > 2;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (smoothed[i])
      std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>(i * kMusicFrameSamples), kMusicFrameSamples, 0.0F);
  }
}

}  // namespace vistrel::audio
