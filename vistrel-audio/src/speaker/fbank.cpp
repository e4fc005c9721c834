#include "vistrel/audio/speaker/fbank.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>

#include <kiss_fftr.h>

#include "speaker_errors.hpp"

namespace vistrel::audio::speaker {
namespace {

constexpr std::size_t kSpectrumBins = kFbankFftSize / 2;  // the Nyquist bin carries no mel weight

double mel_scale(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }

struct FftFree {
  void operator()(kiss_fftr_state* cfg) const noexcept { kiss_fftr_free(cfg); }
};

// One triangular bin: its weights over the spectrum bins [first, first + weights.size()).
struct MelBin {
  std::size_t first = 0;
  std::vector<float> weights;
};

AudioError fbank_error(std::string cause) { return detail::caused("compute_fbank failed", std::move(cause)); }

}  // namespace

std::size_t fbank_frame_count(std::size_t samples) {
  return samples < kFbankFrameLength ? 0 : 1 + (samples - kFbankFrameLength) / kFbankFrameShift;
}

struct FbankComputer::Impl {
  std::vector<float> window;
  std::vector<MelBin> bins;
  std::unique_ptr<kiss_fftr_state, FftFree> fft;
  std::vector<float> frame = std::vector<float>(kFbankFftSize, 0.0F);
  std::vector<kiss_fft_cpx> spectrum = std::vector<kiss_fft_cpx>(kFbankFftSize / 2 + 1);
  std::vector<float> power = std::vector<float>(kSpectrumBins, 0.0F);

  Impl() : fft(kiss_fftr_alloc(static_cast<int>(kFbankFftSize), 0, nullptr, nullptr)) {
    window.resize(kFbankFrameLength);
    const double a = 2.0 * std::numbers::pi / static_cast<double>(kFbankFrameLength - 1);
    for (std::size_t i = 0; i < kFbankFrameLength; ++i) {
      window[i] = static_cast<float>(std::pow(0.5 - 0.5 * std::cos(a * static_cast<double>(i)), 0.85));
    }
    const double nyquist = 0.5 * static_cast<double>(kFbankSampleRate);
    const double bin_width = static_cast<double>(kFbankSampleRate) / static_cast<double>(kFbankFftSize);
    const double mel_low = mel_scale(kFbankLowFrequency);
    const double mel_high = mel_scale(nyquist);
    const double delta = (mel_high - mel_low) / static_cast<double>(kFbankMelBins + 1);
    bins.resize(kFbankMelBins);
    for (std::size_t b = 0; b < kFbankMelBins; ++b) {
      const double left = mel_low + static_cast<double>(b) * delta;
      const double center = left + delta;
      const double right = center + delta;
      MelBin& bin = bins[b];
      bool started = false;
      for (std::size_t i = 0; i < kSpectrumBins; ++i) {
        const double mel = mel_scale(bin_width * static_cast<double>(i));
        if (!(mel > left && mel < right)) {
          if (started) break;
          continue;
        }
        if (!started) {
          bin.first = i;
          started = true;
        }
        const double w = mel <= center ? (mel - left) / (center - left) : (right - mel) / (right - center);
        bin.weights.push_back(static_cast<float>(w));
      }
    }
  }

  void frame_energies(const float* samples, float* out) {
    double sum = 0;
    for (std::size_t i = 0; i < kFbankFrameLength; ++i) sum += samples[i];
    const auto mean = static_cast<float>(sum / static_cast<double>(kFbankFrameLength));
    for (std::size_t i = 0; i < kFbankFrameLength; ++i) frame[i] = samples[i] - mean;
    for (std::size_t i = kFbankFrameLength - 1; i > 0; --i) frame[i] -= kFbankPreemphasis * frame[i - 1];
    frame[0] -= kFbankPreemphasis * frame[0];
    for (std::size_t i = 0; i < kFbankFrameLength; ++i) frame[i] *= window[i];
    std::fill(frame.begin() + kFbankFrameLength, frame.end(), 0.0F);
    kiss_fftr(fft.get(), frame.data(), spectrum.data());
    for (std::size_t k = 0; k < kSpectrumBins; ++k)
      power[k] = spectrum[k].r * spectrum[k].r + spectrum[k].i * spectrum[k].i;
    for (std::size_t b = 0; b < kFbankMelBins; ++b) {
      const MelBin& bin = bins[b];
      float energy = 0;
      for (std::size_t j = 0; j < bin.weights.size(); ++j) energy += bin.weights[j] * power[bin.first + j];
      out[b] = std::log(std::max(energy, FLT_EPSILON));
    }
  }
};

FbankComputer::FbankComputer() : impl_(std::make_unique<Impl>()) {}
FbankComputer::~FbankComputer() = default;
FbankComputer::FbankComputer(FbankComputer&&) noexcept = default;
FbankComputer& FbankComputer::operator=(FbankComputer&&) noexcept = default;

FbankFeatures FbankComputer::compute(std::span<const float> samples) {
  FbankFeatures out;
  out.frames = fbank_frame_count(samples.size());
  out.values.resize(out.frames * kFbankMelBins);
  for (std::size_t f = 0; f < out.frames; ++f) {
    impl_->frame_energies(samples.data() + f * kFbankFrameShift, out.values.data() + f * kFbankMelBins);
  }
  return out;
}

void subtract_bin_means(FbankFeatures& features) {
  if (features.frames == 0) return;
  for (std::size_t b = 0; b < kFbankMelBins; ++b) {
    double sum = 0;
    for (std::size_t f = 0; f < features.frames; ++f) sum += features.values[f * kFbankMelBins + b];
    const auto mean = static_cast<float>(sum / static_cast<double>(features.frames));
    for (std::size_t f = 0; f < features.frames; ++f) features.values[f * kFbankMelBins + b] -= mean;
  }
}

std::expected<FbankFeatures, AudioError> compute_fbank(FbankComputer& computer, std::span<const float> samples) {
  if (samples.empty()) return std::unexpected(fbank_error("The samples array is empty. No features to compute."));
  FbankFeatures features = computer.compute(samples);
  if (features.values.empty()) {
    return std::unexpected(fbank_error("The frames array is empty. No features to compute."));
  }
  subtract_bin_means(features);
  return features;
}

}  // namespace vistrel::audio::speaker
