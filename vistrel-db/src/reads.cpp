// Single-record reads for the API routes, and the eviction mark of media rows.
#include <string>
#include <vector>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/match_positions.hpp"
#include "vistrel/db/ocr_input.hpp"
#include "vistrel/db/queries.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/time.hpp"

#include "guarded_read.hpp"
#include "query_exec.hpp"
#include "query_rows.hpp"

namespace vistrel::db {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "vistrel_db::reads";
constexpr std::string_view kSpeakerById = "SELECT id, name, metadata FROM speakers WHERE id = ?1";
constexpr std::size_t kEvictSlice = 500;
}  // namespace

DbResult<Speaker> Speaker::from_row(const Statement& s) {
  Speaker sp;
  VISTREL_TRY(auto id, s.get<std::int64_t>("id"));
  VISTREL_TRY(auto name, s.get<std::string>("name"));
  VISTREL_TRY(auto metadata, s.get<std::string>("metadata"));
  sp.id = id;
  sp.name = std::move(name);
  sp.metadata = std::move(metadata);
  return sp;
}

namespace detail {
DbResult<std::optional<Speaker>> read_speaker_by_id(Connection& c, std::int64_t id) {
  return query_optional<Speaker>(c, kSpeakerById, id);
}
}  // namespace detail

template <class T>
asio::awaitable<DbResult<T>> read_meeting_with_retry(
    std::string_view name, std::function<asio::awaitable<ReadAttempt<T>>(int attempt)> attempt) {
  const std::string op(name);  // the caller's view may not outlive the first suspension
  for (int n = 1;; ++n) {
    ReadAttempt<T> a = co_await attempt(n);
    if (a.result || !a.acquired) co_return std::move(a.result);
    const DbError& e = a.result.error();
    if (!is_fatal_db_error(e) && !is_unable_to_open_db_error(e)) co_return std::move(a.result);
    log::warn(kTarget, "db: {} read connection error (attempt {}/{}), detaching connection: {}", op, n,
              kMeetingReadAttempts, e);
    if (n >= kMeetingReadAttempts) co_return std::move(a.result);
    co_await runtime::sleep_for(std::chrono::milliseconds(50 * n));
  }
}

template asio::awaitable<DbResult<MeetingRecord>> read_meeting_with_retry<MeetingRecord>(
    std::string_view, std::function<asio::awaitable<ReadAttempt<MeetingRecord>>(int)>);
template asio::awaitable<DbResult<std::optional<MeetingRecord>>> read_meeting_with_retry<std::optional<MeetingRecord>>(
    std::string_view, std::function<asio::awaitable<ReadAttempt<std::optional<MeetingRecord>>>(int)>);
template asio::awaitable<DbResult<std::vector<MeetingRecord>>> read_meeting_with_retry<std::vector<MeetingRecord>>(
    std::string_view, std::function<asio::awaitable<ReadAttempt<std::vector<MeetingRecord>>>(int)>);

asio::awaitable<DbResult<MeetingRecord>> read_meeting_with_retry(
    std::function<asio::awaitable<MeetingAttempt>(int attempt)> attempt) {
  co_return co_await read_meeting_with_retry<MeetingRecord>("get_meeting_by_id", std::move(attempt));
}

asio::awaitable<DbResult<MeetingRecord>> DatabaseManager::get_meeting_by_id(std::int64_t id) const {
  detail::ReadJob<MeetingRecord> job = [id](Connection& c) {
    return query_one<MeetingRecord>(c, std::string(MeetingRecord::kSelect) + " WHERE id = ?1", id);
  };
  co_return co_await detail::guarded_read<MeetingRecord>(read_pool(), "get_meeting_by_id", std::move(job));
}

asio::awaitable<DbResult<Speaker>> DatabaseManager::get_speaker_by_id(std::int64_t id) const {
  auto job = [id](Connection& c) { return query_one<Speaker>(c, kSpeakerById, id); };
  co_return co_await detail::run_read(read_pool(), std::move(job));
}

asio::awaitable<DbResult<std::vector<TextPosition>>> DatabaseManager::get_ocr_text_json(std::int64_t frame_id) const {
  auto job = [frame_id](Connection& c) -> DbResult<std::vector<TextPosition>> {
    VISTREL_TRY(auto text, query_optional<std::optional<std::string>>(
                               c, "SELECT text_json FROM ocr_text WHERE frame_id = ?1 LIMIT 1", frame_id));
    std::vector<TextPosition> out;
    if (!text || !*text) return out;
    auto words = parse_ocr_text_blocks(**text);
    if (!words) return out;  // unreadable JSON: no positions
    for (const auto& w : *words) {
      if (auto p = ocr_word_position(w)) out.push_back(std::move(*p));
    }
    return out;
  };
  co_return co_await detail::run_read(read_pool(), std::move(job));
}

