// Live meeting reconciliation: coverage marking and the mirror of live segments.
#include "vistrel/db/live_meeting.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/text.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/db/tx.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"

#include "query_exec.hpp"

namespace vistrel::db {

namespace {

constexpr std::string_view kTarget = "vistrel_db::live_meeting";
constexpr std::size_t kUpdateSlice = 500;
constexpr double kSecondsPerDay = 86400.0;

// The meeting's pending chunks, up to its end (now for an open meeting).
constexpr std::string_view kPendingChunksOfMeeting =
    "SELECT id, file_path, julianday(timestamp) AS jd FROM audio_chunks\n"
    "WHERE transcription_status = 'pending'\n"
    "AND julianday(timestamp) >= julianday(\n"
    "(SELECT meeting_start FROM meetings WHERE id = ?1)\n"
    ")\n"
    "AND julianday(timestamp) <= julianday(\n"
    "COALESCE(\n"
    "(SELECT meeting_end FROM meetings WHERE id = ?1),\n"
    "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')\n"
    ")\n"
    ")";
constexpr std::string_view kSegmentsForCoverage =
    "SELECT device_name, device_type, julianday(captured_at) AS jd FROM meeting_transcript_segments "
    "WHERE meeting_id = ?1";
constexpr std::string_view kSegmentsForMirror =
    "SELECT transcript, device_name, device_type, captured_at FROM meeting_transcript_segments WHERE meeting_id = ?1 "
    "AND TRIM(transcript) != ''";
constexpr std::string_view kChunksInWindow =
    "SELECT id, timestamp, file_path FROM audio_chunks WHERE timestamp IS NOT NULL AND julianday(timestamp) >= "
    "julianday(?1) AND julianday(timestamp) <= julianday(?2)";
constexpr std::string_view kMirrorInsert =
    "INSERT OR IGNORE INTO audio_transcriptions (audio_chunk_id, transcription, offset_index, timestamp, "
    "transcription_engine, device, is_input_device, speaker_id, start_time, end_time, text_length) VALUES (?1, ?2, "
    "0, ?3, 'live', ?4, ?5, NULL, 0, 0, ?6)";

bool is_input_type(std::string_view device_type) { return device_type == "input"; }

struct CoverageChunk {
  std::int64_t id = 0;
  std::string path_lower;
  double jd = 0;
};

struct CoverageSegment {
  std::string label;
  double jd = 0;
};

struct LiveSegmentRow {
  std::string transcript;
  std::string device_name;
  UtcTime captured_at{};
  bool is_input = false;
};

struct AudioChunkCandidate {
  std::int64_t id = 0;
  std::int64_t timestamp_ms = 0;
  std::string path_lower;
};

std::int64_t millis(UtcTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Rows that do not decode are skipped.
DbResult<std::vector<CoverageChunk>> read_pending_chunks(Connection& c, std::int64_t meeting_id) {
  VISTREL_TRY(auto st, c.cached(kPendingChunksOfMeeting));
  st.bind_all(meeting_id);
  std::vector<CoverageChunk> out;
  for (;;) {
    VISTREL_TRY(auto more, st.step());
    if (!more) break;
    auto id = st.get<std::int64_t>("id");
    auto path = st.get<std::string>("file_path");
    auto jd = st.get<std::optional<double>>("jd");
    if (!id || !path || !jd || !*jd) continue;
    out.push_back(CoverageChunk{*id, lowercase_full(*path), **jd});
  }
  return out;
}

DbResult<std::vector<CoverageSegment>> read_coverage_segments(Connection& c, std::int64_t meeting_id) {
  VISTREL_TRY(auto st, c.cached(kSegmentsForCoverage));
  st.bind_all(meeting_id);
  std::vector<CoverageSegment> out;
  for (;;) {
    VISTREL_TRY(auto more, st.step());
    if (!more) break;
    auto name = st.get<std::string>("device_name");
    auto type = st.get<std::string>("device_type");
    auto jd = st.get<std::optional<double>>("jd");
    // A segment without a device name would give a label that every chunk of its direction holds.
    if (!name || name->empty() || !type || !jd || !*jd) continue;
    out.push_back(CoverageSegment{live_device_label(*name, is_input_type(*type)), **jd});
  }
  return out;
}

DbResult<std::uint64_t> mark_covered(Connection& c, std::int64_t meeting_id, double tolerance_days,
                                     const std::string& now) {
  VISTREL_TRY(auto chunks, read_pending_chunks(c, meeting_id));
  if (chunks.empty()) return std::uint64_t{0};
  VISTREL_TRY(auto segments, read_coverage_segments(c, meeting_id));
  std::vector<std::int64_t> covered;
  for (const auto& ch : chunks) {
    for (const auto& s : segments) {
      if (std::abs(s.jd - ch.jd) <= tolerance_days && ch.path_lower.find(s.label) != std::string::npos) {
        covered.push_back(ch.id);
        break;
      }
    }
  }
  std::uint64_t changed = 0;
  for (std::size_t at = 0; at < covered.size(); at += kUpdateSlice) {
    std::span<const std::int64_t> slice(covered.data() + at, std::min(kUpdateSlice, covered.size() - at));
    auto marks = sql_placeholder_list(slice);
    const std::string sql = fmt::format(
        "UPDATE audio_chunks SET transcription_status = 'transcribed', last_transcription_attempt_at = ?, "
        "transcription_failure_reason = NULL WHERE transcription_status = 'pending' AND id IN ({})",
        join_texts(marks, ","));
    VISTREL_TRY(auto st, c.prepare(sql));
    st.bind(1, now);
    int i = 1;
    for (std::int64_t id : slice) st.bind(++i, id);
    VISTREL_TRY(auto n, st.execute());
    changed += static_cast<std::uint64_t>(n);
  }
  return changed;
}

DbResult<std::vector<LiveSegmentRow>> read_live_segments(Connection& c, std::int64_t meeting_id) {
  VISTREL_TRY(auto st, c.cached(kSegmentsForMirror));
  st.bind_all(meeting_id);
  std::vector<LiveSegmentRow> out;
  for (;;) {
    VISTREL_TRY(auto more, st.step());
    if (!more) break;
    auto transcript = st.get<std::string>("transcript");
    auto type = st.get<std::string>("device_type");
    auto at = st.get<UtcTime>("captured_at");
    if (!transcript || !type || !at) continue;
    auto name = st.get<std::string>("device_name");
    out.push_back(
        LiveSegmentRow{std::move(*transcript), name ? std::move(*name) : std::string(), *at, is_input_type(*type)});
  }
  return out;
}

DbResult<std::vector<AudioChunkCandidate>> read_candidates(Connection& c, const std::string& from,
                                                           const std::string& to) {
  VISTREL_TRY(auto st, c.cached(kChunksInWindow));
  st.bind_all(from, to);
  std::vector<AudioChunkCandidate> out;
  for (;;) {
    VISTREL_TRY(auto more, st.step());
    if (!more) break;
    auto id = st.get<std::int64_t>("id");
    auto at = st.get<UtcTime>("timestamp");
    if (!id || !at) continue;
    auto path = st.get<std::string>("file_path");
    out.push_back(AudioChunkCandidate{*id, millis(*at), path ? lowercase_full(*path) : std::string()});
  }
  return out;
}

}  // namespace

std::string live_device_label(std::string_view device_name, bool is_input) {
  std::string label = fmt::format("{} ({})", device_name, is_input ? "input" : "output");
  for (char& ch : label) {
    if (ch == '/' || ch == '\\') ch = '_';
  }
  return lowercase_full(label);
}

boost::asio::awaitable<DbResult<std::uint64_t>> mark_live_covered_chunks_transcribed(const DatabaseManager& db,
                                                                                     std::int64_t meeting_id,
                                                                                     double tolerance_secs) {
  const std::string now = now_db_timestamp();
  const double tolerance_days = tolerance_secs / kSecondsPerDay;
  VISTREL_CO_TRY(auto tx, co_await ImmediateTx::begin(db));
  auto job = [&](Connection& c) { return mark_covered(c, meeting_id, tolerance_days, now); };
  VISTREL_CO_TRY(auto changed, co_await tx.run(std::move(job)));
  VISTREL_CO_TRY_VOID(co_await std::move(tx).commit());
  co_return changed;
}

boost::asio::awaitable<DbResult<std::uint64_t>> mirror_live_segments_to_audio_transcriptions(const DatabaseManager& db,
                                                                                             std::int64_t meeting_id,
                                                                                             double tolerance_secs) {
  auto seg_job = [meeting_id](Connection& c) { return read_live_segments(c, meeting_id); };
  VISTREL_CO_TRY(auto segments, co_await detail::run_read(db.read_pool(), std::move(seg_job)));
  if (segments.empty()) co_return std::uint64_t{0};

  const auto tolerance =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(tolerance_secs));
  UtcTime earliest = segments.front().captured_at;
  UtcTime latest = earliest;
  for (const auto& s : segments) {
    earliest = std::min(earliest, s.captured_at);
    latest = std::max(latest, s.captured_at);
  }
  const std::string from = format_db_timestamp(earliest - tolerance);
  const std::string to = format_db_timestamp(latest + tolerance);
  auto chunk_job = [&](Connection& c) { return read_candidates(c, from, to); };
  VISTREL_CO_TRY(auto candidates, co_await detail::run_read(db.read_pool(), std::move(chunk_job)));
  if (candidates.empty()) co_return std::uint64_t{0};

