// The meetings table: the open meeting, inserts and ends, note enrichment, recent output audio,
// the list, the transcript, merge and split.
#include "vistrel/db/meetings.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "vistrel/core/pii_removal.hpp"
#include "vistrel/core/window_pattern.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/queries.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/db/tx.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/task.hpp"

#include "guarded_read.hpp"
#include "query_exec.hpp"

namespace vistrel::db {

namespace asio = boost::asio;

std::string split_point_message(std::string_view at, std::string_view start, std::string_view end) {
  return fmt::format("split point {} must be strictly between meeting_start {} and meeting_end {}", at, start, end);
}

namespace {

// The runtime's clock (a virtual one in tests).
asio::awaitable<UtcTime> clock_now() {
  auto ex = co_await asio::this_coro::executor;
  co_return std::chrono::time_point_cast<std::chrono::nanoseconds>(runtime::clock_for(ex).system_now());
}

std::string meeting_select(std::string_view condition) {
  return std::string(MeetingRecord::kSelect) + " " + std::string(condition);
}

bool blank(const std::optional<std::string>& s) { return !s || core::trim_unicode_whitespace(*s).empty(); }

// The first `n` code points of valid UTF-8 (a broken sequence counts as one byte).
std::size_t utf8_prefix_bytes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    i = std::min(s.size(), i + len);
  }
  return i;
}
std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The meeting's start and end, normalised; none when the row or either time is missing.
DbResult<std::optional<std::pair<std::string, std::string>>> meeting_window(Connection& c, std::int64_t id) {
  using Row = std::pair<std::string, std::string>;
  VISTREL_TRY(auto st, c.cached("SELECT meeting_start, meeting_end FROM meetings WHERE id = ?1"));
  st.bind(1, id);
  VISTREL_TRY(auto has, st.step());
  if (!has) return std::optional<Row>{};
  VISTREL_TRY(auto start, st.get<std::optional<std::string>>(0));
  VISTREL_TRY(auto end, st.get<std::optional<std::string>>(1));
  if (!start || !end) return std::optional<Row>{};
  return std::optional<Row>{Row{normalize_timestamp_text(*start), normalize_timestamp_text(*end)}};
}

DbResult<std::optional<std::string>> typed_text_section(Connection& c, std::int64_t id, bool remove_pii) {
  VISTREL_TRY(auto window, meeting_window(c, id));
  if (!window) return std::optional<std::string>{};
  VISTREL_TRY(auto texts, query_all<std::string>(c,
                                                 "SELECT COALESCE(text_content, '') as txt FROM ui_events "
                                                 "WHERE timestamp >= ?1 AND timestamp <= ?2 "
                                                 "AND text_content IS NOT NULL AND text_content != '' "
                                                 "AND event_type = 'text' ORDER BY timestamp ASC LIMIT 5000",
                                                 window->first, window->second));
  std::string joined;
  for (const auto& t : texts) joined += t;
  // Typed passwords and card numbers often span several events: the pass sees them joined.
  if (remove_pii) joined = core::pii_removal::remove_passwords(joined);
  std::string_view text = core::trim_unicode_whitespace(joined);
  if (text.empty()) return std::optional<std::string>{};
  std::string body;
  if (utf8_length(text) > kNoteTypedTextLimit) {
    body = std::string(text.substr(0, utf8_prefix_bytes(text, kNoteTypedTextLimit)));
    body += kNoteTruncatedSuffix;
  } else {
    body = std::string(text);
  }
  return std::optional<std::string>{"## typed during meeting\n\n" + body};
}

DbResult<std::optional<std::string>> edited_files_section(Connection& c, std::int64_t id) {
  VISTREL_TRY(auto window, meeting_window(c, id));
  if (!window) return std::optional<std::string>{};
  VISTREL_TRY(auto paths, query_all<std::string>(c,
                                                 "SELECT DISTINCT document_path FROM frames "
                                                 "WHERE timestamp >= ?1 AND timestamp <= ?2 "
                                                 "AND document_path IS NOT NULL AND document_path != '' "
                                                 "ORDER BY document_path ASC LIMIT 200",
                                                 window->first, window->second));
  if (paths.empty()) return std::optional<std::string>{};
  std::string out = "## files edited during meeting\n\n";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += "\n";
    out += "- " + paths[i];
  }
  return std::optional<std::string>{std::move(out)};
}

