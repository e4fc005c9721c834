#include "vistrel/audio/utils/audio/resample.hpp"

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>

#include <fmt/format.h>

#include "vistrel/runtime/log.hpp"

namespace vistrel::audio {
namespace {

constexpr std::string_view kTarget = "vistrel_audio::utils::audio";
constexpr int kTaps = 256;
constexpr int kPhases = 256;
constexpr int kPoints = kTaps * kPhases;
constexpr int kHistory = 512;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

// tables[q * kTaps + k]: tap k of phase table q.
std::vector<float> filter_bank(double cutoff) {
  std::vector<double> proto(kPoints);
  double sum = 0.0;
  for (int i = 0; i < kPoints; ++i) {
    const double a = 2.0 * std::numbers::pi * i / kPoints;
    double w = 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a);
    w *= w;
    proto[i] = w * sinc(cutoff * (i - kPoints / 2) / static_cast<double>(kPhases));
    sum += proto[i];
  }
  const double norm = sum / kPhases;
  std::vector<float> tables(static_cast<std::size_t>(kPoints));
  for (int n = 0; n < kPhases; ++n) {
    for (int k = 0; k < kTaps; ++k) {
      tables[static_cast<std::size_t>((kPhases - 1 - n) * kTaps + k)] =
          static_cast<float>(proto[static_cast<std::size_t>(kPhases * k + n)] / norm);
    }
  }
  return tables;
}

// The tables for one cutoff, built once per process: they depend on the source rate only, and
// building them costs far more than resampling a 10 ms frame.
std::shared_ptr<const std::vector<float>> cached_filter_bank(double cutoff) {
  static std::mutex mutex;
  static std::map<double, std::shared_ptr<const std::vector<float>>> banks;
  std::lock_guard lock(mutex);
  auto& slot = banks[cutoff];
  if (!slot) slot = std::make_shared<const std::vector<float>>(filter_bank(cutoff));
  return slot;
}

float dot(const float* table, const float* input) {
  float acc[8] = {};
  for (int k = 0; k < kTaps; k += 8) {
    for (int j = 0; j < 8; ++j) acc[j] += table[k + j] * input[k + j];
  }
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

}  // namespace

std::expected<std::vector<float>, AudioError> resample_audio(std::span<const float> samples,
                                                             std::uint32_t source_rate) {
  log::debug(kTarget, "Resampling audio");
  if (source_rate == 0) return std::unexpected(audio_error(AudioErrorKind::resample, "invalid source rate: 0"));
  const double r = static_cast<double>(kTargetSampleRate) / source_rate;
  const double t = 1.0 / r;
  const double cutoff = r >= 1.0 ? 0.95 : 0.95 * r;
  const auto bank = cached_filter_bank(cutoff);
  const std::vector<float>& tables = *bank;

  const auto n = static_cast<std::int64_t>(samples.size());
  // Zero history in front, and zeros behind so that the last dot products stay inside.
  std::vector<float> buf(static_cast<std::size_t>(kHistory) + samples.size() + kTaps + 1, 0.0f);
  std::copy(samples.begin(), samples.end(), buf.begin() + kHistory);
  log::debug(kTarget, "Performing resampling");

  std::vector<float> out;
  const double end = static_cast<double>(n) - 257.0 - std::ceil(t);
  if (end > -128.0) out.reserve(static_cast<std::size_t>(std::ceil((end + 128.0) * r)) + 1);
  // Each position from the start, so that no rounding accumulates over a long input.
  for (std::int64_t k = 0;; ++k) {
    const double x = -kTaps / 2.0 + static_cast<double>(k) * t;
    if (x >= end) break;
    const double fl = std::floor(x);
    const auto i = static_cast<std::int64_t>(fl);
    const int q = static_cast<int>((x - fl) * kPhases);
    const double xs = x * kPhases;
    const auto f = static_cast<float>(xs - std::floor(xs));
    const float* in = buf.data() + kHistory + i;
    const float a = dot(&tables[static_cast<std::size_t>(q * kTaps)], in);
    const float b =
        q + 1 == kPhases ? dot(&tables[0], in + 1) : dot(&tables[static_cast<std::size_t>((q + 1) * kTaps)], in);
    out.push_back(a + (b - a) * f);
  }
  log::debug(kTarget, "Resampling complete");
  return out;
}

}  // namespace vistrel::audio
