#include "vistrel/engine/retention/range_deletion.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "vistrel/db/queries.hpp"
#include "vistrel/db/sqlite.hpp"
#include "vistrel/db/tx.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::engine::retention {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vistrel_engine::retention";

bool is_local(const std::string& path) { return !path.empty() && !path.starts_with("cloud://"); }

// Audio still on disk keeps its transcripts when only archived media may go: audio is never
// archived.
constexpr std::string_view kLocalAudio =
    "SELECT id FROM audio_chunks WHERE file_path != '' AND file_path NOT LIKE 'cloud://%'";

std::string transcripts_in_range(bool archived_only) {
  std::string sql = "FROM audio_transcriptions WHERE timestamp BETWEEN ?1 AND ?2";
  if (archived_only) sql += fmt::format(" AND audio_chunk_id NOT IN ({})", kLocalAudio);
  return sql;
}

void sort_unique(std::vector<std::int64_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Deletes the named chunk rows nothing references; with `archived_only` a video chunk whose
// file is on disk without a cloud copy keeps its row (and so its file stays reachable).
db::DbResult<OrphanCleanup> delete_orphans_on(db::Connection& c, const std::vector<std::int64_t>& video_ids,
                                              const std::vector<std::int64_t>& audio_ids, bool archived_only) {
  OrphanCleanup out;
  const std::string video_sql = fmt::format(
      "DELETE FROM video_chunks WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM frames f WHERE f.video_chunk_id = ?1){} "
      "RETURNING file_path",
      archived_only ? " AND (cloud_blob_id IS NOT NULL OR file_path = '' OR file_path LIKE 'cloud://%')" : "");
  for (auto id : video_ids) {
    VISTREL_TRY(auto paths, db::query_all<std::string>(c, video_sql, id));
    for (auto& p : paths) {
      ++out.video_chunks;
      if (is_local(p)) out.video_files.push_back(std::move(p));
    }
  }
  for (auto id : audio_ids) {
    VISTREL_TRY(auto paths, db::query_all<std::string>(c,
                                                       "DELETE FROM audio_chunks WHERE id = ?1 AND NOT EXISTS "
                                                       "(SELECT 1 FROM audio_transcriptions t WHERE t.audio_chunk_id "
                                                       "= ?1) RETURNING file_path",
                                                       id));
    for (auto& p : paths) {
      ++out.audio_chunks;
      // With archived_only only chunks whose file is already gone lose their last transcript.
      if (is_local(p) && !archived_only) out.audio_files.push_back(std::move(p));
    }
  }
  return out;
}

db::DbResult<TimeRangeDeletion> delete_rows(db::Connection& c, const std::string& start, const std::string& end,
                                            bool archived_only, const std::string& pending_after) {
  TimeRangeDeletion out;
  VISTREL_TRY(auto snapshots,
              db::query_all<std::string>(c,
                                         fmt::format("SELECT snapshot_path FROM frames WHERE timestamp BETWEEN ?1 AND "
                                                     "?2 AND snapshot_path IS NOT NULL{}",
                                                     archived_only ? " AND cloud_blob_id IS NOT NULL" : ""),
                                         start, end));
  for (auto& s : snapshots)
    if (is_local(s)) out.snapshot_files.push_back(std::move(s));

  // The chunks that lose rows here; those left unused go at the end.
  VISTREL_TRY(auto video_ids, db::query_all<std::int64_t>(c,
                                                          "SELECT DISTINCT video_chunk_id FROM frames WHERE timestamp "
                                                          "BETWEEN ?1 AND ?2 AND video_chunk_id IS NOT NULL",
                                                          start, end));
  VISTREL_TRY(
      auto audio_ids,
      db::query_all<std::int64_t>(
          c, fmt::format("SELECT DISTINCT audio_chunk_id {}", transcripts_in_range(archived_only)), start, end));
  if (!archived_only) {
    // Audio that never got a transcript is found by its own time.
    VISTREL_TRY(auto silent,
                db::query_all<std::int64_t>(c,
                                            "SELECT ac.id FROM audio_chunks ac WHERE ac.timestamp BETWEEN ?1 AND ?2 "
                                            "AND NOT EXISTS (SELECT 1 FROM audio_transcriptions t WHERE "
                                            "t.audio_chunk_id = ac.id) AND NOT (ac.transcription_status = 'pending' "
                                            "AND ac.timestamp > ?3)",
                                            start, end, pending_after));
    audio_ids.insert(audio_ids.end(), silent.begin(), silent.end());
  }
  sort_unique(video_ids);
  sort_unique(audio_ids);

  VISTREL_TRY(
      auto ocr,
      c.execute("DELETE FROM ocr_text WHERE frame_id IN (SELECT id FROM frames WHERE timestamp BETWEEN ?1 AND ?2)",
                start, end));
  out.ocr_deleted = static_cast<std::uint64_t>(ocr);

  // Elements owned by a frame in the range but still read by frames outside it move to the
  // lowest of those, which then holds them itself.
  VISTREL_TRY(auto owners, db::query_all<std::int64_t>(c,
                                                       "SELECT DISTINCT f.id FROM frames f WHERE f.timestamp BETWEEN "
                                                       "?1 AND ?2 AND EXISTS (SELECT 1 FROM frames ref WHERE "
                                                       "ref.elements_ref_frame_id = f.id AND ref.timestamp NOT "
                                                       "BETWEEN ?1 AND ?2)",
                                                       start, end));
  for (auto old_owner : owners) {
    VISTREL_TRY(auto next, db::query_one<std::optional<std::int64_t>>(
                               c,
                               "SELECT MIN(id) FROM frames WHERE elements_ref_frame_id = ?1 AND timestamp NOT "
                               "BETWEEN ?2 AND ?3",
                               old_owner, start, end));
    if (!next) continue;
    VISTREL_TRY_VOID(c.execute("UPDATE elements SET frame_id = ?1 WHERE frame_id = ?2", *next, old_owner));
    VISTREL_TRY_VOID(
        c.execute("UPDATE frames SET elements_ref_frame_id = ?1 WHERE elements_ref_frame_id = ?2", *next, old_owner));
    VISTREL_TRY_VOID(c.execute("UPDATE frames SET elements_ref_frame_id = NULL WHERE id = ?1", *next));
  }
  VISTREL_TRY_VOID(c.execute(
      "DELETE FROM elements WHERE frame_id IN (SELECT id FROM frames WHERE timestamp BETWEEN ?1 AND ?2)", start, end));
  VISTREL_TRY(auto frames, c.execute("DELETE FROM frames WHERE timestamp BETWEEN ?1 AND ?2", start, end));
  out.frames_deleted = static_cast<std::uint64_t>(frames);
  VISTREL_TRY(auto at, c.execute(fmt::format("DELETE {}", transcripts_in_range(archived_only)), start, end));
  out.audio_transcriptions_deleted = static_cast<std::uint64_t>(at);
  VISTREL_TRY(auto ui, c.execute("DELETE FROM ui_events WHERE timestamp BETWEEN ?1 AND ?2", start, end));
  out.ui_events_deleted = static_cast<std::uint64_t>(ui);

  VISTREL_TRY(auto orphans, delete_orphans_on(c, video_ids, audio_ids, archived_only));
  out.video_chunks_deleted = orphans.video_chunks;
  out.audio_chunks_deleted = orphans.audio_chunks;
  out.video_files = std::move(orphans.video_files);
  out.audio_files = std::move(orphans.audio_files);
  return out;
}

struct IdPath {
  std::int64_t id = 0;
  std::string path;
  static db::DbResult<IdPath> from_row(const db::Statement& s) {
    VISTREL_TRY(auto id, s.get<std::int64_t>(0));
    VISTREL_TRY(auto p, s.get<std::string>(1));
    return IdPath{id, std::move(p)};
  }
};

db::DbResult<db::MediaEviction> evict_on(db::Connection& c, const std::string& start, const std::string& end,
                                         ChunkRule rule, const std::string& pending_after, const std::string& stamp) {
  const std::string_view video_outside =
      rule == ChunkRule::WhollyInside ? "f.timestamp NOT BETWEEN ?1 AND ?2" : "f.timestamp > ?2";
  const std::string_view audio_outside =
      rule == ChunkRule::WhollyInside ? "t.timestamp NOT BETWEEN ?1 AND ?2" : "t.timestamp > ?2";
  VISTREL_TRY(auto video,
              db::query_all<IdPath>(
                  c,
                  fmt::format("SELECT vc.id, vc.file_path FROM video_chunks vc WHERE vc.evicted_at IS NULL AND "
                              "vc.file_path != '' AND vc.file_path NOT LIKE 'cloud://%' AND vc.id IN (SELECT "
                              "video_chunk_id FROM frames WHERE timestamp BETWEEN ?1 AND ?2 AND video_chunk_id IS NOT "
                              "NULL) AND NOT EXISTS (SELECT 1 FROM frames f WHERE f.video_chunk_id = vc.id AND {})",
                              video_outside),
                  start, end));
  VISTREL_TRY(
      auto audio,
      db::query_all<IdPath>(
          c,
          fmt::format("SELECT ac.id, ac.file_path FROM audio_chunks ac WHERE ac.evicted_at IS NULL AND ac.file_path != "
                      "'' AND ac.file_path NOT LIKE 'cloud://%' AND ((ac.id IN (SELECT audio_chunk_id FROM "
                      "audio_transcriptions WHERE timestamp BETWEEN ?1 AND ?2) AND NOT EXISTS (SELECT 1 FROM "
                      "audio_transcriptions t WHERE t.audio_chunk_id = ac.id AND {})) OR (ac.timestamp BETWEEN ?1 AND "
                      "?2 AND NOT EXISTS (SELECT 1 FROM audio_transcriptions t WHERE t.audio_chunk_id = ac.id) AND "
                      "NOT (ac.transcription_status = 'pending' AND ac.timestamp > ?3)))",
                      audio_outside),
          start, end, pending_after));
  VISTREL_TRY(auto snapshots, db::query_all<std::string>(c,
                                                         "SELECT snapshot_path FROM frames WHERE timestamp BETWEEN ?1 "
                                                         "AND ?2 AND snapshot_path IS NOT NULL",
                                                         start, end));
  std::vector<std::int64_t> video_ids, audio_ids;
  db::MediaEviction out;
  for (auto& v : video) {
    video_ids.push_back(v.id);
    out.video_paths.push_back(std::move(v.path));
  }
  for (auto& a : audio) {
    audio_ids.push_back(a.id);
    out.audio_paths.push_back(std::move(a.path));
  }
  VISTREL_TRY(auto nv, db::mark_media_evicted_on(c, db::EvictableTable::VideoChunks, video_ids, stamp));
  VISTREL_TRY(auto na, db::mark_media_evicted_on(c, db::EvictableTable::AudioChunks, audio_ids, stamp));
  VISTREL_TRY(auto ns, c.execute("UPDATE frames SET snapshot_path = NULL WHERE timestamp BETWEEN ?1 AND ?2 AND "
                                 "snapshot_path IS NOT NULL",
                                 start, end));
  out.video_chunks = static_cast<std::uint64_t>(nv);
  out.audio_chunks = static_cast<std::uint64_t>(na);
  out.snapshots = static_cast<std::uint64_t>(ns);
  for (auto& s : snapshots)
    if (is_local(s)) out.snapshot_paths.push_back(std::move(s));
  return out;
}

// Is `p` (absolute, normalised) at or below `root`?
bool is_below(const fs::path& p, const fs::path& root) {
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end() && q != p.end();
}

}  // namespace

