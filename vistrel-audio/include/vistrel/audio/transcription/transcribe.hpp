#pragma once
// One buffer of mono samples to text with a session copy of the engine. Model runs go to the
// blocking pool (a shared speech model stays locked for the whole buffer); the network engines
// await their client.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vistrel/audio/error.hpp"
#include "vistrel/audio/transcription/engine.hpp"

namespace vistrel::audio {

// Below these RMS levels nothing is sent to the cloud or run through whisper.
inline constexpr float kCloudSilenceRms = 0.002F;
inline constexpr float kWhisperSilenceRms = 0.015F;
// Parakeet gets at most this many seconds per call.
inline constexpr std::uint32_t kParakeetChunkSecs = 30;
// The whisper initial prompt is cut to this many bytes, at a character boundary.
inline constexpr std::size_t kWhisperPromptBytes = 800;

// The transcript (possibly empty) after the vocabulary's replacements, or the engine's error.
// `engine` is the caller's session copy; a whisper copy's state is used and changed.
boost::asio::awaitable<std::expected<std::string, AudioError>> transcribe_buffer(TranscriptionEngine& engine,
                                                                                 std::span<const float> samples,
                                                                                 std::string_view device,
                                                                                 std::uint32_t sample_rate);

// Each entry with a replacement, in order, replaces every occurrence of its word (plain,
// case-sensitive, left to right); each works on the previous one's output.
std::string apply_vocabulary_replacements(std::string text, std::span<const VocabEntry> vocabulary);

// The words of the vocabulary joined with ", ", cut to at most `limit` bytes at a character
// boundary.
std::string whisper_vocabulary_prompt(std::span<const VocabEntry> vocabulary, std::size_t limit = kWhisperPromptBytes);

// Square root of the mean square; 0 for an empty buffer.
float rms_level(std::span<const float> samples);

// The speech-model library's prompt echo ("language none", "language English"): no speech.
bool is_prompt_echo(std::string_view text);

}  // namespace vistrel::audio
