// The total beside a search page. Its dispatch and filters differ from the search's on
// purpose (callers show this number as it always was).
#include <string>
#include <vector>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/queries.hpp"
#include "vistrel/db/text.hpp"
#include "vistrel/runtime/error_kit.hpp"

#include "query_exec.hpp"
#include "query_rows.hpp"
#include "search_on.hpp"

namespace vistrel::db {

namespace asio = boost::asio;

namespace {

bool given_non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

DbResult<std::int64_t> count_frames(Connection& c, const CountParams& p, bool accessibility) {
  std::vector<std::string> parts;
  if (!p.query.empty()) parts.push_back(build_fts_match_query(p.query));
  if (given_non_empty(p.app_name)) parts.push_back(build_column_fts_query("app_name", *p.app_name));
  if (given_non_empty(p.window_name)) parts.push_back(build_column_fts_query("window_name", *p.window_name));
  if (given_non_empty(p.browser_url)) parts.push_back(build_column_fts_query("browser_url", *p.browser_url));
  std::string match = detail::join_match_parts(parts);
  bool fts = !match.empty();
  // With nothing but the match to test, the index alone answers: its rows are exactly the
  // frames with text (the frames triggers keep it so), one row per frame.
  bool match_only = fts && !p.start_time && !p.end_time && !p.min_length && !p.max_length && !p.frame_name &&
                    !p.focused && p.tags.empty() && !accessibility;
  if (match_only) {
    VISTREL_TRY(auto st, c.cached("SELECT COUNT(*) FROM frames_fts WHERE frames_fts MATCH ?1"));
    st.bind(1, match);
    return detail::read_count(st);
  }
  // The full-text join matches a frame at most once, so every row is a distinct frame.
  std::string sql = "SELECT COUNT(*) FROM frames";
  if (fts) sql += " JOIN frames_fts ON frames.id = frames_fts.rowid";
  sql += " WHERE 1=1";
  if (fts) sql += " AND frames_fts MATCH ?1";
  sql +=
      " AND (?2 IS NULL OR frames.timestamp >= ?2)"
      " AND (?3 IS NULL OR frames.timestamp <= ?3)"
      " AND (?4 IS NULL OR LENGTH(COALESCE(frames.full_text, '')) >= ?4)"
      " AND (?5 IS NULL OR LENGTH(COALESCE(frames.full_text, '')) <= ?5)"
      " AND (?6 IS NULL OR frames.name LIKE '%' || ?6 || '%')"
      " AND (?7 IS NULL OR frames.focused = ?7)"
      " AND (json_array_length(?8) = 0 OR frames.id IN ("
      " SELECT vt.vision_id"
      " FROM vision_tags vt"
      " JOIN tags t ON vt.tag_id = t.id"
      " WHERE t.name IN (SELECT value FROM json_each(?8))"
      " GROUP BY vt.vision_id"
      " HAVING COUNT(DISTINCT t.name) = json_array_length(?8)"
      " ))";
  if (accessibility) sql += " AND frames.accessibility_text IS NOT NULL AND frames.accessibility_text != ''";
  VISTREL_TRY(auto st, c.cached(sql));
  st.bind(1, fts ? match : std::string("*"))
      .bind(2, p.start_time)
      .bind(3, p.end_time)
      .bind(4, p.min_length)
      .bind(5, p.max_length)
      .bind(6, p.frame_name)
      .bind(7, p.focused)
      .bind(8, tags_json(p.tags));
  return detail::read_count(st);
}

DbResult<std::int64_t> count_audio(Connection& c, const CountParams& p) {
  std::string match = build_fts_match_query(p.query);
  bool fts = detail::counts_as_non_empty(match);
  bool by_name = p.speaker_name.has_value();
  bool tagged = !p.tags.empty();
  std::string sql = "SELECT COUNT(DISTINCT audio_transcriptions.id) FROM ";
  sql += fts ? "audio_transcriptions_fts JOIN audio_transcriptions ON audio_transcriptions.id = "
               "audio_transcriptions_fts.rowid"
             : "audio_transcriptions";
  if (by_name) sql += " LEFT JOIN speakers ON audio_transcriptions.speaker_id = speakers.id";
  sql += fts ? " WHERE audio_transcriptions_fts MATCH ?1" : " WHERE 1=1";
  sql +=
      " AND (?2 IS NULL OR audio_transcriptions.timestamp >= ?2)"
      " AND (?3 IS NULL OR audio_transcriptions.timestamp <= ?3)"
      " AND (?4 IS NULL OR COALESCE(audio_transcriptions.text_length, LENGTH(audio_transcriptions.transcription)) "
      ">= ?4)"
      " AND (?5 IS NULL OR COALESCE(audio_transcriptions.text_length, LENGTH(audio_transcriptions.transcription)) "
      "<= ?5)"
      " AND (json_array_length(?6) = 0 OR audio_transcriptions.speaker_id IN (SELECT value FROM json_each(?6)))";
  if (by_name) sql += " AND speakers.name LIKE '%' || ?7 || '%' COLLATE NOCASE";
  if (tagged) {
    int n = by_name ? 8 : 7;
    sql += fmt::format(
        " AND audio_transcriptions.audio_chunk_id IN ("
        " SELECT a_inner.audio_chunk_id"
        " FROM audio_tags a_inner"
        " JOIN tags t_inner ON a_inner.tag_id = t_inner.id"
        " WHERE t_inner.name IN (SELECT value FROM json_each(?{0}))"
        " GROUP BY a_inner.audio_chunk_id"
        " HAVING COUNT(DISTINCT t_inner.name) = json_array_length(?{0})"
        " )",
        n);
  }
  VISTREL_TRY(auto st, c.cached(sql));
  st.bind(1, fts ? match : std::string("*"))
      .bind(2, p.start_time)
      .bind(3, p.end_time)
      .bind(4, p.min_length)
      .bind(5, p.max_length)
      .bind(6, ids_json(p.speaker_ids ? *p.speaker_ids : std::vector<std::int64_t>{}));
  int next = 7;
  if (by_name) st.bind(next++, *p.speaker_name);
  if (tagged) st.bind(next, tags_json(p.tags));
  auto transcriptions = detail::read_count(st);
  if (!transcriptions) return transcriptions;
  if ((p.speaker_ids && !p.speaker_ids->empty()) || tagged) return transcriptions;

  if (!fits_like_substring(p.query)) return transcriptions;
  VISTREL_TRY(
      auto seg,
      c.cached(
          "SELECT COUNT(*) FROM meeting_transcript_segments WHERE (?1 = '' OR transcript LIKE '%' || ?1 || '%' COLLATE "
          "NOCASE) AND (?2 IS NULL OR julianday(captured_at) >= julianday(?2)) AND (?3 IS NULL OR "
          "julianday(captured_at) <= julianday(?3)) AND (?4 IS NULL OR LENGTH(transcript) >= ?4) AND (?5 IS NULL OR "
          "LENGTH(transcript) <= ?5) AND (?6 IS NULL OR speaker_name LIKE '%' || ?6 || '%' COLLATE NOCASE)"));
  seg.bind(1, p.query)
      .bind(2, p.start_time)
      .bind(3, p.end_time)
      .bind(4, p.min_length)
      .bind(5, p.max_length)
      .bind(6, p.speaker_name);
  auto segments = detail::read_count(seg);
  if (!segments) return segments;
  return *transcriptions + *segments;
}

DbResult<std::int64_t> count_input(Connection& c, const CountParams& p) {
  if (!detail::like_filters_fit(p.query, p.app_name, p.window_name)) return 0;
  std::vector<std::string_view> conds;
  std::vector<std::string_view> values;
  if (!p.query.empty()) {
    conds.push_back(
        "(text_content LIKE '%' || ? || '%' OR app_name LIKE '%' || ? || '%' OR window_title LIKE '%' || ? || '%')");
    values.insert(values.end(), {p.query, p.query, p.query});
  }
  if (given_non_empty(p.app_name)) {
    conds.push_back("app_name LIKE '%' || ? || '%'");
    values.push_back(*p.app_name);
  }
  if (given_non_empty(p.window_name)) {
    conds.push_back("window_title LIKE '%' || ? || '%'");
    values.push_back(*p.window_name);
  }
  std::string where = conds.empty() ? std::string("1=1") : fmt::format("{}", fmt::join(conds, " AND "));
  std::string sql = fmt::format(
      "SELECT COUNT(*) FROM ui_events WHERE {} AND (? IS NULL OR timestamp >= ?) AND (? IS NULL OR timestamp <= ?)",
      where);
  VISTREL_TRY(auto st, c.cached(sql));
  int i = 0;
  for (auto v : values) st.bind(++i, v);
  for (const auto* t : {&p.start_time, &p.start_time, &p.end_time, &p.end_time}) st.bind(++i, *t);
  return detail::read_count(st);
}

DbResult<std::int64_t> count_elements(Connection& c, const std::string& query, bool on_screen,
                                      const std::optional<UtcTime>& start, const std::optional<UtcTime>& end,
                                      const std::optional<std::string>& app, const std::optional<std::string>& window) {
  std::string match = build_fts_match_query(query);
  bool fts = detail::counts_as_non_empty(match);
  std::string sql = "SELECT COUNT(DISTINCT f.id) FROM elements e";
  if (fts) sql += " JOIN elements_fts ef ON ef.rowid = e.id";
  sql += " JOIN frames f ON f.id = e.frame_id WHERE e.source = 'accessibility' AND e.on_screen = ?1";
  if (fts) sql += " AND ef.text MATCH ?6";
  sql +=
      " AND (?2 IS NULL OR f.timestamp >= ?2)"
      " AND (?3 IS NULL OR f.timestamp <= ?3)"
      " AND (?4 IS NULL OR f.app_name = ?4)"
      " AND (?5 IS NULL OR f.window_name LIKE '%' || ?5 || '%')";
  VISTREL_TRY(auto st, c.cached(sql));
  st.bind(1, on_screen).bind(2, start).bind(3, end).bind(4, app).bind(5, window);
  if (fts) st.bind(6, match);
  auto n = detail::read_count(st);
  if (!n) return n;
  return *n < 0 ? 0 : *n;
}

CountParams nested_ocr(const CountParams& p) {
  CountParams n;
  n.content_type = ContentType::Ocr;
  n.query = p.query;
  n.start_time = p.start_time;
  n.end_time = p.end_time;
  n.app_name = p.app_name;
  n.window_name = p.window_name;
  n.frame_name = p.frame_name;
  n.min_length = p.min_length;
  n.max_length = p.max_length;
  n.tags = p.tags;
  return n;
}

CountParams nested_audio(const CountParams& p) {
  CountParams n;
  n.content_type = ContentType::Audio;
  n.query = p.query;
  n.start_time = p.start_time;
  n.end_time = p.end_time;
  n.min_length = p.min_length;
  n.max_length = p.max_length;
  n.speaker_ids = p.speaker_ids;
  n.speaker_name = p.speaker_name;
  n.tags = p.tags;
  return n;
}

}  // namespace

asio::awaitable<DbResult<std::int64_t>> DatabaseManager::count_accessibility_elements(
    const std::string& query, bool on_screen, std::optional<UtcTime> start_time, std::optional<UtcTime> end_time,
    const std::optional<std::string>& app_name, const std::optional<std::string>& window_name) const {
  auto job = [&](Connection& c) {
    return count_elements(c, query, on_screen, start_time, end_time, app_name, window_name);
  };
  co_return co_await detail::run_read(read_pool(), std::move(job));
}

// The parts of a count run one after the other on one connection: each is a single statement
// of a few milliseconds, where a hand-off to another connection costs more than it saves.
DbResult<std::int64_t> detail::count_on(Connection& c, const CountParams& p) {
  ContentType type = p.content_type;
  if (p.browser_url || p.focused) type = ContentType::Ocr;
  bool tagged = !p.tags.empty();
  if (tagged && (type == ContentType::Input || type == ContentType::Accessibility)) return 0;
  auto sum = [](DbResult<std::int64_t> a, auto b) -> DbResult<std::int64_t> {
    if (!a) return a;
    auto y = b();
    if (!y) return y;
    return *a + *y;
  };

  if (p.on_screen && type == ContentType::Accessibility) {
    return count_elements(c, p.query, *p.on_screen, p.start_time, p.end_time, p.app_name, p.window_name);
  }
  if (p.on_screen && type == ContentType::All) {
    if (p.app_name || p.window_name) {
      if (tagged) return 0;
      return count_elements(c, p.query, *p.on_screen, p.start_time, p.end_time, p.app_name, p.window_name);
    }
    CountParams audio = nested_audio(p);
    if (tagged) return count_on(c, audio);
    std::optional<std::string> none;
    return sum(count_elements(c, p.query, *p.on_screen, p.start_time, p.end_time, none, none),
               [&] { return count_on(c, audio); });
  }
  if (type == ContentType::All) {
    CountParams ocr = nested_ocr(p);
    if (p.app_name || p.window_name) return count_on(c, ocr);
    CountParams audio = nested_audio(p);
    return sum(count_on(c, ocr), [&] { return count_on(c, audio); });
  }

  switch (type) {
    case ContentType::Ocr:
    case ContentType::Accessibility:
      return count_frames(c, p, type == ContentType::Accessibility);
    case ContentType::Audio:
      return count_audio(c, p);
    case ContentType::Input:
      return count_input(c, p);
    case ContentType::Memory:
      return count_memories_on(c, memory_filter_for_search(p.query, p.start_time, p.end_time, p.tags));
    case ContentType::All:
      break;
  }
  return 0;
}

bool detail::count_runs_nothing(const CountParams& p) {
  ContentType type = p.content_type;
  if (p.browser_url || p.focused) type = ContentType::Ocr;
  if (p.tags.empty()) return false;
  return type == ContentType::Input || type == ContentType::Accessibility ||
         (p.on_screen && type == ContentType::All && (p.app_name || p.window_name));
}

asio::awaitable<DbResult<std::int64_t>> DatabaseManager::count_search_results(const CountParams& p) const {
  if (detail::count_runs_nothing(p)) co_return 0;
  auto job = [&p](Connection& c) { return detail::count_on(c, p); };
  co_return co_await detail::run_read(read_pool(), std::move(job));
}

}  // namespace vistrel::db
