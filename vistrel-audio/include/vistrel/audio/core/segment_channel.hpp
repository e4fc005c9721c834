#pragma once
// The two channels of the audio road: segments from every recording loop to the audio handler,
// and results from segment processing to the transcript handler. Both ends are shared handles, so
// a restarted handler reads the same channel. Capacity 0 is a rendezvous: a send completes only
// when the receiver takes the value.
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "vistrel/audio/transcription/handle_new_transcript.hpp"
#include "vistrel/audio/transcription/stt.hpp"
#include "vistrel/audio/transcription/types.hpp"
#include "vistrel/runtime/mpsc.hpp"

namespace vistrel::audio {

using SegmentSender = runtime::mpsc::Sender<AudioInput>;
using SegmentReceiver = runtime::mpsc::Receiver<AudioInput>;

struct SegmentChannel {
  std::shared_ptr<SegmentSender> sender;
  std::shared_ptr<SegmentReceiver> receiver;
};
SegmentChannel make_segment_channel(std::size_t capacity);

struct ResultsChannel {
  std::shared_ptr<ResultsSender> sender;
  std::shared_ptr<ResultsReceiver> receiver;
};
ResultsChannel make_results_channel(std::size_t capacity);

// Both channels' capacity from the settings' device tier (letter case ignored): "high" 1000,
// "mid" or "medium" 500, "low" 100, anything else or none 1000.
std::size_t audio_channel_capacity_for_tier(std::optional<std::string_view> tier);

}  // namespace vistrel::audio