asio::awaitable<DbResult<std::pair<std::optional<std::string>, std::optional<std::string>>>>
DatabaseManager::get_frame_accessibility_data(std::int64_t frame_id) const {
  using Pair = std::pair<std::optional<std::string>, std::optional<std::string>>;
  auto job = [frame_id](Connection& c) -> DbResult<Pair> {
    VISTREL_TRY(auto st, c.cached("SELECT accessibility_text, accessibility_tree_json FROM frames WHERE id = ?1"));
    st.bind(1, frame_id);
    VISTREL_TRY(auto row, st.step());
    if (!row) return Pair{};
    VISTREL_TRY(auto a, st.get<std::optional<std::string>>(0));
    VISTREL_TRY(auto b, st.get<std::optional<std::string>>(1));
    return Pair{std::move(a), std::move(b)};
  };
  co_return co_await detail::run_read(read_pool(), std::move(job));
}

asio::awaitable<DbResult<std::vector<AudioWithTranscriptionRow>>> DatabaseManager::get_audio_with_transcriptions(
    UtcTime start_time, UtcTime end_time) const {
  auto job = [start_time, end_time](Connection& c) -> DbResult<std::vector<AudioWithTranscriptionRow>> {
    VISTREL_TRY(auto st, c.cached("SELECT ac.id, ac.file_path, at.transcription, at.transcription_engine, "
                                  "at.offset_index, COALESCE(at.timestamp, ac.timestamp) as timestamp, "
                                  "at.device, at.is_input_device "
                                  "FROM audio_chunks ac "
                                  "LEFT JOIN audio_transcriptions at ON ac.id = at.audio_chunk_id "
                                  "WHERE ac.timestamp >= ?1 AND ac.timestamp <= ?2 "
                                  "AND ac.file_path NOT LIKE 'cloud://%' "
                                  "ORDER BY ac.timestamp ASC"));
    st.bind(1, start_time).bind(2, end_time);
    using Row = AudioWithTranscriptionRow;
    return detail::collect<Row>(st, [](const Statement& s) -> DbResult<Row> {
      Row r;
      VISTREL_TRY(auto id, s.get<std::int64_t>(0));
      r.id = id;
      VISTREL_TRY(auto path, s.get<std::string>(1));
      r.file_path = std::move(path);
      // The remaining columns are handed over as stored; a foreign type reads as absent.
      auto text = [&s](int i) -> std::optional<std::string> {
        auto v = s.get<std::optional<std::string>>(i);
        return v ? *v : std::nullopt;
      };
      r.transcription = text(2);
      r.transcription_engine = text(3);
      auto off = s.get<std::optional<std::int64_t>>(4);
      r.offset_index = off ? *off : std::nullopt;
      r.timestamp = text(5);
      r.device = text(6);
      auto in = s.get<std::optional<bool>>(7);
      r.is_input_device = in ? *in : std::nullopt;
      return r;
    });
  };
  co_return co_await detail::run_read(read_pool(), std::move(job));
}

DbResult<std::int64_t> mark_media_evicted_on(Connection& conn, EvictableTable table,
                                             const std::vector<std::int64_t>& ids, std::string_view evicted_at,
                                             const std::function<void(std::size_t)>& on_statement) {
  // One of two fixed statement heads; no table name ever comes from a caller's text.
  std::string_view head = table == EvictableTable::VideoChunks
                              ? "UPDATE video_chunks SET file_path = '', evicted_at = ?1 WHERE id IN ("
                              : "UPDATE audio_chunks SET file_path = '', evicted_at = ?1 WHERE id IN (";
  std::int64_t total = 0;
  for (std::size_t at = 0; at < ids.size(); at += kEvictSlice) {
    std::size_t k = std::min(kEvictSlice, ids.size() - at);
    std::string sql(head);
    for (std::size_t i = 0; i < k; ++i) sql += i ? ",?" : "?";
    sql += ")";
    VISTREL_TRY(auto st, conn.cached(sql));
    st.bind(1, evicted_at);
    for (std::size_t i = 0; i < k; ++i) st.bind(static_cast<int>(i) + 2, ids[at + i]);
    if (on_statement) on_statement(k);
    VISTREL_TRY(auto n, st.execute());
    total += n;
  }
  return total;
}

asio::awaitable<DbResult<std::int64_t>> DatabaseManager::mark_media_evicted(ImmediateTx& tx, EvictableTable table,
                                                                            std::vector<std::int64_t> ids) {
  if (ids.empty()) co_return 0;
  std::string stamp = now_db_timestamp();
  auto job = [table, &ids, &stamp](Connection& c) { return mark_media_evicted_on(c, table, ids, stamp); };
  co_return co_await tx.run(std::move(job));
}

}  // namespace vistrel::db
