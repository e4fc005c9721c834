// The content search: frame text, accessibility text, input events, audio and memories, with
// the merge and the page cut of an all-types search.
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

constexpr std::string_view kOcrSelect =
    "SELECT frames.id as frame_id, COALESCE(frames.full_text, ocr_text.text, frames.accessibility_text, '') as "
    "ocr_text, ocr_text.text_json, frames.timestamp, frames.name as frame_name, COALESCE(frames.snapshot_path, "
    "video_chunks.file_path) as file_path, frames.offset_index, frames.app_name, COALESCE(ocr_text.ocr_engine, '') "
    "as ocr_engine, frames.window_name, COALESCE(video_chunks.device_name, frames.device_name) as device_name, "
    "GROUP_CONCAT(tags.name, ',') as tags, frames.browser_url, frames.focused, frames.text_source "
    "FROM frames "
    "LEFT JOIN video_chunks ON frames.video_chunk_id = video_chunks.id "
    "LEFT JOIN ocr_text ON frames.id = ocr_text.frame_id "
    "LEFT JOIN vision_tags ON frames.id = vision_tags.vision_id "
    "LEFT JOIN tags ON vision_tags.tag_id = tags.id";

constexpr std::string_view kOcrConditions =
    " AND (?2 IS NULL OR frames.timestamp >= ?2)"
    " AND (?3 IS NULL OR frames.timestamp <= ?3)"
    " AND (?4 IS NULL OR LENGTH(COALESCE(frames.full_text, ocr_text.text, '')) >= ?4)"
    " AND (?5 IS NULL OR LENGTH(COALESCE(frames.full_text, ocr_text.text, '')) <= ?5)"
    " AND (?6 IS NULL OR COALESCE(video_chunks.device_name, frames.device_name) LIKE '%' || ?6 || '%')"
    " AND (?7 IS NULL OR frames.machine_id = ?7)"
    " AND (?8 IS NULL OR frames.focused = ?8)"
    " AND (?9 IS NULL OR frames.name LIKE '%' || ?9 || '%')"
    " AND (json_array_length(?12) = 0 OR frames.id IN ("
    " SELECT vt.vision_id"
    " FROM vision_tags vt"
    " JOIN tags t ON vt.tag_id = t.id"
    " WHERE t.name IN (SELECT value FROM json_each(?12))"
    " GROUP BY vt.vision_id"
    " HAVING COUNT(DISTINCT t.name) = json_array_length(?12)"
    " ))";

constexpr std::string_view kOcrTail =
    " GROUP BY frames.id"
    " ORDER BY frames.timestamp DESC"
    " LIMIT ?10 OFFSET ?11";

constexpr std::string_view kUiSelect =
    "SELECT f.id, COALESCE(f.full_text, f.accessibility_text, '') AS text_output, f.timestamp, "
    "COALESCE(f.app_name, '') as app_name, COALESCE(f.window_name, '') as window_name, NULL as "
    "initial_traversal_at, COALESCE(vc.file_path, '') as file_path, COALESCE(f.offset_index, 0) as offset_index, "
    "f.name as frame_name, f.browser_url";

constexpr std::string_view kUiEventSelect =
    "SELECT id, timestamp, session_id, relative_ms, event_type, "
    "x, y, delta_x, delta_y, button, click_count, "
    "key_code, modifiers, text_content, text_length, "
    "app_name, app_pid, window_title, browser_url, "
    "element_role, element_name, element_value, "
    "element_description, element_automation_id, element_bounds, "
    "frame_id "
    "FROM ui_events";

bool given_non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

// A page is first looked for among the newest frames only: those from the timestamp of the
// kRecentFrames-th newest on (ties included), which also bounds the frame ids to search the
// full-text index from. Every frame outside that window is older than all inside it, so a
// window that fills the page gives the very rows the whole search would; a short one means
// the whole search runs. Common words then cost a bounded lookup instead of one per match.
constexpr std::int64_t kRecentFrames = 4000;
constexpr std::uint64_t kMaxWindowedRows = kRecentFrames / 10;

// The window conditions on the frames table `f` (and on its full-text join when `fts`): the
// newest frames, up to the end bound ?3 when `to_end`; the window size is at `size_param`.
std::string recent_window(std::string_view f, bool fts, int size_param, bool to_end) {
  std::string bound = fmt::format("(SELECT timestamp FROM frames{} ORDER BY timestamp DESC LIMIT 1 OFFSET ?{})",
                                  to_end ? " WHERE timestamp <= ?3" : "", size_param);
  // Named, or the planner takes MIN(id) walking the rowids from the oldest frame.
  return fmt::format(
      " AND {0}.timestamp >= {1} AND {2} >= (SELECT MIN(id) FROM frames INDEXED BY idx_frames_timestamp WHERE "
      "timestamp >= {1})",
      f, bound, fts ? "frames_fts.rowid" : fmt::format("{}.id", f));
}

