// The timeline read: frames of a time window with their text, and the spoken text around
// each frame (recorded transcriptions and live meeting segments that do not repeat them).
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/record_types.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"

#include "query_exec.hpp"
#include "query_rows.hpp"

namespace vistrel::db {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "vistrel_db::timeline";

constexpr std::string_view kFrameRead =
    "SELECT f.id, f.timestamp, f.offset_index, "
    "COALESCE( SUBSTR(f.full_text, 1, 200), SUBSTR(f.accessibility_text, 1, 200), "
    "(SELECT SUBSTR(ot.text, 1, 200) FROM ocr_text ot WHERE ot.frame_id = f.id LIMIT 1) ) as text, "
    "COALESCE( f.app_name, (SELECT ot.app_name FROM ocr_text ot WHERE ot.frame_id = f.id LIMIT 1) ) as app_name, "
    "COALESCE( f.window_name, (SELECT ot.window_name FROM ocr_text ot WHERE ot.frame_id = f.id LIMIT 1) ) as "
    "window_name, "
    "COALESCE(vc.device_name, f.device_name) as screen_device, COALESCE(vc.file_path, f.snapshot_path) as "
    "video_path, COALESCE(vc.fps, 0.033) as chunk_fps, f.browser_url, f.machine_id "
    "FROM frames f LEFT JOIN video_chunks vc ON f.video_chunk_id = vc.id "
    "WHERE f.timestamp >= ?1 AND f.timestamp <= ?2 "
    "AND COALESCE(vc.file_path, f.snapshot_path, '') NOT LIKE 'cloud://%' "
    "ORDER BY f.timestamp DESC, f.offset_index DESC LIMIT 10000";

constexpr std::string_view kAudioRead =
    "SELECT at.timestamp, at.transcription, at.device as audio_device, at.is_input_device, ac.file_path as "
    "audio_path, ac.id as audio_chunk_id, at.start_time, at.end_time, at.speaker_id, s.name as speaker_name, "
    "CAST((julianday(datetime(at.timestamp, '+' || at.end_time || ' seconds')) - "
    "julianday(datetime(at.timestamp, '+' || at.start_time || ' seconds'))) * 86400 as REAL) as duration_secs "
    "FROM audio_transcriptions at JOIN audio_chunks ac ON at.audio_chunk_id = ac.id "
    "LEFT JOIN speakers s ON at.speaker_id = s.id "
    "WHERE at.timestamp >= ?1 AND at.timestamp <= ?2 AND ac.file_path NOT LIKE 'cloud://%' "
    "ORDER BY at.timestamp DESC LIMIT 10000";

constexpr std::string_view kSegmentRead =
    "SELECT mts.captured_at AS timestamp, mts.transcript AS transcription, mts.device_name AS audio_device, "
    "CASE WHEN mts.device_type = 'input' THEN 1 ELSE 0 END AS is_input_device, '' AS audio_path, -1 AS "
    "audio_chunk_id, NULL AS start_time, NULL AS end_time, mts.speaker_name AS speaker_name, NULL AS speaker_id, "
    "0.0 AS duration_secs FROM meeting_transcript_segments mts "
    "WHERE julianday(mts.captured_at) >= julianday(?1) AND julianday(mts.captured_at) <= julianday(?2) "
    "AND TRIM(mts.transcript) != '' ORDER BY julianday(mts.captured_at) DESC LIMIT 10000";

// A value of a row as the statement gave it, so rows can be read after the statement ended.
struct RawRow {
  std::vector<std::string> names;  // shared layout would do; rows are small
  std::vector<Value> values;
};

// Minimal column access on a stored row, with the database's reading rules.
class RowView {
 public:
  explicit RowView(const RawRow& r) : r_(r) {}
  const Value* find(std::string_view name) const {
    for (std::size_t i = 0; i < r_.names.size(); ++i) {
      if (r_.names[i] == name) return &r_.values[i];
    }
    return nullptr;
  }
  // NULL reads as zero; a foreign storage class fails.
  std::optional<std::int64_t> int64(std::string_view n) const {
    const Value* v = find(n);
    if (!v) return std::nullopt;
    if (std::holds_alternative<std::nullptr_t>(*v)) return 0;
    if (auto* i = std::get_if<std::int64_t>(v)) return *i;
    return std::nullopt;
  }
  std::optional<double> real(std::string_view n) const {
    const Value* v = find(n);
    if (!v) return std::nullopt;
    if (std::holds_alternative<std::nullptr_t>(*v)) return 0.0;
    if (auto* d = std::get_if<double>(v)) return *d;
    return std::nullopt;
  }
  std::optional<std::string> text(std::string_view n) const {
    const Value* v = find(n);
    if (!v) return std::nullopt;
    if (std::holds_alternative<std::nullptr_t>(*v)) return std::string();
    if (auto* s = std::get_if<std::string>(v)) return *s;
    return std::nullopt;
  }
  std::optional<bool> boolean(std::string_view n) const {
    auto i = int64(n);
    if (!i) return std::nullopt;
    return *i != 0;
  }
  std::optional<UtcTime> time(std::string_view n) const {
    const Value* v = find(n);
    if (!v) return std::nullopt;
    if (auto* i = std::get_if<std::int64_t>(v)) return UtcTime{std::chrono::seconds{*i}};
    if (auto* d = std::get_if<double>(v)) return julian_day_to_utc(*d);
    if (auto* s = std::get_if<std::string>(v)) return parse_utc_datetime_text(*s);
    return std::nullopt;
  }