std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 1; i <= n; ++i) {
    if (i > 1) out += ", ";
    out += fmt::format("?{}", i);
  }
  return out;
}

// The merged attendees: comma-separated pieces, trimmed, first spelling of each lower-cased form.
std::optional<std::string> merge_attendees(const std::vector<MeetingRecord>& rows) {
  std::set<std::string> seen;
  std::vector<std::string> kept;
  for (const auto& r : rows) {
    if (!r.attendees) continue;
    std::string_view rest = *r.attendees;
    for (;;) {
      const auto comma = rest.find(',');
      std::string_view piece = core::trim_unicode_whitespace(rest.substr(0, comma));
      if (!piece.empty() && seen.insert(core::window_text_lower(piece)).second) kept.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (kept.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += ", ";
    out += kept[i];
  }
  return out;
}

// The merge of `rows` (ascending meeting_start) into `kept`.
struct MergedValues {
  std::string start;
  std::string end;
  std::optional<std::string> title;
  std::optional<std::string> attendees;
  std::optional<std::string> note;
};
MergedValues merge_values(const std::vector<MeetingRecord>& rows, std::int64_t kept) {
  MergedValues m;
  m.start = rows.front().meeting_start;
  m.end = rows.front().meeting_end.value_or(rows.front().meeting_start);
  for (const auto& r : rows) {
    if (r.meeting_start < m.start) m.start = r.meeting_start;
    const std::string& end = r.meeting_end ? *r.meeting_end : r.meeting_start;
    if (end > m.end) m.end = end;
  }
  for (const auto& r : rows) {
    if (r.id == kept && !blank(r.title)) m.title = r.title;
  }
  if (!m.title) {
    for (const auto& r : rows) {
      if (!blank(r.title)) {
        m.title = r.title;
        break;
      }
    }
  }
  m.attendees = merge_attendees(rows);
  std::string note;
  bool any = false;
  for (const auto& r : rows) {
    if (blank(r.note)) continue;
    if (any) note += "\n\n";
    note += *r.note;
    any = true;
  }
  if (any) m.note = std::move(note);
  return m;
}

}  // namespace

namespace detail {

// The rules as written: the window, the live segments whatever their time, the background
// transcriptions of the window that no live segment of their direction covers within 15 s.
std::string_view meeting_transcript_literal_sql() {
  return R"SQL(WITH win AS (
  SELECT id AS meeting_id, meeting_start AS window_start,
         COALESCE(meeting_end, strftime('%Y-%m-%dT%H:%M:%fZ', 'now')) AS window_end
  FROM meetings WHERE id = ?1
)
SELECT * FROM (
  SELECT mts.id AS id, mts.meeting_id AS meeting_id, 'live' AS source, mts.provider AS provider,
         mts.model AS model, mts.item_id AS item_id, mts.device_name AS device_name,
         mts.device_type AS device_type, NULL AS audio_transcription_id, NULL AS audio_chunk_id,
         NULL AS audio_file_path, mts.speaker_id AS speaker_id,
         COALESCE(NULLIF(s.name, ''), mts.speaker_name) AS speaker_name, mts.transcript AS transcript,
         mts.captured_at AS captured_at, mts.created_at AS created_at
  FROM meeting_transcript_segments mts
  LEFT JOIN speakers s ON s.id = mts.speaker_id
  WHERE mts.meeting_id = ?1
  UNION ALL
  SELECT at.id, win.meeting_id, 'background', 'background', at.transcription_engine,
         'background:' || at.id, at.device,
         CASE WHEN COALESCE(at.is_input_device, 1) THEN 'input' ELSE 'output' END,
         at.id, at.audio_chunk_id, ac.file_path, at.speaker_id, s.name, at.transcription,
         at.timestamp, at.timestamp
  FROM audio_transcriptions at
  JOIN audio_chunks ac ON ac.id = at.audio_chunk_id
  JOIN win
  LEFT JOIN speakers s ON s.id = at.speaker_id
  WHERE julianday(at.timestamp) >= julianday(win.window_start)
    AND julianday(at.timestamp) <= julianday(win.window_end)
    AND TRIM(at.transcription) != ''
    AND ac.file_path NOT LIKE 'cloud://%'
    AND (s.id IS NULL OR s.hallucination = 0)
    AND NOT EXISTS (
      SELECT 1 FROM meeting_transcript_segments live
      WHERE live.meeting_id = win.meeting_id
        AND live.device_type = CASE WHEN COALESCE(at.is_input_device, 1) THEN 'input' ELSE 'output' END
        AND ABS(julianday(live.captured_at) - julianday(at.timestamp)) <= 15.0 / 86400.0)
)
ORDER BY julianday(captured_at) ASC, CASE source WHEN 'live' THEN 0 ELSE 1 END ASC, id ASC)SQL";
}

