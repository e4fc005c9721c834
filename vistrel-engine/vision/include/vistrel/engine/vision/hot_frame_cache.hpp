#pragma once
// The in-memory index of the current UTC day's frames and audio transcripts: filled by the
// capture loops and the audio side, warmed with the last 24 hours at start-up, read by the
// frame streaming routes, trimmed by data deletion and rewritten by snapshot compaction.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/capture/paired_capture.hpp"
#include "vistrel/db/record_types.hpp"
#include "vistrel/engine/capture/capture_trigger.hpp"
#include "vistrel/engine/capture/event_driven_capture.hpp"
#include "vistrel/runtime/broadcast.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/watch.hpp"

namespace vistrel::db {
class DatabaseManager;
}

namespace vistrel::engine {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;
// Immutable shared text: copying a record costs reference-count increments only.
using SharedText = std::shared_ptr<const std::string>;
SharedText shared_text(std::string s);

inline constexpr std::size_t HOT_TEXT_PREVIEW_CHARS = 200;
inline constexpr double HOT_SNAPSHOT_FPS = 0.033;
inline constexpr std::size_t HOT_CHANNEL_CAPACITY = 256;
inline constexpr std::size_t HOT_WARM_ROW_CAP = 10000;

struct HotFrame {
  std::int64_t frame_id = 0;
  UtcTime timestamp{};
  SharedText device_name;
  SharedText app_name;
  SharedText window_name;
  SharedText text_preview;
  SharedText file_path;
  SharedText capture_trigger;
  std::optional<SharedText> browser_url;
  std::int64_t offset_index = 0;
  double fps = HOT_SNAPSHOT_FPS;
  std::optional<SharedText> machine_id;
};

struct HotAudio {
  UtcTime timestamp{};
  SharedText transcription;
  SharedText device_name;
  bool is_input_device = false;
  SharedText audio_path;
  std::int64_t audio_chunk_id = -1;
  std::optional<double> start_time, end_time;
  std::optional<std::int64_t> speaker_id;
  std::optional<SharedText> speaker_name;
  double duration_secs = 0;
};

// The frame stream's records (owned texts).
struct StreamAudioEntry {
  std::string transcription;
  std::string device_name;
  std::string audio_file_path;
  std::optional<std::string> speaker_name;
  std::optional<double> start_offset, end_offset;
  std::optional<std::int64_t> speaker_id;
  std::int64_t audio_chunk_id = 0;
  double duration_secs = 0;
  bool is_input = false;
};
struct StreamDeviceFrame {
  std::int64_t frame_id = 0;
  std::string device_name;
  std::string file_path;
  std::string app_name;
  std::string window_name;
  std::string text;
  std::optional<std::string> browser_url;
  std::optional<std::string> machine_id;
  std::vector<StreamAudioEntry> audio;
  std::string transcript;  // the record's transcriptions joined (database frames; not sent)
};
struct StreamFrame {
  UtcTime timestamp{};
  std::int64_t offset_index = 0;
  double fps = 0;
  std::optional<std::string> text;  // left absent
  std::vector<StreamDeviceFrame> devices;
};

// The first `n` Unicode scalar values of UTF-8 text (never cut inside a character).
std::string utf8_prefix(std::string_view text, std::size_t n);

// [start, end] frames and audio for the warm; the default reads timeline_range_query.
using WarmSource =
    std::function<boost::asio::awaitable<std::expected<db::TimeSeriesChunk, std::string>>(UtcTime, UtcTime)>;
WarmSource db_warm_source(std::shared_ptr<db::DatabaseManager> db);

struct CompactionUpdate {
  std::string chunk_path;
  std::int64_t offset_index = 0;
  double fps = 0;
};

class HotFrameCache final : public FrameSink {
 public:
  using FrameKey = std::pair<UtcTime, std::int64_t>;
  // `clock` supplies the UTC date (system_now) and the monotonic deadline of wait_warm.
  explicit HotFrameCache(std::shared_ptr<runtime::Clock> clock = nullptr);

  // The capture loop's entry; it never waits (store_frame does the work).
  boost::asio::awaitable<void> push_frame(std::string device_name, PairedCaptureResult frame,
                                          CaptureTrigger trigger) override;
  void store_frame(std::string_view monitor_name, const capture::PairedCaptureResult& result,
                   const CaptureTrigger& trigger);
  void push_audio(HotAudio audio);
  boost::asio::awaitable<void> warm_from_db(std::shared_ptr<db::DatabaseManager> db);
  boost::asio::awaitable<void> warm_from(WarmSource source);
  boost::asio::awaitable<void> wait_warm(runtime::Duration timeout);
  bool is_warm() const;

  runtime::broadcast::Receiver<HotFrame> subscribe_frames() const { return frames_tx_.subscribe(); }
  runtime::broadcast::Receiver<HotAudio> subscribe_audio() const { return audio_tx_.subscribe(); }
  std::optional<UtcTime> oldest_timestamp() const;
  bool covers_today(UtcTime t) const;

  // The frames of [start, end] in key order (copies share their texts).
  std::vector<HotFrame> frames_in_range(UtcTime start, UtcTime end) const;
  // Calls `fn` for each frame of [start, end] in key order under the read lock.
  void for_each_in_range(UtcTime start, UtcTime end, const std::function<void(const HotFrame&)>& fn) const;
  std::vector<StreamAudioEntry> audio_near(UtcTime t) const;
  static StreamFrame to_stream_frame(const HotFrame& frame, std::vector<StreamAudioEntry> audio);

  void remove_range(UtcTime start, UtcTime end);
  void apply_compaction(const std::unordered_map<std::int64_t, CompactionUpdate>& updates);

  std::size_t frame_count() const;
  std::size_t audio_count() const;
  // Receivers of the two broadcasts still open (leak checks).
  std::size_t subscriber_count() const { return frames_tx_.receiver_count() + audio_tx_.receiver_count(); }

 private:
  void day_rollover();
  std::uint32_t today() const;

  std::shared_ptr<runtime::Clock> clock_;
  mutable std::shared_mutex frames_mu_, audio_mu_, day_mu_, oldest_mu_;
  std::map<FrameKey, HotFrame> frames_;
  std::map<UtcTime, std::vector<HotAudio>> audio_;
  std::uint32_t current_day_ = 0;
  std::optional<UtcTime> oldest_;
  runtime::broadcast::Sender<HotFrame> frames_tx_;
  runtime::broadcast::Sender<HotAudio> audio_tx_;
  runtime::watch::Sender<bool> warm_tx_;
  runtime::watch::Receiver<bool> warm_rx_;
};

}  // namespace vistrel::engine