 private:
  const RawRow& r_;
};

DbResult<std::vector<RawRow>> read_raw(Connection& c, std::string_view sql, UtcTime start, UtcTime end) {
  VISTREL_TRY(auto st, c.cached(sql));
  st.bind(1, start).bind(2, end);
  std::vector<RawRow> rows;
  std::vector<std::string> names;
  for (;;) {
    VISTREL_TRY(auto r, st.step());
    if (!r) break;
    if (names.empty()) {
      for (int i = 0; i < st.column_count(); ++i) names.emplace_back(st.column_name(i));
    }
    RawRow row;
    row.names = names;
    for (int i = 0; i < st.column_count(); ++i) row.values.push_back(st.column_value(i));
    rows.push_back(std::move(row));
  }
  return rows;
}

using FrameKey = std::pair<UtcTime, std::int64_t>;
constexpr std::int64_t kMinOffset = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxOffset = std::numeric_limits<std::int64_t>::max();

std::int64_t epoch_millis(UtcTime t) {
  return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

UtcTime plus_seconds(UtcTime t, double secs) {
  // x seconds become whole milliseconds, truncated toward zero.
  double ms = std::trunc(secs * 1000.0);
  if (!std::isfinite(ms) || std::fabs(ms) > 9.0e15) return t;  // out of range: keep the instant
  return t + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace

namespace detail {

// Assembles the chunk from the three reads (also used by tests through timeline_range_query).
TimeSeriesChunk assemble_timeline(const std::vector<RawRow>& frames, const std::vector<RawRow>& audio,
                                  const std::vector<RawRow>& segments, UtcTime start, UtcTime end) {
  std::map<FrameKey, FrameData> map;
  for (const auto& raw : frames) {
    RowView r(raw);
    auto ts = r.time("timestamp");
    auto off = r.int64("offset_index");
    auto id = r.int64("id");
    if (!ts || !off || !id) {
      log::warn(kTarget, "timeline: skipping a frame row whose timestamp, offset_index or id does not read");
      continue;
    }
    FrameKey key{*ts, *off};
    auto it = map.find(key);
    if (it == map.end()) {
      FrameData fd;
      fd.frame_id = *id;
      fd.timestamp = *ts;
      fd.offset_index = *off;
      fd.fps = r.real("chunk_fps").value_or(0.5);
      fd.machine_id = r.text("machine_id");
      it = map.emplace(key, std::move(fd)).first;
    }
    std::string text = r.text("text").value_or("");
    std::string video = r.text("video_path").value_or("");
    if (text.empty() && video.empty()) continue;
    OCREntry e;
    e.text = std::move(text);
    e.app_name = r.text("app_name").value_or("");
    e.window_name = r.text("window_name").value_or("");
    e.device_name = r.text("screen_device").value_or("");
    e.video_file_path = std::move(video);
    e.browser_url = r.text("browser_url");
    it->second.ocr_entries.push_back(std::move(e));
  }

  std::vector<std::int64_t> audio_ms;
  for (const auto& raw : audio) {
    if (auto t = RowView(raw).time("timestamp")) audio_ms.push_back(epoch_millis(*t));
  }
  std::sort(audio_ms.begin(), audio_ms.end());
  std::vector<const RawRow*> rows;
  for (const auto& raw : audio) rows.push_back(&raw);
  for (const auto& raw : segments) {
    auto t = RowView(raw).time("timestamp");
    if (!t) continue;
    std::int64_t ms = epoch_millis(*t);
    auto it = std::lower_bound(audio_ms.begin(), audio_ms.end(), ms - 15000);
    if (it != audio_ms.end() && *it <= ms + 15000) continue;  // repeats a recorded transcription
    rows.push_back(&raw);
  }

  for (const RawRow* raw : rows) {
    RowView r(*raw);
    auto ts = r.time("timestamp");
    auto transcription = r.text("transcription");
    auto device = r.text("audio_device");
    auto path = r.text("audio_path");
    auto is_input = r.boolean("is_input_device");
    auto duration = r.real("duration_secs");
    auto chunk_id = r.int64("audio_chunk_id");
    if (!ts || !transcription || !device || !path || !is_input || !duration || !chunk_id) {
      log::warn(kTarget, "timeline: skipping an audio row whose required columns do not read (chunk {})",
                chunk_id.value_or(0));
      continue;
    }
    auto start_off = r.real("start_time");
    auto end_off = r.real("end_time");
    UtcTime span_start = start_off ? plus_seconds(*ts, *start_off) : *ts;
    UtcTime span_end = end_off ? plus_seconds(*ts, *end_off) : plus_seconds(*ts, duration.value_or(5.0));
    UtcTime win_start = span_start - std::chrono::seconds(15);
    UtcTime win_end = span_end + std::chrono::seconds(15);

    AudioEntry e;
    e.transcription = std::move(*transcription);
    e.device_name = std::move(*device);
    e.is_input = *is_input;
    e.audio_file_path = std::move(*path);
    e.duration_secs = *duration;
    e.audio_chunk_id = *chunk_id;
    e.speaker_id = r.int64("speaker_id");
    e.speaker_name = r.text("speaker_name");
    e.start_time = start_off;
    e.end_time = end_off;

    if (map.empty()) continue;
    bool attached = false;
    if (win_start <= win_end) {
      auto lo = map.lower_bound(FrameKey{win_start, kMinOffset});
      auto hi = map.upper_bound(FrameKey{win_end, kMaxOffset});
      for (auto it = lo; it != hi; ++it) {
        it->second.audio_entries.push_back(e);
        attached = true;
      }
    }
    if (!attached) {
      auto it = map.upper_bound(FrameKey{*ts, kMaxOffset});
      if (it == map.begin()) {
        it->second.audio_entries.push_back(std::move(e));
      } else {
        std::prev(it)->second.audio_entries.push_back(std::move(e));
      }
    }
  }

  TimeSeriesChunk chunk;
  chunk.start_time = start;
  chunk.end_time = end;
  chunk.frames.reserve(map.size());
  for (auto it = map.rbegin(); it != map.rend(); ++it) chunk.frames.push_back(std::move(it->second));
  return chunk;
}

}  // namespace detail

asio::awaitable<DbResult<TimeSeriesChunk>> DatabaseManager::timeline_range_query(UtcTime start_time,
                                                                                 UtcTime end_time) const {
  VISTREL_CO_TRY_VOID(co_await detail::heavy_permit(heavy_read_semaphore()));
  std::vector<RawRow> frames, audio, segments;
  auto read = [this, start_time, end_time](std::string_view sql) {
    auto job = [sql, start_time, end_time](Connection& c) { return read_raw(c, sql, start_time, end_time); };
    return detail::run_read(read_pool(), std::move(job));
  };
  std::vector<asio::awaitable<DbResult<void>>> branches;
  branches.push_back(detail::into(read(kFrameRead), &frames));
  branches.push_back(detail::into(read(kAudioRead), &audio));
  branches.push_back(detail::into(read(kSegmentRead), &segments));
  VISTREL_CO_TRY_VOID(co_await detail::join_all(std::move(branches)));
  co_return detail::assemble_timeline(frames, audio, segments, start_time, end_time);
}

}  // namespace vistrel::db