// `run(true)` the windowed statement, `run(false)` the whole one.
template <class Run>
auto newest_first(std::uint32_t limit, std::uint32_t offset, Run run) -> decltype(run(false)) {
  if (limit > 0 && static_cast<std::uint64_t>(limit) + offset <= kMaxWindowedRows) {
    auto page = run(true);
    if (!page || page->size() == limit) return page;
  }
  return run(false);
}

DbResult<std::vector<OCRResult>> query_ocr(Connection& c, const SearchParams& p, std::uint32_t limit,
                                           std::uint32_t offset) {
  std::vector<std::string> parts;
  if (given_non_empty(p.app_name)) parts.push_back(build_column_fts_query("app_name", *p.app_name));
  if (given_non_empty(p.window_name)) parts.push_back(build_column_fts_query("window_name", *p.window_name));
  if (given_non_empty(p.browser_url)) parts.push_back(build_column_fts_query("browser_url", *p.browser_url));
  if (detail::counts_as_non_empty(p.query)) parts.push_back(build_fts_match_query(p.query));
  std::string match = detail::join_match_parts(parts);
  bool fts = !match.empty();
  std::string sql(kOcrSelect);
  if (fts) sql += " JOIN frames_fts ON frames.id = frames_fts.rowid";
  sql += " WHERE 1=1";
  if (fts) sql += " AND frames_fts MATCH ?1";
  sql += kOcrConditions;
  auto run = [&](bool recent) -> DbResult<std::vector<OCRResult>> {
    std::string text = recent ? sql + recent_window("frames", fts, 13, p.end_time.has_value()) : sql;
    text += kOcrTail;
    VISTREL_TRY(auto st, c.cached(text));
    if (fts) {
      st.bind(1, match);
    } else {
      st.bind_null(1);
    }
    st.bind(2, p.start_time)
        .bind(3, p.end_time)
        .bind(4, p.min_length)
        .bind(5, p.max_length)
        .bind(6, p.device_name)
        .bind(7, p.machine_id)
        .bind(8, p.focused)
        .bind(9, p.frame_name)
        .bind(10, static_cast<std::int64_t>(limit))
        .bind(11, static_cast<std::int64_t>(offset))
        .bind(12, tags_json(p.tags));
    if (recent) st.bind(13, kRecentFrames - 1);
    return detail::collect<OCRResult>(st, detail::read_ocr_result);
  };
  return newest_first(limit, offset, run);
}

DbResult<std::vector<UiContent>> query_ui_elements(Connection& c, const std::string& query, bool on_screen,
                                                   const std::optional<UtcTime>& start,
                                                   const std::optional<UtcTime>& end,
                                                   const std::optional<std::string>& app,
                                                   const std::optional<std::string>& window, std::uint32_t limit,
                                                   std::uint32_t offset) {
  std::string match = build_fts_match_query(query);
  bool fts = detail::counts_as_non_empty(match);
  std::string sql(kUiSelect);
  sql += " FROM elements e";
  if (fts) sql += " JOIN elements_fts ef ON ef.rowid = e.id";
  sql +=
      " JOIN frames f ON f.id = e.frame_id"
      " LEFT JOIN video_chunks vc ON f.video_chunk_id = vc.id"
      " WHERE e.source = 'accessibility'"
      " AND e.on_screen = ?1";
  if (fts) sql += " AND ef.text MATCH ?8";
  sql +=
      " AND (?2 IS NULL OR f.timestamp >= ?2)"
      " AND (?3 IS NULL OR f.timestamp <= ?3)"
      " AND (?4 IS NULL OR f.app_name = ?4)"
      " AND (?5 IS NULL OR f.window_name LIKE '%' || ?5 || '%')"
      " GROUP BY f.id"
      " ORDER BY f.timestamp DESC"
      " LIMIT ?6 OFFSET ?7";
  VISTREL_TRY(auto st, c.cached(sql));
  st.bind(1, on_screen)
      .bind(2, start)
      .bind(3, end)
      .bind(4, app)
      .bind(5, window)
      .bind(6, static_cast<std::int64_t>(limit))
      .bind(7, static_cast<std::int64_t>(offset));
  if (fts) st.bind(8, match);
  return detail::collect<UiContent>(st, detail::read_ui_content);
}