// The same rows. Every writer stores UTC texts ("T" or, in old rows, a space between date and
// time), so a text whose instant lies in [a, b] sorts between the whole seconds before a and after
// b: those ranges go to the timestamp indexes first, and the julianday tests still decide.
std::string_view meeting_transcript_sql() {
  return R"SQL(WITH win AS (
  SELECT id AS meeting_id, meeting_start AS window_start, COALESCE(meeting_end, ?2) AS window_end
  FROM meetings WHERE id = ?1
), bounds AS (
  SELECT strftime('%Y-%m-%dT%H:%M:%S', CAST(strftime('%s', window_start) AS INTEGER) - 1, 'unixepoch') AS lo,
         strftime('%Y-%m-%dT%H:%M:%S', CAST(strftime('%s', window_end) AS INTEGER) + 1, 'unixepoch') AS hi
  FROM win
)
SELECT * FROM (
  SELECT mts.id AS id, mts.meeting_id AS meeting_id, 'live' AS source, mts.provider AS provider,
         mts.model AS model, mts.item_id AS item_id, mts.device_name AS device_name,
         mts.device_type AS device_type, NULL AS audio_transcription_id, NULL AS audio_chunk_id,
         NULL AS audio_file_path, mts.speaker_id AS speaker_id,
         COALESCE(NULLIF(s.name, ''), mts.speaker_name) AS speaker_name, mts.transcript AS transcript,
         mts.captured_at AS captured_at, mts.created_at AS created_at
  FROM meeting_transcript_segments mts
  LEFT JOIN speakers s ON s.id = mts.speaker_id
  WHERE mts.meeting_id = ?1
  UNION ALL
  SELECT at.id, win.meeting_id, 'background', 'background', at.transcription_engine,
         'background:' || at.id, at.device,
         CASE WHEN COALESCE(at.is_input_device, 1) THEN 'input' ELSE 'output' END,
         at.id, at.audio_chunk_id, ac.file_path, at.speaker_id, s.name, at.transcription,
         at.timestamp, at.timestamp
  FROM audio_transcriptions at
  JOIN audio_chunks ac ON ac.id = at.audio_chunk_id
  JOIN win
  LEFT JOIN speakers s ON s.id = at.speaker_id
  WHERE (at.timestamp BETWEEN (SELECT lo FROM bounds) AND (SELECT hi FROM bounds)
         OR at.timestamp BETWEEN (SELECT replace(lo, 'T', ' ') FROM bounds)
                             AND (SELECT replace(hi, 'T', ' ') FROM bounds))
    AND julianday(at.timestamp) >= julianday(win.window_start)
    AND julianday(at.timestamp) <= julianday(win.window_end)
    AND TRIM(at.transcription) != ''
    AND ac.file_path NOT LIKE 'cloud://%'
    AND (s.id IS NULL OR s.hallucination = 0)
    AND NOT EXISTS (
      SELECT 1 FROM meeting_transcript_segments live
      WHERE live.meeting_id = win.meeting_id
        AND (live.captured_at BETWEEN strftime('%Y-%m-%dT%H:%M:%S', CAST(strftime('%s', at.timestamp) AS INTEGER) - 16, 'unixepoch')
                                  AND strftime('%Y-%m-%dT%H:%M:%S', CAST(strftime('%s', at.timestamp) AS INTEGER) + 16, 'unixepoch')
             OR live.captured_at BETWEEN strftime('%Y-%m-%d %H:%M:%S', CAST(strftime('%s', at.timestamp) AS INTEGER) - 16, 'unixepoch')
                                     AND strftime('%Y-%m-%d %H:%M:%S', CAST(strftime('%s', at.timestamp) AS INTEGER) + 16, 'unixepoch'))
        AND live.device_type = CASE WHEN COALESCE(at.is_input_device, 1) THEN 'input' ELSE 'output' END
        AND ABS(julianday(live.captured_at) - julianday(at.timestamp)) <= 15.0 / 86400.0)
)
ORDER BY julianday(captured_at) ASC, CASE source WHEN 'live' THEN 0 ELSE 1 END ASC, id ASC)SQL";
}

}  // namespace detail

