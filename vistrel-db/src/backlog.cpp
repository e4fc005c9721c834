// The background-transcription backlog: its count, its oldest chunks and the drop of one chunk.
#include "vistrel/db/backlog.hpp"

#include "vistrel/db/manager.hpp"
#include "vistrel/db/sqlite.hpp"
#include "vistrel/db/tx.hpp"

#include "query_exec.hpp"
#include "query_rows.hpp"

namespace vistrel::db {

namespace asio = boost::asio;

namespace {

// The waiting conditions match the partial index on pending chunks' timestamps, named outright:
// without planner statistics (the engine keeps none) SQLite takes the status index instead and
// visits every pending chunk ever recorded, about 30 times slower on a month of audio.
constexpr std::string_view kCountSql =
    "SELECT COUNT(*) as count, MIN(timestamp) as oldest_timestamp FROM audio_chunks "
    "INDEXED BY idx_audio_chunks_pending_timestamp "
    "WHERE transcription_status = 'pending' AND transcription_attempts < ?3 "
    "AND timestamp >= ?1 AND timestamp <= ?2 AND file_path NOT LIKE 'cloud://%'";
constexpr std::string_view kListSql =
    "SELECT id, file_path, timestamp FROM audio_chunks INDEXED BY idx_audio_chunks_pending_timestamp "
    "WHERE transcription_status = 'pending' AND transcription_attempts < ?4 "
    "AND timestamp >= ?1 AND timestamp <= ?2 AND file_path NOT LIKE 'cloud://%' "
    "ORDER BY timestamp ASC LIMIT ?3";
constexpr std::string_view kCheckSql =
    "SELECT id, file_path, timestamp FROM audio_chunks "
    "WHERE id = ?1 AND transcription_status = 'pending' AND transcription_attempts < ?4 "
    "AND timestamp >= ?2 AND timestamp <= ?3 AND file_path NOT LIKE 'cloud://%' LIMIT 1";
constexpr std::string_view kDeleteTranscriptionsSql = "DELETE FROM audio_transcriptions WHERE audio_chunk_id = ?1";
constexpr std::string_view kDeleteChunkSql = "DELETE FROM audio_chunks WHERE id = ?1";

}  // namespace

asio::awaitable<DbResult<BacklogSummary>> count_backlog_chunks(const DatabaseManager& db, BacklogWindow window) {
  auto job = [window](Connection& c) -> DbResult<BacklogSummary> {
    VISTREL_TRY(auto st, c.cached(kCountSql));
    st.bind(1, format_db_timestamp(window.start)).bind(2, format_db_timestamp(window.end)).bind(3, window.max_attempts);
    VISTREL_TRY(auto row, st.step());
    BacklogSummary out;
    if (!row) return out;
    VISTREL_TRY(auto n, st.get<std::int64_t>(0));
    out.count = n;
    auto oldest = st.get<std::optional<std::string>>(1);
    if (oldest) out.oldest_timestamp = std::move(*oldest);
    return out;
  };
  co_return co_await detail::run_read(db.read_pool(), std::move(job));
}

asio::awaitable<DbResult<std::vector<BacklogChunkRow>>> list_backlog_chunks(const DatabaseManager& db,
                                                                            BacklogWindow window, std::int64_t limit) {
  auto job = [window, limit](Connection& c) -> DbResult<std::vector<BacklogChunkRow>> {
    VISTREL_TRY(auto st, c.cached(kListSql));
    st.bind(1, format_db_timestamp(window.start))
        .bind(2, format_db_timestamp(window.end))
        .bind(3, limit)
        .bind(4, window.max_attempts);
    return detail::collect<BacklogChunkRow>(st, [](const Statement& s) -> DbResult<BacklogChunkRow> {
      BacklogChunkRow r;
      VISTREL_TRY(auto id, s.get<std::int64_t>(0));
      VISTREL_TRY(auto path, s.get<std::string>(1));
      VISTREL_TRY(auto ts, s.get<UtcTime>(2));
      r.id = id;
      r.file_path = std::move(path);
      r.timestamp = ts;
      return r;
    });
  };
  co_return co_await detail::run_read(db.read_pool(), std::move(job));
}

asio::awaitable<std::expected<bool, BacklogDropFailure>> drop_backlog_chunk(const DatabaseManager& db, std::int64_t id,
                                                                            BacklogWindow window) {
  auto tx = co_await ImmediateTx::begin(db);
  if (!tx) co_return std::unexpected(BacklogDropFailure{BacklogDropStage::drop, std::move(tx.error())});
  // The check runs under the write lock: a writer that marked the chunk meanwhile has committed.
  auto check = [id, window](Connection& c) -> DbResult<bool> {
    VISTREL_TRY(auto st, c.cached(kCheckSql));
    st.bind(1, id)
        .bind(2, format_db_timestamp(window.start))
        .bind(3, format_db_timestamp(window.end))
        .bind(4, window.max_attempts);
    return st.step();
  };
  auto waiting = co_await tx->run(std::move(check));
  if (!waiting) co_return std::unexpected(BacklogDropFailure{BacklogDropStage::verify, std::move(waiting.error())});
  if (!*waiting) co_return false;  // dropping the transaction rolls it back
  auto remove = [id](Connection& c) -> DbResult<void> {
    VISTREL_TRY_VOID(c.execute(kDeleteTranscriptionsSql, id));
    VISTREL_TRY_VOID(c.execute(kDeleteChunkSql, id));
    return {};
  };
  auto removed = co_await tx->run(std::move(remove));
  if (!removed) co_return std::unexpected(BacklogDropFailure{BacklogDropStage::drop, std::move(removed.error())});
  auto committed = co_await std::move(*tx).commit();
  if (!committed) co_return std::unexpected(BacklogDropFailure{BacklogDropStage::drop, std::move(committed.error())});
  co_return true;
}

}  // namespace vistrel::db
