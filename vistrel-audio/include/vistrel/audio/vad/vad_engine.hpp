#pragma once
// Voice activity, frame by frame, behind one interface: the WebRTC detector (libfvad) and the
// Silero model (vad/silero.hpp). An engine is not safe for simultaneous use; its owner keeps it
// behind one lock. Neither engine is ever reset: its state runs on across segments and devices.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "vistrel/audio/error.hpp"
#include "vistrel/audio/vad/fvad.hpp"

namespace vistrel::audio {

enum class SpeechStatus : std::uint8_t { Speech, Silence, Undecided };

class VadEngine {
 public:
  virtual ~VadEngine() = default;
  // Frames are mono f32 samples at 16 kHz, nominally in [-1, 1].
  virtual std::expected<bool, AudioError> is_voice(std::span<const float> frame) = 0;
  virtual std::expected<SpeechStatus, AudioError> speech_status(std::span<const float> frame) = 0;
  virtual void set_speech_threshold(std::optional<float> threshold) = 0;
};

// ×32767, truncated toward zero, saturated; NaN is 0.
std::int16_t to_i16_sample(float sample) noexcept;

// libfvad at 16000 Hz in mode 2. A frame is cut into 30 ms pieces; a rest of 20 or 10 ms is one
// more piece and a shorter rest is ignored; the frame is speech when at least half of its pieces
// are voiced. Frames under 10 ms (160 samples) are "WebRTC VAD error: ()".
class WebRtcVadEngine final : public VadEngine {
 public:
  static std::expected<std::unique_ptr<WebRtcVadEngine>, AudioError> create();

  std::expected<bool, AudioError> is_voice(std::span<const float> frame) override;
  std::expected<SpeechStatus, AudioError> speech_status(std::span<const float> frame) override;
  void set_speech_threshold(std::optional<float>) override {}

  static constexpr int kSampleRate = 16000;
  static constexpr int kMode = 2;

 private:
  explicit WebRtcVadEngine(Fvad fvad) : fvad_(std::move(fvad)) {}
  Fvad fvad_;
};

}  // namespace vistrel::audio