asio::awaitable<DbResult<std::optional<MeetingRecord>>> DatabaseManager::get_most_recent_active_meeting() const {
  detail::ReadJob<std::optional<MeetingRecord>> job = [](Connection& c) {
    return query_optional<MeetingRecord>(c, meeting_select("WHERE meeting_end IS NULL ORDER BY id DESC LIMIT 1"));
  };
  co_return co_await detail::guarded_read<std::optional<MeetingRecord>>(read_pool(), "get_most_recent_active_meeting",
                                                                        std::move(job));
}

asio::awaitable<DbResult<std::optional<MeetingRecord>>> DatabaseManager::get_active_meeting_by_id(
    std::int64_t id) const {
  detail::ReadJob<std::optional<MeetingRecord>> job = [id](Connection& c) {
    return query_optional<MeetingRecord>(c, meeting_select("WHERE id = ?1 AND meeting_end IS NULL"), id);
  };
  co_return co_await detail::guarded_read<std::optional<MeetingRecord>>(read_pool(), "get_active_meeting_by_id",
                                                                        std::move(job));
}

asio::awaitable<DbResult<std::int64_t>> DatabaseManager::insert_meeting(NewMeeting m) const {
  VISTREL_CO_TRY(auto tx, co_await ImmediateTx::begin(*this));
  const std::string start = format_db_timestamp(m.start);
  auto job = [&m, &start](Connection& c) -> DbResult<std::int64_t> {
    VISTREL_TRY_VOID(
        c.execute("INSERT INTO meetings (meeting_start, meeting_app, detection_source, title, attendees) "
                  "VALUES (?1, ?2, ?3, ?4, ?5)",
                  start, m.app, m.detection_source, m.title, m.attendees));
    return c.last_insert_rowid();
  };
  VISTREL_CO_TRY(auto id, co_await tx.run(std::move(job)));
  VISTREL_CO_TRY_VOID(co_await std::move(tx).commit());
  co_return id;
}

asio::awaitable<DbResult<void>> DatabaseManager::end_meeting(std::int64_t id, std::string end_time,
                                                             std::optional<std::string> end_reason) const {
  VISTREL_CO_TRY(auto tx, co_await ImmediateTx::begin(*this));
  const std::string end = normalize_timestamp_text(end_time);
  auto job = [id, &end, &end_reason](Connection& c) -> DbResult<void> {
    VISTREL_TRY_VOID(
        c.execute("UPDATE meetings SET meeting_end = ?1, end_reason = ?2 WHERE id = ?3", end, end_reason, id));
    return {};
  };
  VISTREL_CO_TRY_VOID(co_await tx.run(std::move(job)));
  co_return co_await std::move(tx).commit();
}

