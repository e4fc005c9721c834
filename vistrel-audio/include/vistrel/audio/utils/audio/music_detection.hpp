#pragma once
// Blanks the half-second frames of a 16 kHz chunk that sound like music (steady loudness, tonal
// spectrum, steady zero-crossing rate; smoothed over five frames) before voice detection.
#include <cstddef>
#include <span>

namespace vistrel::audio {

inline constexpr std::size_t kMusicFrameSamples = 8000;

// Changes the samples in place; samples after the last whole frame are left alone.
void detect_music_frames(std::span<float> samples);

}  // namespace vistrel::audio
