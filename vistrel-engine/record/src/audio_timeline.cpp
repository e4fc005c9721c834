#include "vistrel/engine/record/audio_timeline.hpp"

#include <limits>

#include "vistrel/engine/vision/hot_frame_cache.hpp"

namespace vistrel::engine::record {

TimePoint transcription_time(std::int64_t secs, TimePoint now) {
  // Nanosecond time points hold about ±292 years around 1970.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (secs > kLimit || secs < -kLimit) return now;
  return TimePoint(std::chrono::seconds(secs));
}

boost::asio::awaitable<void> hot_cache_audio_insert_task(TranscriptionRecord r, TimePoint at,
                                                         std::shared_ptr<HotFrameCache> cache) {
  HotAudio a;
  a.timestamp = at;
  a.transcription = std::make_shared<const std::string>(std::move(r.transcription));
  a.device_name = std::make_shared<const std::string>(std::move(r.device_name));
  a.audio_path = std::make_shared<const std::string>(std::move(r.audio_path));
  a.is_input_device = r.is_input_device;
  a.audio_chunk_id = r.audio_chunk_id;
  a.start_time = r.start_time;
  a.end_time = r.end_time;
  a.speaker_id = r.speaker_id;
  if (r.speaker_name) a.speaker_name = std::make_shared<const std::string>(std::move(*r.speaker_name));
  a.duration_secs = r.duration_secs;
  cache->push_audio(std::move(a));
  co_return;
}

std::function<void(const TranscriptionRecord&)> audio_timeline_hook(runtime::Handle rt,
                                                                    std::shared_ptr<HotFrameCache> cache) {
  return [rt, cache](const TranscriptionRecord& record) {
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    const auto at = transcription_time(record.timestamp_secs, now);
    (void)runtime::spawn(rt, "hot_cache_audio_insert", hot_cache_audio_insert_task(record, at, cache));
  };
}

}  // namespace vistrel::engine::record