DbResult<std::vector<UiContent>> query_accessibility_text(Connection& c, const std::string& query,
                                                          const std::optional<std::string>& app,
                                                          const std::optional<std::string>& window,
                                                          const std::optional<UtcTime>& start,
                                                          const std::optional<UtcTime>& end, std::uint32_t limit,
                                                          std::uint32_t offset) {
  std::vector<std::string> parts;
  if (!query.empty()) parts.push_back(build_fts_match_query(query));
  if (given_non_empty(app)) parts.push_back(build_column_fts_query("app_name", *app));
  if (given_non_empty(window)) parts.push_back(build_column_fts_query("window_name", *window));
  std::string match = detail::join_match_parts(parts);
  bool fts = !match.empty();
  std::string sql(kUiSelect);
  sql += " FROM frames f LEFT JOIN video_chunks vc ON f.video_chunk_id = vc.id";
  if (fts) sql += " JOIN frames_fts ON f.id = frames_fts.rowid";
  sql += " WHERE 1=1";
  if (fts) sql += " AND frames_fts MATCH ?1";
  sql +=
      " AND (?2 IS NULL OR f.timestamp >= ?2)"
      " AND (?3 IS NULL OR f.timestamp <= ?3)"
      " AND f.accessibility_text IS NOT NULL AND f.accessibility_text != ''";
  auto run = [&](bool recent) -> DbResult<std::vector<UiContent>> {
    std::string text = recent ? sql + recent_window("f", fts, 6, end.has_value()) : sql;
    text += " ORDER BY f.timestamp DESC LIMIT ?4 OFFSET ?5";
    VISTREL_TRY(auto st, c.cached(text));
    // Without a match ?1 stands in no condition; "*" keeps the numbering.
    st.bind(1, fts ? match : std::string("*"))
        .bind(2, start)
        .bind(3, end)
        .bind(4, static_cast<std::int64_t>(limit))
        .bind(5, static_cast<std::int64_t>(offset));
    if (recent) st.bind(6, kRecentFrames - 1);
    return detail::collect<UiContent>(st, detail::read_ui_content);
  };
  return newest_first(limit, offset, run);
}

DbResult<std::vector<UiEventRecord>> query_ui_events(Connection& c, const SearchParams& p, std::uint32_t limit,
                                                     std::uint32_t offset) {
  if (!detail::like_filters_fit(p.query, p.app_name, p.window_name)) return std::vector<UiEventRecord>{};
  std::vector<std::string_view> conds{"1=1"};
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
  std::string sql = fmt::format(
      "{} WHERE {} AND (? IS NULL OR timestamp >= ?) AND (? IS NULL OR timestamp <= ?) "
      "ORDER BY timestamp DESC LIMIT ? OFFSET ?",
      kUiEventSelect, fmt::join(conds, " AND "));
  VISTREL_TRY(auto st, c.cached(sql));
  int i = 0;
  for (auto v : values) st.bind(++i, v);
  for (const auto* t : {&p.start_time, &p.start_time, &p.end_time, &p.end_time}) st.bind(++i, *t);
  st.bind(++i, static_cast<std::int64_t>(limit));
  st.bind(++i, static_cast<std::int64_t>(offset));
  return detail::collect<UiEventRecord>(st, detail::read_ui_event);
}

template <class T>
void append_wrapped(std::vector<SearchResult>& out, std::vector<T>&& hits) {
  out.reserve(out.size() + hits.size());
  for (auto& h : hits) out.push_back(SearchResult{std::move(h)});
}

void cut_page(std::vector<SearchResult>& hits, std::uint32_t limit, std::uint32_t offset) {
  if (offset >= hits.size()) {
    hits.clear();
    return;
  }
  hits.erase(hits.begin(), hits.begin() + offset);
  if (hits.size() > limit) hits.resize(limit);
}

std::vector<AudioResult> merge_audio(std::vector<AudioResult> hits, std::vector<AudioResult> segments,
                                     std::uint32_t limit, std::uint32_t offset) {
  hits.insert(hits.end(), std::make_move_iterator(segments.begin()), std::make_move_iterator(segments.end()));
  std::stable_sort(hits.begin(), hits.end(),
                   [](const AudioResult& x, const AudioResult& y) { return x.timestamp > y.timestamp; });
  if (offset >= hits.size()) {
    hits.clear();
  } else {
    hits.erase(hits.begin(), hits.begin() + offset);
    if (hits.size() > limit) hits.resize(limit);
  }
  return hits;
}

