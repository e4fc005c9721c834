#include "vistrel/audio/vad/vad_engine.hpp"

#include <cmath>

namespace vistrel::audio {

std::int16_t to_i16_sample(float sample) noexcept {
  if (std::isnan(sample)) return 0;
  const float v = std::trunc(sample * 32767.0f);
  if (v >= 32767.0f) return 32767;
  if (v <= -32768.0f) return -32768;
  return static_cast<std::int16_t>(v);
}

std::expected<std::unique_ptr<WebRtcVadEngine>, AudioError> WebRtcVadEngine::create() {
  auto fvad = Fvad::create();
  if (!fvad) {
    return std::unexpected(
        audio_error(AudioErrorKind::vad, "fvad_new() did not return a valid instance (memory allocation error)"));
  }
  fvad->set_sample_rate(kSampleRate);
  fvad->set_mode(kMode);
  return std::unique_ptr<WebRtcVadEngine>(new WebRtcVadEngine(std::move(*fvad)));
}

std::expected<bool, AudioError> WebRtcVadEngine::is_voice(std::span<const float> frame) {
  constexpr std::size_t k30 = kSampleRate * 30 / 1000, k20 = kSampleRate * 20 / 1000, k10 = kSampleRate / 100;
  if (frame.size() < k10) return std::unexpected(audio_error(AudioErrorKind::vad, "WebRTC VAD error: ()"));
  buf_.resize(frame.size());
  for (std::size_t i = 0; i < frame.size(); ++i) buf_[i] = to_i16_sample(frame[i]);
  fvad_.set_mode(kMode);
  std::span<const std::int16_t> rest(buf_);
  int pieces = 0, voiced = 0;
  while (!rest.empty()) {
    const std::size_t n = rest.size() >= k30 ? k30 : rest.size() >= k20 ? k20 : rest.size() >= k10 ? k10 : 0;
    if (n == 0) break;
    const int r = fvad_.process(rest.first(n));
    if (r < 0) return std::unexpected(audio_error(AudioErrorKind::vad, "WebRTC VAD error: ()"));
    ++pieces;
    voiced += r;
    rest = rest.subspan(n);
  }
  return voiced * 2 >= pieces;
}

std::expected<SpeechStatus, AudioError> WebRtcVadEngine::speech_status(std::span<const float> frame) {
  auto v = is_voice(frame);
  if (!v) return std::unexpected(std::move(v).error());
  return *v ? SpeechStatus::Speech : SpeechStatus::Silence;
}

}  // namespace vistrel::audio