asio::awaitable<DbResult<void>> DatabaseManager::enrich_meeting_note(std::int64_t id, bool remove_pii) const {
  std::vector<std::string> sections;
  {
    auto typed_job = [id, remove_pii](Connection& c) { return typed_text_section(c, id, remove_pii); };
    auto typed = co_await detail::run_read(read_pool(), std::move(typed_job));
    if (typed && *typed) sections.push_back(std::move(**typed));
  }
  {
    auto files_job = [id](Connection& c) { return edited_files_section(c, id); };
    auto files = co_await detail::run_read(read_pool(), std::move(files_job));
    if (files && *files) sections.push_back(std::move(**files));
  }
  if (sections.empty()) co_return DbResult<void>{};
  std::string added;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i) added += "\n\n";
    added += sections[i];
  }
  auto note_job = [id](Connection& c) {
    return query_optional<std::optional<std::string>>(c, "SELECT note FROM meetings WHERE id = ?1", id);
  };
  VISTREL_CO_TRY(auto current, co_await detail::run_read(read_pool(), std::move(note_job)));
  std::string note;
  if (current && *current && !(*current)->empty()) {
    note = **current + "\n\n" + added;
  } else {
    note = std::move(added);
  }
  VISTREL_CO_TRY(auto tx, co_await ImmediateTx::begin(*this));
  auto job = [id, &note](Connection& c) -> DbResult<void> {
    VISTREL_TRY_VOID(c.execute("UPDATE meetings SET note = ?1 WHERE id = ?2", note, id));
    return {};
  };
  VISTREL_CO_TRY_VOID(co_await tx.run(std::move(job)));
  co_return co_await std::move(tx).commit();
}

asio::awaitable<DbResult<void>> DatabaseManager::reopen_meeting(std::int64_t id) const {
  VISTREL_CO_TRY(auto tx, co_await ImmediateTx::begin(*this));
  auto job = [id](Connection& c) -> DbResult<void> {
    VISTREL_TRY_VOID(c.execute("UPDATE meetings SET meeting_end = NULL, end_reason = NULL WHERE id = ?1", id));
    return {};
  };
  VISTREL_CO_TRY_VOID(co_await tx.run(std::move(job)));
  co_return co_await std::move(tx).commit();
}

asio::awaitable<DbResult<bool>> DatabaseManager::has_recent_output_audio(std::int64_t seconds) const {
  const UtcTime now = co_await clock_now();
  // Whole seconds, as the stored texts are compared with it.
  const std::string bound =
      format_db_timestamp(std::chrono::floor<std::chrono::seconds>(now) - std::chrono::seconds(seconds));
  auto job = [&bound](Connection& c) {
    return query_one<bool>(c,
                           "SELECT EXISTS(SELECT 1 FROM audio_transcriptions WHERE is_input_device = 0 "
                           "AND timestamp >= ?1 UNION ALL SELECT 1 FROM audio_chunks "
                           "WHERE lower(file_path) LIKE '%(output)%' AND timestamp >= ?1)",
                           bound);
  };
  co_return co_await detail::run_read(read_pool(), std::move(job));
}