  VISTREL_CO_TRY(auto tx, co_await ImmediateTx::begin(db));
  auto job = [&](Connection& c) -> DbResult<std::uint64_t> {
    std::uint64_t inserted = 0;
    for (const auto& s : segments) {
      const std::string label = live_device_label(s.device_name, s.is_input);
      const std::int64_t at_ms = millis(s.captured_at);
      const AudioChunkCandidate* best = nullptr;
      std::int64_t best_diff = 0;
      for (const auto& ch : candidates) {
        if (ch.path_lower.find(label) == std::string::npos) continue;
        const std::int64_t diff = std::abs(ch.timestamp_ms - at_ms);
        if (!best || diff < best_diff) {
          best = &ch;
          best_diff = diff;
        }
      }
      if (!best) continue;
      VISTREL_TRY(auto n, c.execute(kMirrorInsert, best->id, s.transcript, format_db_timestamp(s.captured_at),
                                    s.device_name, s.is_input, static_cast<std::int64_t>(s.transcript.size())));
      inserted += static_cast<std::uint64_t>(n);
    }
    return inserted;
  };
  VISTREL_CO_TRY(auto inserted, co_await tx.run(std::move(job)));
  VISTREL_CO_TRY_VOID(co_await std::move(tx).commit());
  co_return inserted;
}

boost::asio::awaitable<void> reconcile_live_meeting_transcripts(const DatabaseManager& db, std::int64_t meeting_id) {
  auto marked = co_await mark_live_covered_chunks_transcribed(db, meeting_id, kLiveCoverageToleranceSecs);
  if (!marked) {
    log::warn(kTarget, "meeting streaming: failed to mark live-covered chunks (meeting_id={}): {}", meeting_id,
              marked.error());
  } else if (*marked > 0) {
    log::info(kTarget, "meeting streaming: marked {} chunks as transcribed via live coverage (meeting_id={})", *marked,
              meeting_id);
  } else {
    log::debug(kTarget, "meeting streaming: no pending chunks to mark for meeting {}", meeting_id);
  }
  auto mirrored = co_await mirror_live_segments_to_audio_transcriptions(db, meeting_id, kLiveCoverageToleranceSecs);
  if (!mirrored) {
    log::warn(kTarget, "meeting streaming: failed to mirror live segments to audio_transcriptions (meeting_id={}): {}",
              meeting_id, mirrored.error());
  } else if (*mirrored > 0) {
    log::info(kTarget, "meeting streaming: mirrored {} live segment(s) into audio_transcriptions (meeting_id={})",
              *mirrored, meeting_id);
  }
}

}  // namespace vistrel::db
