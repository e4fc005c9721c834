#pragma once
// Any rate to 16 kHz: band-limited sinc interpolation over 256 phase tables of 256 taps
// (Blackman-Harris squared window, cut-off at 0.95 of the lower Nyquist frequency), the whole
// input as one chunk, unflushed: the last ~130 source samples only serve as filter context, so
// the output has ceil((N - 129 - ceil(t)) * r) samples (r = 16000 / rate, t = 1 / r).
// A fresh filter bank per call; no shared state.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "vistrel/audio/error.hpp"

namespace vistrel::audio {

inline constexpr std::uint32_t kTargetSampleRate = 16000;

// "invalid source rate: 0" for a zero rate.
std::expected<std::vector<float>, AudioError> resample_audio(std::span<const float> samples, std::uint32_t source_rate);

}  // namespace vistrel::audio
