#include "vistrel/audio/vad/vad_engine.hpp"

#include <array>

namespace vistrel::audio {

std::int16_t to_i16_sample(float sample) noexcept {
  // Branch-free so the frame loop vectorises: clamp (the cast truncates toward zero), NaN to 0.
  const float s = sample * 32767.0f;
  float c = s < -32768.0f ? -32768.0f : s;
  c = c > 32767.0f ? 32767.0f : c;
  c = s == s ? c : 0.0f;
  return static_cast<std::int16_t>(c);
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

namespace {

// One piece of a compile-time length: a fixed trip count lets the conversion vectorise.
template <std::size_t N>
int classify(Fvad& fvad, const float* samples) {
  std::array<std::int16_t, N> pcm;
  for (std::size_t i = 0; i < N; ++i) pcm[i] = to_i16_sample(samples[i]);
  return fvad.process(pcm);
}

}  // namespace

std::expected<bool, AudioError> WebRtcVadEngine::is_voice(std::span<const float> frame) {
  constexpr std::size_t k30 = kSampleRate * 30 / 1000, k20 = kSampleRate * 20 / 1000, k10 = kSampleRate / 100;
  if (frame.size() < k10) return std::unexpected(audio_error(AudioErrorKind::vad, "WebRTC VAD error: ()"));
  fvad_.set_mode(kMode);
  int pieces = 0, voiced = 0;
  std::size_t at = 0;
  for (;;) {
    const std::size_t left = frame.size() - at;
    int r;
    if (left >= k30) {
      r = classify<k30>(fvad_, frame.data() + at);
      at += k30;
    } else if (left >= k20) {
      r = classify<k20>(fvad_, frame.data() + at);
      at += k20;
    } else if (left >= k10) {
      r = classify<k10>(fvad_, frame.data() + at);
      at += k10;
    } else {
      break;
    }
    if (r < 0) return std::unexpected(audio_error(AudioErrorKind::vad, "WebRTC VAD error: ()"));
    ++pieces;
    voiced += r;
    if (left < k30) break;  // a 20 or 10 ms rest is the last piece
  }
  return voiced * 2 >= pieces;
}

std::expected<SpeechStatus, AudioError> WebRtcVadEngine::speech_status(std::span<const float> frame) {
  auto v = is_voice(frame);
  if (!v) return std::unexpected(std::move(v).error());
  return *v ? SpeechStatus::Speech : SpeechStatus::Silence;
}

}  // namespace vistrel::audio