UtcTime week_ago() {
  return std::chrono::time_point_cast<UtcTime::duration>(std::chrono::system_clock::now()) - std::chrono::days(7);
}

std::string bind_time(UtcTime t) { return db::format_db_timestamp(std::max(t, UtcTime{})); }

UtcTime days_before(UtcTime now, std::uint32_t days) {
  // Compared in days first: billions of days do not fit in nanoseconds.
  const auto since_epoch = std::chrono::floor<std::chrono::days>(now - UtcTime{});
  if (now <= UtcTime{} || std::chrono::days(days) >= since_epoch) return UtcTime{};
  return now - std::chrono::days(days);
}

boost::asio::awaitable<db::DbResult<std::optional<UtcTime>>> oldest_timestamp(const db::DatabaseManager& db) {
  auto pool = db.read_pool();
  auto job = [](db::Connection& c) -> db::DbResult<std::optional<UtcTime>> {
    VISTREL_TRY(auto text, db::query_one<std::optional<std::string>>(
                               c,
                               "SELECT MIN(ts) FROM (SELECT MIN(timestamp) AS ts FROM frames UNION ALL SELECT "
                               "MIN(timestamp) AS ts FROM audio_transcriptions)"));
    if (!text) return std::optional<UtcTime>{};
    auto t = db::parse_utc_datetime_text(*text);
    if (!t) return std::unexpected(db::DbError::decode("ts", fmt::format("unreadable timestamp '{}'", *text)));
    return std::optional<UtcTime>{*t};
  };
  co_return co_await pool->with_connection(std::move(job));
}

