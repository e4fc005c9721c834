#pragma once
// The hand-off of every recorded buffer to live meeting transcription: a 512-slot broadcast the
// live listeners subscribe to, and two flags owned by live meeting transcription.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vistrel/audio/core/device.hpp"
#include "vistrel/runtime/broadcast.hpp"

namespace vistrel::audio {

inline constexpr std::size_t kLiveAudioCapacity = 512;

// One forwarded buffer (after gap filling). Travels through a channel, hence the constructor.
struct LiveAudioChunk {
  std::string device_name;  // the plain name, without the direction
  std::shared_ptr<const std::vector<float>> samples;
  std::uint64_t timestamp_ms = 0;  // Unix milliseconds when forwarded
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 1;
  DeviceType device_type = DeviceType::Input;

  LiveAudioChunk() = default;
  LiveAudioChunk(std::string name, std::shared_ptr<const std::vector<float>> s, std::uint64_t ts, std::uint32_t rate,
                 DeviceType type)
      : device_name(std::move(name)), samples(std::move(s)), timestamp_ms(ts), sample_rate(rate), device_type(type) {}
};

struct LiveAudioTap {
  runtime::broadcast::Sender<LiveAudioChunk> sender;
  // Buffers are forwarded only while set.
  std::shared_ptr<std::atomic<bool>> session_active;
  // Set while live meeting transcription transcribes; the audio handler then skips its own
  // transcription of the segments (they stay pending).
  std::shared_ptr<std::atomic<bool>> transcript_flowing;

  // 512 slots, both flags false.
  static LiveAudioTap create();
};

}  // namespace vistrel::audio
