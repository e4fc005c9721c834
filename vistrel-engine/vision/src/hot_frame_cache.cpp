#include "vistrel/engine/vision/hot_frame_cache.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <date/date.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/record_types.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::engine {
namespace {
constexpr std::string_view kTarget = "vistrel_engine::hot_frame_cache";

const SharedText& empty_text() {
  static const SharedText e = std::make_shared<const std::string>();
  return e;
}

// (year, day of year 1..366) of a UTC instant.
std::pair<int, std::uint32_t> year_and_day(std::chrono::system_clock::time_point t) {
  auto day = std::chrono::floor<std::chrono::days>(t);
  date::year_month_day ymd{day};
  auto jan1 = date::sys_days{ymd.year() / date::January / 1};
  return {static_cast<int>(ymd.year()), static_cast<std::uint32_t>((day - jan1).count() + 1)};
}

std::string time_text(UtcTime t) { return date::format("%FT%TZ", t); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Null texts (records built field by field) read as empty.
std::string text_of(const SharedText& t) { return t ? *t : std::string(); }

StreamAudioEntry to_entry(const HotAudio& a) {
  StreamAudioEntry e;
  e.transcription = text_of(a.transcription);
  e.device_name = text_of(a.device_name);
  e.audio_file_path = text_of(a.audio_path);
  if (a.speaker_name) e.speaker_name = text_of(*a.speaker_name);
  e.start_offset = a.start_time;
  e.end_offset = a.end_time;
  e.speaker_id = a.speaker_id;
  e.audio_chunk_id = a.audio_chunk_id;
  e.duration_secs = a.duration_secs;
  e.is_input = a.is_input_device;
  return e;
}
}  // namespace

SharedText shared_text(std::string s) {
  if (s.empty()) return empty_text();
  return std::make_shared<const std::string>(std::move(s));
}

std::string utf8_prefix(std::string_view text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    i = std::min(text.size(), i + len);
    ++count;
  }
  return std::string(text.substr(0, i));
}

WarmSource db_warm_source(std::shared_ptr<db::DatabaseManager> db) {
  return [db = std::move(db)](UtcTime start,
                              UtcTime end) -> boost::asio::awaitable<std::expected<db::TimeSeriesChunk, std::string>> {
    auto r = co_await db->timeline_range_query(start, end);
    if (!r) co_return std::unexpected(r.error().message);
    co_return std::move(*r);
  };
}

HotFrameCache::HotFrameCache(std::shared_ptr<runtime::Clock> clock)
    : clock_(clock ? std::move(clock) : runtime::real_clock()),
      frames_tx_(runtime::broadcast::channel<HotFrame>(HOT_CHANNEL_CAPACITY).first),
      audio_tx_(runtime::broadcast::channel<HotAudio>(HOT_CHANNEL_CAPACITY).first),
      warm_tx_(runtime::watch::channel<bool>(false).first),
      warm_rx_(warm_tx_.subscribe()) {
  current_day_ = today();
}

std::uint32_t HotFrameCache::today() const { return year_and_day(clock_->system_now()).second; }

void HotFrameCache::day_rollover() {
  auto day = today();
  std::unique_lock lk(day_mu_);
  if (current_day_ == day) return;
  log::info(kTarget, "hot_frame_cache: day rollover ({} -> {}), clearing cache", current_day_, day);
  {
    std::unique_lock f(frames_mu_);
    frames_.clear();
  }
  {
    std::unique_lock a(audio_mu_);
    audio_.clear();
  }
  {
    std::unique_lock o(oldest_mu_);
    oldest_.reset();
  }
  current_day_ = day;
}

boost::asio::awaitable<void> HotFrameCache::push_frame(std::string device_name, PairedCaptureResult frame,
                                                       CaptureTrigger trigger) {
  store_frame(device_name, frame, trigger);
  co_return;
}

void HotFrameCache::store_frame(std::string_view monitor_name, const capture::PairedCaptureResult& result,
                                const CaptureTrigger& trigger) {
  HotFrame f;
  f.frame_id = result.frame_id;
  f.timestamp = result.captured_at;
  f.device_name = shared_text(std::string(monitor_name));
  f.app_name = shared_text(result.app_name.value_or(""));
  f.window_name = shared_text(result.window_name.value_or(""));
  f.text_preview = shared_text(utf8_prefix(result.text, HOT_TEXT_PREVIEW_CHARS));
  f.file_path = shared_text(result.snapshot_path);
  f.capture_trigger = shared_text(std::string(trigger.label()));
  if (result.browser_url) f.browser_url = shared_text(*result.browser_url);
  day_rollover();
  {
    std::unique_lock lk(oldest_mu_);
    if (!oldest_ || *oldest_ > f.timestamp) oldest_ = f.timestamp;
  }
  {
    std::unique_lock lk(frames_mu_);
    frames_.insert_or_assign(FrameKey{f.timestamp, f.frame_id}, f);
  }
  (void)frames_tx_.send(std::move(f));
}

