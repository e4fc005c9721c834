#pragma once
// The glue that files finished transcriptions into the hot frame cache. Built for the audio
// manager; this build records no audio, so the start-up installs it nowhere yet.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vistrel/runtime/task.hpp"

namespace vistrel::engine {
class HotFrameCache;
}

namespace vistrel::engine::record {

// What the audio manager reports for one transcription.
struct TranscriptionRecord {
  std::string transcription;
  std::string device_name;
  bool is_input_device = false;
  std::string audio_path;
  std::int64_t audio_chunk_id = -1;
  std::optional<double> start_time, end_time;
  std::optional<std::int64_t> speaker_id;
  std::optional<std::string> speaker_name;
  double duration_secs = 0;
  std::int64_t timestamp_secs = 0;  // whole seconds since the Unix epoch
};

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// The record's seconds as a UTC time; outside what the time type holds, `now`.
TimePoint transcription_time(std::int64_t secs, TimePoint now);

// Files one transcription into the cache (push_audio).
boost::asio::awaitable<void> hot_cache_audio_insert_task(TranscriptionRecord record, TimePoint at,
                                                         std::shared_ptr<HotFrameCache> cache);

// The hook: converts the time and spawns the insertion on `rt`; returns at once. Safe from any thread.
std::function<void(const TranscriptionRecord&)> audio_timeline_hook(runtime::Handle rt,
                                                                    std::shared_ptr<HotFrameCache> cache);

}  // namespace vistrel::engine::record
