#include "vistrel/audio/transcription/audio_encoding.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <lame/lame.h>

#include "vistrel/audio/utils/audio/resample.hpp"

namespace vistrel::audio::transcription {
namespace {

constexpr std::size_t kFlushBytes = 7200;

AudioError encoder_error(std::string_view step, int code) {
  return audio_error(AudioErrorKind::transcription, fmt::format("{}: lame error {}", step, code));
}

std::int16_t to_pcm16(float s) {
  // NaN clamps to 0 so a corrupt sample cannot turn into an undefined conversion.
  const float c = std::isnan(s) ? 0.0F : std::clamp(s, -1.0F, 1.0F);
  return static_cast<std::int16_t>(c * 32767.0F);
}

struct LameFree {
  void operator()(lame_global_flags* g) const noexcept { lame_close(g); }
};

}  // namespace

std::expected<EncodedAudio, AudioError> encode_mp3(std::span<const float> samples, std::uint32_t sample_rate) {
  std::unique_ptr<lame_global_flags, LameFree> lame(lame_init());
  if (!lame) return std::unexpected(audio_error(AudioErrorKind::transcription, "failed to create mp3lame encoder"));
  if (int rc = lame_set_num_channels(lame.get(), 1); rc < 0) return std::unexpected(encoder_error("set channels", rc));
  lame_set_mode(lame.get(), MONO);
  const int rate = static_cast<int>(std::min<std::uint32_t>(sample_rate, INT_MAX));
  if (int rc = lame_set_in_samplerate(lame.get(), rate); rc < 0) {
    return std::unexpected(encoder_error("set sample rate", rc));
  }
  lame_set_VBR(lame.get(), vbr_off);
  if (int rc = lame_set_brate(lame.get(), 64); rc < 0) return std::unexpected(encoder_error("set bitrate", rc));
  if (int rc = lame_set_quality(lame.get(), 5); rc < 0) return std::unexpected(encoder_error("set quality", rc));
  if (int rc = lame_init_params(lame.get()); rc < 0) return std::unexpected(encoder_error("build encoder", rc));

  std::vector<std::int16_t> pcm(samples.size());
  std::transform(samples.begin(), samples.end(), pcm.begin(), to_pcm16);
  const std::size_t cap = (samples.size() * 5 + 3) / 4 + kFlushBytes;
  std::string out(cap + kFlushBytes, '\0');
  auto* buf = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  // LAME takes an int sample count; feed long buffers in pieces.
  constexpr std::size_t kPiece = 1 << 20;
  for (std::size_t off = 0; off < pcm.size(); off += kPiece) {
    const auto n = static_cast<int>(std::min(kPiece, pcm.size() - off));
    const int rc = lame_encode_buffer(lame.get(), pcm.data() + off, pcm.data() + off, n, buf + written,
                                      static_cast<int>(cap - static_cast<std::size_t>(written)));
    if (rc < 0) return std::unexpected(encoder_error("mp3 encode failed", rc));
    written += rc;
  }
  const int flushed = lame_encode_flush(lame.get(), buf + written, static_cast<int>(kFlushBytes));
  if (flushed < 0) return std::unexpected(encoder_error("mp3 encode failed", flushed));
  out.resize(static_cast<std::size_t>(written + flushed));
  return EncodedAudio{std::move(out), "audio/mpeg"};
}

std::expected<EncodedAudio, AudioError> deepgram_encode_mp3(std::span<const float> samples, std::uint32_t sample_rate) {
  return encode_mp3(samples, sample_rate);
}

std::expected<EncodedAudio, AudioError> openai_compatible_encode_mp3(std::span<const float> samples,
                                                                     std::uint32_t sample_rate) {
  if (sample_rate < 44100) return encode_mp3(samples, sample_rate);
  auto at16k = resample_audio(samples, sample_rate);
  if (!at16k) return std::unexpected(std::move(at16k).error());
  return encode_mp3(*at16k, kTargetSampleRate);
}

std::string encode_wav_pcm16(std::span<const float> samples, std::uint32_t sample_rate) {
  const auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
  std::string out;
  out.reserve(44 + data_size);
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto u16 = [&](std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  };
  out += "RIFF";
  u32(data_size + 36);
  out += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(sample_rate);
  u32(sample_rate * 2);
  u16(2);
  u16(16);
  out += "data";
  u32(data_size);
  for (float s : samples) u16(static_cast<std::uint16_t>(to_pcm16(s)));
  return out;
}

}  // namespace vistrel::audio::transcription
