#include "vistrel/audio/vad/fvad.hpp"

#include <cstdlib>
#include <utility>

#include <webrtc_vad.h>

namespace vistrel::audio {

namespace {
VadInst* inst(void* mem) { return static_cast<VadInst*>(mem); }
}  // namespace

void Fvad::Free::operator()(void* p) const noexcept { std::free(p); }

Fvad::Fvad(std::unique_ptr<void, Free> mem) noexcept : mem_(std::move(mem)) {}
Fvad::Fvad(Fvad&&) noexcept = default;
Fvad& Fvad::operator=(Fvad&&) noexcept = default;
Fvad::~Fvad() = default;

std::optional<Fvad> Fvad::create() noexcept {
  // WebRtcVad_Create does not check its malloc; the caller-memory variant lets us.
  const int size = WebRtcVad_CreateUser(nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::unique_ptr<void, Free> mem(std::malloc(static_cast<std::size_t>(size)));
  if (!mem || WebRtcVad_CreateUser(mem.get(), static_cast<std::size_t>(size)) != 0) return std::nullopt;
  Fvad vad(std::move(mem));
  if (WebRtcVad_Init(inst(vad.mem_.get())) != 0) return std::nullopt;
  return vad;
}

void Fvad::reset() noexcept {
  if (!mem_) return;  // moved-from
  WebRtcVad_Init(inst(mem_.get()));
  mode_ = 0;
  sample_rate_ = 8000;
}

int Fvad::set_mode(int mode) noexcept {
  if (!mem_ || mode < 0 || mode > 3) return -1;
  if (WebRtcVad_set_mode(inst(mem_.get()), mode) != 0) return -1;
  mode_ = mode;
  return 0;
}

int Fvad::set_sample_rate(int sample_rate) noexcept {
  switch (sample_rate) {
    case 8000:
    case 16000:
    case 32000:
    case 48000:
      sample_rate_ = sample_rate;
      return 0;
    default:
      return -1;
  }
}

bool Fvad::valid_frame_length(int sample_rate, std::size_t samples) noexcept {
  return WebRtcVad_ValidRateAndFrameLength(sample_rate, samples) == 0;
}

int Fvad::process(std::span<const std::int16_t> frame) noexcept {
  if (!mem_ || !valid_frame_length(sample_rate_, frame.size())) return -1;
  return WebRtcVad_Process(inst(mem_.get()), sample_rate_, frame.data(), frame.size());
}

}  // namespace vistrel::audio