void HotFrameCache::push_audio(HotAudio audio) {
  day_rollover();
  {
    std::unique_lock lk(audio_mu_);
    audio_[audio.timestamp].push_back(audio);
  }
  (void)audio_tx_.send(std::move(audio));
}

boost::asio::awaitable<void> HotFrameCache::warm_from_db(std::shared_ptr<db::DatabaseManager> db) {
  co_await warm_from(db_warm_source(std::move(db)));
}

boost::asio::awaitable<void> HotFrameCache::warm_from(WarmSource source) {
  auto end = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_->system_now());
  UtcTime start = end - std::chrono::hours(24);
  log::info(kTarget, "hot_frame_cache: warming from DB ({} to {})", time_text(start), time_text(end));
  auto r = co_await source(start, end);
  if (!r) {
    log::warn(kTarget, "hot_frame_cache: failed to warm from DB: {}", r.error());
  } else {
    std::size_t inserted = 0;
    std::optional<UtcTime> oldest_loaded;
    {
      std::unique_lock lk(frames_mu_);
      for (const auto& fd : r->frames) {
        HotFrame f;
        f.frame_id = fd.frame_id;
        f.timestamp = fd.timestamp;
        f.offset_index = fd.offset_index;
        f.fps = fd.fps;
        if (fd.machine_id) f.machine_id = shared_text(*fd.machine_id);
        f.capture_trigger = empty_text();
        if (!fd.ocr_entries.empty()) {
          const auto& e = fd.ocr_entries.front();
          if (lower(e.app_name).find("vistrel") != std::string::npos) continue;
          f.device_name = shared_text(e.device_name);
          f.app_name = shared_text(e.app_name);
          f.window_name = shared_text(e.window_name);
          f.text_preview = shared_text(utf8_prefix(e.text, HOT_TEXT_PREVIEW_CHARS));
          f.file_path = shared_text(e.video_file_path);
          if (e.browser_url) f.browser_url = shared_text(*e.browser_url);
        } else {
          f.device_name = f.app_name = f.window_name = f.text_preview = f.file_path = empty_text();
        }
        if (!oldest_loaded || f.timestamp < *oldest_loaded) oldest_loaded = f.timestamp;
        frames_.insert_or_assign(FrameKey{f.timestamp, f.frame_id}, std::move(f));
        ++inserted;
      }
    }
    // The transcripts heard around each frame, so a restart does not lose the day's audio.
    for (const auto& fd : r->frames) {
      if (fd.audio_entries.empty()) continue;
      std::unique_lock lk(audio_mu_);
      auto& list = audio_[fd.timestamp];
      for (const auto& e : fd.audio_entries) {
        HotAudio a;
        a.timestamp = fd.timestamp;
        a.transcription = shared_text(e.transcription);
        a.device_name = shared_text(e.device_name);
        a.is_input_device = e.is_input;
        a.audio_path = shared_text(e.audio_file_path);
        a.audio_chunk_id = e.audio_chunk_id;
        a.start_time = e.start_time;
        a.end_time = e.end_time;
        a.speaker_id = e.speaker_id;
        if (e.speaker_name) a.speaker_name = shared_text(*e.speaker_name);
        a.duration_secs = e.duration_secs;
        list.push_back(std::move(a));
      }
    }
    if (inserted > 0) {
      // At the row cap the rows stop short of the window start: claim only what is held.
      UtcTime coverage = r->frames.size() >= HOT_WARM_ROW_CAP && oldest_loaded ? *oldest_loaded : start;
      {
        std::unique_lock lk(oldest_mu_);
        oldest_ = coverage;
      }
      log::info(kTarget, "hot_frame_cache: warmed with {} frame entries, coverage from {}", inserted,
                time_text(coverage));
    } else {
      log::info(kTarget, "hot_frame_cache: warmed with {} frame entries, coverage from {}", 0, time_text(start));
    }
  }
  warm_tx_.send(true);
}

bool HotFrameCache::is_warm() const { return warm_rx_.borrow(); }