asio::awaitable<DbResult<std::vector<MeetingRecord>>> DatabaseManager::list_meetings(MeetingListFilter f) const {
  std::string sql = std::string(MeetingRecord::kSelect) + " WHERE 1=1";
  std::optional<std::string> start, end, pattern;
  if (f.start_time) {
    start = format_db_timestamp(*f.start_time);
    sql += " AND meeting_start >= ?";
  }
  if (f.end_time) {
    end = format_db_timestamp(*f.end_time);
    sql += " AND meeting_start <= ?";
  }
  if (f.q) {
    std::string_view q = core::trim_unicode_whitespace(*f.q);
    if (!q.empty()) {
      pattern = "%" + core::window_text_lower(q) + "%";
      sql +=
          " AND (LOWER(IFNULL(title, '')) LIKE ? OR LOWER(IFNULL(attendees, '')) LIKE ? OR "
          "LOWER(IFNULL(note, '')) LIKE ?)";
    }
  }
  sql += " ORDER BY meeting_start DESC LIMIT ? OFFSET ?";
  const std::uint32_t limit = f.limit, offset = f.offset;
  detail::ReadJob<std::vector<MeetingRecord>> job = [sql, start, end, pattern, limit,
                                                     offset](Connection& c) -> DbResult<std::vector<MeetingRecord>> {
    VISTREL_TRY(auto st, c.cached(sql));
    int i = 0;
    if (start) st.bind(++i, *start);
    if (end) st.bind(++i, *end);
    if (pattern) {
      for (int k = 0; k < 3; ++k) st.bind(++i, *pattern);
    }
    st.bind(++i, static_cast<std::int64_t>(limit));
    st.bind(++i, static_cast<std::int64_t>(offset));
    return fetch_all<MeetingRecord>(st);
  };
  co_return co_await detail::guarded_read<std::vector<MeetingRecord>>(read_pool(), "list_meetings", std::move(job));
}

asio::awaitable<DbResult<std::vector<MeetingTranscriptSegment>>> DatabaseManager::get_meeting_transcript(
    std::int64_t id) const {
  const std::string now = format_db_timestamp(co_await clock_now());
  auto job = [id, &now](Connection& c) {
    return query_all<MeetingTranscriptSegment>(c, detail::meeting_transcript_sql(), id, now);
  };
  co_return co_await detail::run_read(read_pool(), std::move(job));
}

asio::awaitable<DbResult<MeetingMergeOutcome>> DatabaseManager::merge_meetings(std::vector<std::int64_t> ids) const {
  VISTREL_CO_TRY(auto tx, co_await ImmediateTx::begin(*this));
  auto job = [&ids](Connection& c) -> DbResult<MeetingMergeOutcome> {
    VISTREL_TRY(auto st, c.prepare(std::string(MeetingRecord::kSelect) + " WHERE id IN (" + placeholders(ids.size()) +
                                   ") ORDER BY meeting_start ASC"));
    for (std::size_t i = 0; i < ids.size(); ++i) st.bind(static_cast<int>(i + 1), ids[i]);
    VISTREL_TRY(auto rows, fetch_all<MeetingRecord>(st));
    if (rows.empty()) return std::unexpected(DbError::row_not_found());
    MeetingMergeOutcome out;
    // The smallest requested id that names a row: when the smallest requested one is missing,
    // the merged values still land on a surviving meeting.
    out.kept_id =
        std::min_element(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; })->id;
    for (const auto& r : rows) {
      if (!r.meeting_end) out.closed_open = r;
    }
    const MergedValues v = merge_values(rows, out.kept_id);
    VISTREL_TRY_VOID(
        c.execute("UPDATE meetings SET meeting_start = ?1, meeting_end = ?2, title = ?3, attendees = ?4, note = ?5 "
                  "WHERE id = ?6",
                  v.start, v.end, v.title, v.attendees, v.note, out.kept_id));
    std::vector<std::int64_t> others;
    for (auto id : ids)
      if (id != out.kept_id) others.push_back(id);
    if (!others.empty()) {
      const std::string in = placeholders(others.size());
      // The merged-away meetings' live segments stay with the meeting they now belong to (a
      // segment the kept meeting already holds goes with the cascade).
      VISTREL_TRY(auto move,
                  c.prepare(fmt::format(
                      "UPDATE OR IGNORE meeting_transcript_segments SET meeting_id = ?{} WHERE meeting_id IN ({})",
                      others.size() + 1, in)));
      for (std::size_t i = 0; i < others.size(); ++i) move.bind(static_cast<int>(i + 1), others[i]);
      move.bind(static_cast<int>(others.size() + 1), out.kept_id);
      VISTREL_TRY_VOID(move.execute());
      VISTREL_TRY(auto del, c.prepare("DELETE FROM meetings WHERE id IN (" + in + ")"));
      for (std::size_t i = 0; i < others.size(); ++i) del.bind(static_cast<int>(i + 1), others[i]);
      VISTREL_TRY_VOID(del.execute());
    }
    return out;
  };
  VISTREL_CO_TRY(auto out, co_await tx.run(std::move(job)));
  VISTREL_CO_TRY_VOID(co_await std::move(tx).commit());
  co_return out;
}