boost::asio::awaitable<db::DbResult<TimeRangeDeletion>> delete_time_range_batch(const db::DatabaseManager& db,
                                                                                UtcTime start, UtcTime end,
                                                                                DeleteOptions options) {
  const std::string s = bind_time(start), e = bind_time(end);
  const std::string pending_after = bind_time(options.pending_kept_after.value_or(week_ago()));
  const bool archived_only = options.archived_only;
  VISTREL_CO_TRY(auto tx, co_await db::ImmediateTx::begin(db));
  auto job = [&](db::Connection& c) { return delete_rows(c, s, e, archived_only, pending_after); };
  VISTREL_CO_TRY(auto r, co_await tx.run(std::move(job)));
  auto committed = co_await std::move(tx).commit();
  if (!committed) {
    log::error(kTarget, "failed to commit delete_time_range_batch transaction: {}", committed.error());
    co_return std::unexpected(std::move(committed.error()));
  }
  log::debug(kTarget,
             "delete_time_range_batch committed: frames={}, ocr={}, audio_transcriptions={}, accessibility={}, "
             "ui_events={}",
             r.frames_deleted, r.ocr_deleted, r.audio_transcriptions_deleted, 0, r.ui_events_deleted);
  co_return std::move(r);
}

boost::asio::awaitable<db::DbResult<OrphanCleanup>> cleanup_orphaned_chunks(const db::DatabaseManager& db,
                                                                            std::vector<std::int64_t> video_ids,
                                                                            std::vector<std::int64_t> audio_ids) {
  sort_unique(video_ids);
  sort_unique(audio_ids);
  VISTREL_CO_TRY(auto tx, co_await db::ImmediateTx::begin(db));
  auto job = [&](db::Connection& c) { return delete_orphans_on(c, video_ids, audio_ids, false); };
  VISTREL_CO_TRY(auto r, co_await tx.run(std::move(job)));
  auto committed = co_await std::move(tx).commit();
  if (!committed) {
    log::error(kTarget, "failed to commit cleanup_orphaned_chunks transaction: {}", committed.error());
    co_return std::unexpected(std::move(committed.error()));
  }
  log::debug(kTarget, "cleanup_orphaned_chunks committed: video_chunks={}, audio_chunks={}", r.video_chunks,
             r.audio_chunks);
  co_return std::move(r);
}

