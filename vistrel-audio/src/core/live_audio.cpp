#include "vistrel/audio/core/live_audio.hpp"

namespace vistrel::audio {

LiveAudioTap LiveAudioTap::create() {
  auto [tx, rx] = runtime::broadcast::channel<LiveAudioChunk>(kLiveAudioCapacity);
  return LiveAudioTap{std::move(tx), std::make_shared<std::atomic<bool>>(false),
                      std::make_shared<std::atomic<bool>>(false)};
}

}  // namespace vistrel::audio