asio::awaitable<DbResult<MeetingSplitOutcome>> DatabaseManager::split_meeting(std::int64_t id, std::string at) const {
  const auto parsed = parse_rfc3339(at);
  if (!parsed) co_return std::unexpected(DbError::protocol(fmt::format("'at' must be RFC3339, got: {}", at)));
  const std::string point = format_db_timestamp(parsed->instant);
  const std::string created = format_db_timestamp(co_await clock_now());
  VISTREL_CO_TRY(auto tx, co_await ImmediateTx::begin(*this));
  auto job = [id, &at, &parsed, &point, &created](Connection& c) -> DbResult<MeetingSplitOutcome> {
    VISTREL_TRY(auto row, query_one<MeetingRecord>(c, meeting_select("WHERE id = ?1"), id));
    MeetingSplitOutcome out;
    if (!row.meeting_end) {
      out.still_open = true;
      return out;
    }
    // Instants decide, not clock digits: "+02:00" and "Z" texts name the same times as ours.
    const auto start = parse_utc_datetime_text(row.meeting_start);
    const auto end = parse_utc_datetime_text(*row.meeting_end);
    if (!start || !end || !(parsed->instant > *start) || !(parsed->instant < *end)) {
      return std::unexpected(DbError::protocol(split_point_message(at, row.meeting_start, *row.meeting_end)));
    }
    VISTREL_TRY_VOID(c.execute("UPDATE meetings SET meeting_end = ?1 WHERE id = ?2", point, id));
    VISTREL_TRY_VOID(
        c.execute("INSERT INTO meetings (meeting_start, meeting_end, meeting_app, detection_source, created_at) "
                  "VALUES (?1, ?2, ?3, 'split', ?4)",
                  point, *row.meeting_end, row.meeting_app, created));
    out.before_id = id;
    out.after_id = c.last_insert_rowid();
    return out;
  };
  VISTREL_CO_TRY(auto out, co_await tx.run(std::move(job)));
  if (out.still_open) co_return out;  // nothing written: the transaction rolls back when dropped
  VISTREL_CO_TRY_VOID(co_await std::move(tx).commit());
  co_return out;
}

}  // namespace vistrel::db

namespace vistrel::db {

asio::awaitable<DbResult<std::int64_t>> DatabaseManager::insert_meeting_transcript_segment(NewLiveSegment seg) const {
  const std::string transcript(core::trim_unicode_whitespace(seg.transcript));
  if (transcript.empty()) co_return std::int64_t{0};
  const std::string captured = format_db_timestamp(seg.captured_at);
  VISTREL_CO_TRY(auto tx, co_await ImmediateTx::begin(*this));
  auto job = [&seg, &transcript, &captured](Connection& c) -> DbResult<std::int64_t> {
    VISTREL_TRY(auto changed,
                c.execute("INSERT OR IGNORE INTO meeting_transcript_segments (meeting_id, provider, model, item_id, "
                          "device_name, device_type, speaker_name, transcript, captured_at) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                          seg.meeting_id, seg.provider, seg.model, seg.item_id, seg.device_name, seg.device_type,
                          seg.speaker_name, transcript, captured));
    return changed == 1 ? c.last_insert_rowid() : std::int64_t{0};
  };
  VISTREL_CO_TRY(auto id, co_await tx.run(std::move(job)));
  VISTREL_CO_TRY_VOID(co_await std::move(tx).commit());
  co_return id;
}

}  // namespace vistrel::db
