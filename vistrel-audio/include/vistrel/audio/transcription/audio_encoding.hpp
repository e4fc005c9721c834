#pragma once
// The uploads of the network engines: MP3 through LAME (mono, 64 kbit/s CBR, quality 5) and
// 16-bit PCM WAV. Samples are clamped to [-1, 1] and scaled by 32767, truncated toward zero.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "vistrel/audio/error.hpp"

namespace vistrel::audio::transcription {

struct EncodedAudio {
  std::string bytes;
  std::string_view mime_type;  // "audio/mpeg" or "audio/wav"
};

// MP3 at the samples' own rate (LAME picks the nearest output rate it supports). Errors name the
// failed step ("set sample rate: ...", "mp3 encode failed: ...").
std::expected<EncodedAudio, AudioError> encode_mp3(std::span<const float> samples, std::uint32_t sample_rate);

// The cloud engine's upload: MP3 of the samples as given (callers bring them to 16 kHz first).
std::expected<EncodedAudio, AudioError> deepgram_encode_mp3(std::span<const float> samples, std::uint32_t sample_rate);

// The OpenAI-compatible upload: below 44100 Hz the samples as they are; at 44100 Hz and above
// resampled to 16 kHz first (dropping samples without a filter would alias).
std::expected<EncodedAudio, AudioError> openai_compatible_encode_mp3(std::span<const float> samples,
                                                                     std::uint32_t sample_rate);

// A 44-byte RIFF header (PCM, mono, 16 bits) and the samples.
std::string encode_wav_pcm16(std::span<const float> samples, std::uint32_t sample_rate);

}  // namespace vistrel::audio::transcription