AudioSearchParams audio_params(const SearchParams& p, std::uint32_t limit) {
  AudioSearchParams a;
  a.query = p.query;
  a.start_time = p.start_time;
  a.end_time = p.end_time;
  a.min_length = p.min_length;
  a.max_length = p.max_length;
  a.speaker_ids = p.speaker_ids;
  a.speaker_name = p.speaker_name;
  a.device_name = p.device_name;
  a.machine_id = p.machine_id;
  a.tags = p.tags;
  a.limit = limit;
  a.offset = 0;
  return a;
}

// ---- the same search on one connection ----

DbResult<std::vector<AudioResult>> audio_on(Connection& c, const SearchParams& p, std::uint32_t limit,
                                            std::uint32_t offset) {
  AudioSearchParams a = audio_params(p, saturating_window(limit, offset));
  VISTREL_TRY(auto recorded, detail::search_audio_on(c, a));
  VISTREL_TRY(auto segments, detail::search_meeting_segments_on(c, a));
  return merge_audio(std::move(recorded), std::move(segments), limit, offset);
}

DbResult<std::vector<UiContent>> accessibility_on(Connection& c, const SearchParams& p, std::uint32_t limit,
                                                  std::uint32_t offset) {
  if (p.on_screen) {
    return query_ui_elements(c, p.query, *p.on_screen, p.start_time, p.end_time, p.app_name, p.window_name, limit,
                             offset);
  }
  return query_accessibility_text(c, p.query, p.app_name, p.window_name, p.start_time, p.end_time, limit, offset);
}

template <class T>
bool append_or_fail(std::vector<SearchResult>& out, DbResult<std::vector<T>>&& r, std::optional<DbError>& err) {
  if (!r) {
    err = std::move(r.error());
    return false;
  }
  append_wrapped(out, std::move(*r));
  return true;
}

}  // namespace

bool detail::runs_on_one_connection(std::uint32_t limit, std::uint32_t offset) {
  return static_cast<std::uint64_t>(limit) + offset <= kMaxWindowedRows;
}

bool detail::reads_frame_text(const SearchParams& p) {
  return p.browser_url || p.focused || p.content_type == ContentType::Ocr || p.content_type == ContentType::All;
}

bool detail::search_runs_nothing(const SearchParams& p) {
  if (p.browser_url || p.focused || p.content_type == ContentType::Ocr) return false;
  if (!p.tags.empty() && (p.content_type == ContentType::Input || p.content_type == ContentType::Accessibility))
    return true;
  return p.content_type == ContentType::Audio && (p.app_name || p.window_name);
}

// The dispatch of DatabaseManager::search below, every part on `c` in turn.
DbResult<std::vector<SearchResult>> detail::search_on(Connection& c, const SearchParams& p) {
  std::vector<SearchResult> out;
  std::optional<DbError> err;
  const std::uint32_t limit = p.limit;
  const std::uint32_t offset = p.offset;
  auto done = [&](bool ok) -> DbResult<std::vector<SearchResult>> {
    if (!ok) return std::unexpected(std::move(*err));
    sort_newest_first(out);
    return std::move(out);
  };
  if (p.browser_url || p.focused || p.content_type == ContentType::Ocr) {
    return done(append_or_fail(out, query_ocr(c, p, limit, offset), err));
  }
  bool tagged = !p.tags.empty();
  if (tagged && (p.content_type == ContentType::Input || p.content_type == ContentType::Accessibility)) return out;
  switch (p.content_type) {
    case ContentType::Audio:
      if (p.app_name || p.window_name) return out;
      // Already newest first: kept in its merged order.
      if (!append_or_fail(out, audio_on(c, p, limit, offset), err)) return std::unexpected(std::move(*err));
      return out;
    case ContentType::Input:
      return done(append_or_fail(out, query_ui_events(c, p, limit, offset), err));
    case ContentType::Accessibility:
      return done(append_or_fail(out, accessibility_on(c, p, limit, offset), err));
    case ContentType::Memory: {
      MemoryListArgs args;
      args.filter = memory_filter_for_search(p.query, p.start_time, p.end_time, p.tags);
      args.limit = limit;
      args.offset = offset;
      return done(append_or_fail(out, list_memories_on(c, args), err));
    }
    case ContentType::Ocr:
    case ContentType::All:
      break;
  }
  const std::uint32_t window = saturating_window(limit, offset);
  bool screen_only = p.app_name || p.window_name || p.frame_name;
  if (!append_or_fail(out, query_ocr(c, p, window, 0), err)) return std::unexpected(std::move(*err));
  if (!screen_only && !append_or_fail(out, audio_on(c, p, window, 0), err)) return std::unexpected(std::move(*err));
  if (!tagged && !append_or_fail(out, accessibility_on(c, p, window, 0), err)) return std::unexpected(std::move(*err));
  sort_newest_first(out);
  cut_page(out, limit, offset);
  return out;
}