boost::asio::awaitable<db::DbResult<db::MediaEviction>> evict_media_in_range(const db::DatabaseManager& db,
                                                                             UtcTime start, UtcTime end, ChunkRule rule,
                                                                             DeleteOptions options) {
  const std::string s = bind_time(start), e = bind_time(end);
  const std::string pending_after = bind_time(options.pending_kept_after.value_or(week_ago()));
  const std::string stamp = db::now_db_timestamp();
  VISTREL_CO_TRY(auto tx, co_await db::ImmediateTx::begin(db));
  auto job = [&](db::Connection& c) { return evict_on(c, s, e, rule, pending_after, stamp); };
  VISTREL_CO_TRY(auto r, co_await tx.run(std::move(job)));
  auto committed = co_await std::move(tx).commit();
  if (!committed) {
    log::error(kTarget, "failed to commit evict_media_in_range transaction: {}", committed.error());
    co_return std::unexpected(std::move(committed.error()));
  }
  log::debug(kTarget, "evict_media_in_range committed: video_chunks={}, audio_chunks={}, snapshots={}", r.video_chunks,
             r.audio_chunks, r.snapshots);
  co_return std::move(r);
}

FileRemoval remove_data_files(const fs::path& data_dir, const std::vector<std::string>& paths, std::string_view verb,
                              std::string_view who) {
  FileRemoval out;
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(fs::absolute(data_dir, ec), ec);
  auto fail = [&out, verb, who](const std::string& path, std::string error) {
    log::warn(who == "archive" ? "vistrel_engine::archive" : kTarget, "{}: failed to {} file {}: {}", who, verb, path,
              error);
    out.failures.push_back({path, std::move(error)});
  };
  for (const auto& path : paths) {
    if (!is_local(path)) continue;
    fs::path p = fs::path(path).lexically_normal();
    if (root.empty() || !p.is_absolute() || !p.has_filename()) {
      fail(path, "not a file inside the data folder");
      continue;
    }
    // The folder is resolved (links and all), the name itself is not: a link is removed, not
    // its target.
    std::error_code pec;
    fs::path parent = fs::weakly_canonical(p.parent_path(), pec);
    fs::path target = parent / p.filename();
    if (pec || !is_below(target, root)) {
      fail(path, "not a file inside the data folder");
      continue;
    }
    auto st = fs::symlink_status(target, pec);
    if (!pec && fs::is_directory(st)) {
      fail(path, "is a directory");
      continue;
    }
    std::error_code rec;
    const bool existed = fs::remove(target, rec);
    if (rec == std::errc::no_such_file_or_directory || (!rec && !existed)) {
      ++out.already_gone;
    } else if (rec) {
      fail(path, rec.message());
      continue;
    }
    ++out.removed;
  }
  return out;
}

}  // namespace vistrel::engine::retention