boost::asio::awaitable<void> HotFrameCache::wait_warm(runtime::Duration timeout) {
  auto rx = warm_rx_;
  if (rx.borrow_and_update()) co_return;
  auto deadline = co_await runtime::now() + timeout;
  for (;;) {
    auto r = co_await runtime::timeout_at(deadline, rx.changed());
    if (!r) {
      log::warn(kTarget, "hot_frame_cache: wait_warm timed out after {}ms",
                std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
      co_return;
    }
    if (!*r || rx.borrow_and_update()) co_return;  // closed, or warm
  }
}

std::optional<UtcTime> HotFrameCache::oldest_timestamp() const {
  std::shared_lock lk(oldest_mu_);
  return oldest_;
}

bool HotFrameCache::covers_today(UtcTime t) const {
  auto [year, day] = year_and_day(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  auto now_year = year_and_day(clock_->system_now()).first;
  std::shared_lock lk(day_mu_);
  return day == current_day_ && year == now_year;
}

void HotFrameCache::for_each_in_range(UtcTime start, UtcTime end,
                                      const std::function<void(const HotFrame&)>& fn) const {
  if (end < start) return;
  std::shared_lock lk(frames_mu_);
  auto it = frames_.lower_bound(FrameKey{start, INT64_MIN});
  auto stop = frames_.upper_bound(FrameKey{end, INT64_MAX});
  for (; it != stop; ++it) fn(it->second);
}

std::vector<HotFrame> HotFrameCache::frames_in_range(UtcTime start, UtcTime end) const {
  std::vector<HotFrame> out;
  for_each_in_range(start, end, [&](const HotFrame& f) { out.push_back(f); });
  return out;
}

std::vector<StreamAudioEntry> HotFrameCache::audio_near(UtcTime t) const {
  std::vector<StreamAudioEntry> out;
  std::shared_lock lk(audio_mu_);
  auto it = audio_.lower_bound(t - std::chrono::seconds(60));
  auto stop = audio_.upper_bound(t + std::chrono::seconds(60));
  for (; it != stop; ++it)
    for (const auto& a : it->second) out.push_back(to_entry(a));
  return out;
}

StreamFrame HotFrameCache::to_stream_frame(const HotFrame& f, std::vector<StreamAudioEntry> audio) {
  StreamFrame s;
  s.timestamp = f.timestamp;
  s.offset_index = f.offset_index;
  s.fps = f.fps;
  StreamDeviceFrame d;
  d.frame_id = f.frame_id;
  d.device_name = text_of(f.device_name);
  d.file_path = text_of(f.file_path);
  d.app_name = text_of(f.app_name);
  d.window_name = text_of(f.window_name);
  d.text = text_of(f.text_preview);
  if (f.browser_url) d.browser_url = text_of(*f.browser_url);
  if (f.machine_id) d.machine_id = text_of(*f.machine_id);
  d.audio = std::move(audio);
  s.devices.push_back(std::move(d));
  return s;
}

void HotFrameCache::remove_range(UtcTime start, UtcTime end) {
  if (end < start) return;  // an inverted range removes nothing
  {
    std::unique_lock lk(frames_mu_);
    frames_.erase(frames_.lower_bound(FrameKey{start, INT64_MIN}), frames_.upper_bound(FrameKey{end, INT64_MAX}));
  }
  {
    std::unique_lock lk(audio_mu_);
    audio_.erase(audio_.lower_bound(start), audio_.upper_bound(end));
  }
  std::unique_lock lk(oldest_mu_);
  if (oldest_ && start <= *oldest_ && *oldest_ <= end) {
    std::shared_lock f(frames_mu_);
    if (frames_.empty()) {
      oldest_.reset();
    } else {
      oldest_ = frames_.begin()->first.first;
    }
  }
}

void HotFrameCache::apply_compaction(const std::unordered_map<std::int64_t, CompactionUpdate>& updates) {
  std::unique_lock lk(frames_mu_);
  for (auto& [_, f] : frames_) {
    auto it = updates.find(f.frame_id);
    if (it == updates.end()) continue;
    f.file_path = shared_text(it->second.chunk_path);
    f.offset_index = it->second.offset_index;
    f.fps = it->second.fps;
  }
}

std::size_t HotFrameCache::frame_count() const {
  std::shared_lock lk(frames_mu_);
  return frames_.size();
}
std::size_t HotFrameCache::audio_count() const {
  std::shared_lock lk(audio_mu_);
  std::size_t n = 0;
  for (const auto& [_, v] : audio_) n += v.size();
  return n;
}

}  // namespace vistrel::engine