asio::awaitable<DbResult<std::vector<OCRResult>>> DatabaseManager::search_ocr(const SearchParams& p,
                                                                              std::uint32_t limit,
                                                                              std::uint32_t offset) const {
  VISTREL_CO_TRY_VOID(co_await detail::heavy_permit(heavy_read_semaphore()));
  auto job = [&p, limit, offset](Connection& c) { return query_ocr(c, p, limit, offset); };
  co_return co_await detail::run_read(read_pool(), std::move(job));
}

asio::awaitable<DbResult<std::vector<UiContent>>> DatabaseManager::search_ui_elements(
    const std::string& query, bool on_screen, std::optional<UtcTime> start_time, std::optional<UtcTime> end_time,
    const std::optional<std::string>& app_name, const std::optional<std::string>& window_name, std::uint32_t limit,
    std::uint32_t offset) const {
  auto job = [&](Connection& c) {
    return query_ui_elements(c, query, on_screen, start_time, end_time, app_name, window_name, limit, offset);
  };
  co_return co_await detail::run_read(read_pool(), std::move(job));
}

asio::awaitable<DbResult<std::vector<UiContent>>> DatabaseManager::search_accessibility_text(
    const std::string& query, const std::optional<std::string>& app_name, const std::optional<std::string>& window_name,
    std::optional<UtcTime> start_time, std::optional<UtcTime> end_time, std::uint32_t limit,
    std::uint32_t offset) const {
  auto job = [&](Connection& c) {
    return query_accessibility_text(c, query, app_name, window_name, start_time, end_time, limit, offset);
  };
  co_return co_await detail::run_read(read_pool(), std::move(job));
}

asio::awaitable<DbResult<std::vector<UiEventRecord>>> DatabaseManager::search_ui_events(const SearchParams& p,
                                                                                        std::uint32_t limit,
                                                                                        std::uint32_t offset) const {
  auto job = [&p, limit, offset](Connection& c) { return query_ui_events(c, p, limit, offset); };
  co_return co_await detail::run_read(read_pool(), std::move(job));
}

namespace {
// The accessibility search of the content search: the element form when on_screen is given.
asio::awaitable<DbResult<std::vector<UiContent>>> accessibility_for(const DatabaseManager& db, const SearchParams& p,
                                                                    std::uint32_t limit, std::uint32_t offset) {
  if (p.on_screen) {
    co_return co_await db.search_ui_elements(p.query, *p.on_screen, p.start_time, p.end_time, p.app_name, p.window_name,
                                             limit, offset);
  }
  co_return co_await db.search_accessibility_text(p.query, p.app_name, p.window_name, p.start_time, p.end_time, limit,
                                                  offset);
}

// Recorded and meeting hits merged, newest first, then paged in memory.
asio::awaitable<DbResult<std::vector<AudioResult>>> audio_for(const DatabaseManager& db, const SearchParams& p,
                                                              std::uint32_t limit, std::uint32_t offset) {
  AudioSearchParams a = audio_params(p, saturating_window(limit, offset));
  VISTREL_CO_TRY(auto both, co_await db.search_audio_and_meetings(a));
  co_return merge_audio(std::move(both.first), std::move(both.second), limit, offset);
}

asio::awaitable<DbResult<std::vector<UiContent>>> empty_ui() { co_return std::vector<UiContent>{}; }
}  // namespace

namespace {
// A heavy-read permit when the search reads frame text, else none.
asio::awaitable<DbResult<std::optional<runtime::SemaphorePermit>>> permit_for(const DatabaseManager& db,
                                                                              const SearchParams& p) {
  std::optional<runtime::SemaphorePermit> none;
  if (!detail::reads_frame_text(p)) co_return none;
  VISTREL_CO_TRY(auto permit, co_await detail::heavy_permit(db.heavy_read_semaphore()));
  co_return std::optional<runtime::SemaphorePermit>(std::move(permit));
}
}  // namespace

