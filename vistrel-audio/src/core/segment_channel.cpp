#include "vistrel/audio/core/segment_channel.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace vistrel::audio {

SegmentChannel make_segment_channel(std::size_t capacity) {
  auto [tx, rx] = runtime::mpsc::channel<AudioInput>(capacity);
  return SegmentChannel{std::make_shared<SegmentSender>(std::move(tx)),
                        std::make_shared<SegmentReceiver>(std::move(rx))};
}

ResultsChannel make_results_channel(std::size_t capacity) {
  auto [tx, rx] = runtime::mpsc::channel<TranscriptionResult>(capacity);
  return ResultsChannel{std::make_shared<ResultsSender>(std::move(tx)),
                        std::make_shared<ResultsReceiver>(std::move(rx))};
}

std::size_t audio_channel_capacity_for_tier(std::optional<std::string_view> tier) {
  if (!tier) return 1000;
  std::string t(*tier);
  std::ranges::transform(t, t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (t == "mid" || t == "medium") return 500;
  if (t == "low") return 100;
  return 1000;
}

}  // namespace vistrel::audio
