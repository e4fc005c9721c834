#include "vistrel/audio/transcription/audio_encoding.hpp"

namespace vistrel::audio::transcription {

std::expected<EncodedAudio, AudioError> encode_mp3(std::span<const float>, std::uint32_t) {
  return std::unexpected(audio_error(AudioErrorKind::transcription, "not built yet"));
}
std::expected<EncodedAudio, AudioError> deepgram_encode_mp3(std::span<const float> s, std::uint32_t r) {
  return encode_mp3(s, r);
}
std::expected<EncodedAudio, AudioError> openai_compatible_encode_mp3(std::span<const float> s, std::uint32_t r) {
  return encode_mp3(s, r);
}
std::string encode_wav_pcm16(std::span<const float>, std::uint32_t) { return {}; }

}  // namespace vistrel::audio::transcription