asio::awaitable<DbResult<std::pair<std::vector<SearchResult>, std::int64_t>>> DatabaseManager::search_and_count(
    const SearchParams& search, const CountParams& count) const {
  using Both = std::pair<std::vector<SearchResult>, std::int64_t>;
  if (detail::runs_on_one_connection(search.limit, search.offset)) {
    VISTREL_CO_TRY_VOID(co_await permit_for(*this, search));
    auto job = [&search, &count](Connection& c) -> DbResult<Both> {
      VISTREL_TRY(auto rows, detail::search_on(c, search));
      VISTREL_TRY(auto total, detail::count_on(c, count));
      return Both{std::move(rows), total};
    };
    co_return co_await detail::run_read(read_pool(), std::move(job));
  }
  Both out;
  std::vector<asio::awaitable<DbResult<void>>> branches;
  branches.push_back(detail::into(this->search(search), &out.first));
  branches.push_back(detail::into(count_search_results(count), &out.second));
  VISTREL_CO_TRY_VOID(co_await detail::join_all(std::move(branches)));
  co_return out;
}

asio::awaitable<DbResult<std::vector<SearchResult>>> DatabaseManager::search(const SearchParams& p) const {
  if (detail::search_runs_nothing(p)) co_return std::vector<SearchResult>{};
  if (detail::runs_on_one_connection(p.limit, p.offset)) {
    VISTREL_CO_TRY_VOID(co_await permit_for(*this, p));
    auto job = [&p](Connection& c) { return detail::search_on(c, p); };
    co_return co_await detail::run_read(read_pool(), std::move(job));
  }
  std::vector<SearchResult> out;
  const std::uint32_t limit = p.limit;
  const std::uint32_t offset = p.offset;

  if (p.browser_url || p.focused || p.content_type == ContentType::Ocr) {
    VISTREL_CO_TRY(auto r, co_await search_ocr(p, limit, offset));
    append_wrapped(out, std::move(r));
    sort_newest_first(out);
    co_return out;
  }
  bool tagged = !p.tags.empty();
  if (tagged && (p.content_type == ContentType::Input || p.content_type == ContentType::Accessibility)) {
    co_return out;
  }
  switch (p.content_type) {
    case ContentType::Audio: {
      if (p.app_name || p.window_name) co_return out;
      VISTREL_CO_TRY(auto r, co_await audio_for(*this, p, limit, offset));
      append_wrapped(out, std::move(r));
      co_return out;
    }
    case ContentType::Input: {
      VISTREL_CO_TRY(auto r, co_await search_ui_events(p, limit, offset));
      append_wrapped(out, std::move(r));
      sort_newest_first(out);
      co_return out;
    }
    case ContentType::Accessibility: {
      VISTREL_CO_TRY(auto r, co_await accessibility_for(*this, p, limit, offset));
      append_wrapped(out, std::move(r));
      sort_newest_first(out);
      co_return out;
    }
    case ContentType::Memory: {
      MemoryListArgs args;
      args.filter = detail::memory_filter_for_search(p.query, p.start_time, p.end_time, p.tags);
      args.limit = limit;
      args.offset = offset;
      VISTREL_CO_TRY(auto r, co_await list_memories(args));
      append_wrapped(out, std::move(r));
      sort_newest_first(out);
      co_return out;
    }
    case ContentType::Ocr:
    case ContentType::All:
      break;
  }

  // All: every sub-search fetches the whole window and the page is cut after the merge.
  const std::uint32_t window = saturating_window(limit, offset);
  bool screen_only = p.app_name || p.window_name || p.frame_name;
  std::vector<OCRResult> ocr;
  std::vector<AudioResult> audio;
  std::vector<UiContent> ui;
  std::vector<asio::awaitable<DbResult<void>>> branches;
  branches.push_back(detail::into(search_ocr(p, window, 0), &ocr));
  if (!screen_only) branches.push_back(detail::into(audio_for(*this, p, window, 0), &audio));
  if (tagged) {
    branches.push_back(detail::into(empty_ui(), &ui));
  } else {
    branches.push_back(detail::into(accessibility_for(*this, p, window, 0), &ui));
  }
  VISTREL_CO_TRY_VOID(co_await detail::join_all(std::move(branches)));
  append_wrapped(out, std::move(ocr));
  append_wrapped(out, std::move(audio));
  append_wrapped(out, std::move(ui));
  sort_newest_first(out);
  cut_page(out, limit, offset);
  co_return out;
}

}  // namespace vistrel::db
