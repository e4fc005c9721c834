#pragma once
// Kaldi-compatible log mel filter-bank features of 16 kHz audio, the speaker embedding model's
// input: 25 ms frames every 10 ms (edges snipped), per frame DC removal, pre-emphasis 0.97, the
// Povey window, a 512-point power spectrum and 80 triangular mel bins from 20 Hz to Nyquist,
// log floored at FLT_EPSILON; no dither, no energy.
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "vistrel/audio/error.hpp"

namespace vistrel::audio::speaker {

inline constexpr std::size_t kFbankSampleRate = 16000;
inline constexpr std::size_t kFbankFrameLength = 400;
inline constexpr std::size_t kFbankFrameShift = 160;
inline constexpr std::size_t kFbankFftSize = 512;
inline constexpr std::size_t kFbankMelBins = 80;
inline constexpr float kFbankPreemphasis = 0.97F;
inline constexpr float kFbankLowFrequency = 20.0F;

// Frames of n samples with snipped edges: 1 + (n - 400) / 160, none below 400.
std::size_t fbank_frame_count(std::size_t samples);

struct FbankFeatures {
  std::size_t frames = 0;
  std::vector<float> values;  // frames x kFbankMelBins, frame by frame

  std::span<const float> frame(std::size_t i) const { return {values.data() + i * kFbankMelBins, kFbankMelBins}; }
};

// The window, mel weights and FFT plan, built once and reused for every piece. Not thread-safe
// (scratch buffers); one per user.
class FbankComputer {
 public:
  FbankComputer();
  ~FbankComputer();
  FbankComputer(FbankComputer&&) noexcept;
  FbankComputer& operator=(FbankComputer&&) noexcept;

  // The raw log mel energies of every whole frame (none for fewer than 400 samples).
  FbankFeatures compute(std::span<const float> samples);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Subtracts each bin's mean over the frames from every frame.
void subtract_bin_means(FbankFeatures& features);

// The embedding model's features: raw features with their bin means removed. Errors come as
// "compute_fbank failed" with the cause ("The samples array is empty. No features to compute.",
// "The frames array is empty. No features to compute.").
std::expected<FbankFeatures, AudioError> compute_fbank(FbankComputer& computer, std::span<const float> samples);

}  // namespace vistrel::audio::speaker
