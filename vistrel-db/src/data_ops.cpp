// Device deletion and media eviction: several tables changed in one write transaction, with the
// media paths handed back so files are removed only after the commit.
#include "vistrel/db/manager.hpp"
#include "vistrel/db/queries.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::db {

namespace {

constexpr std::string_view kTarget = "vistrel_db::db";

constexpr std::string_view kEvictVideoSelect =
    "SELECT vc.id, vc.file_path FROM video_chunks vc\n"
    "               WHERE vc.evicted_at IS NULL\n"
    "               AND vc.file_path != ''\n"
    "               AND vc.file_path NOT LIKE 'cloud://%'\n"
    "               AND vc.id IN (SELECT video_chunk_id FROM frames\n"
    "                             WHERE timestamp BETWEEN ?1 AND ?2 AND video_chunk_id IS NOT NULL)\n"
    "               AND NOT EXISTS (SELECT 1 FROM frames f\n"
    "                               WHERE f.video_chunk_id = vc.id\n"
    "                               AND f.timestamp NOT BETWEEN ?1 AND ?2)";
constexpr std::string_view kEvictAudioSelect =
    "SELECT ac.id, ac.file_path FROM audio_chunks ac\n"
    "               WHERE ac.evicted_at IS NULL\n"
    "               AND ac.file_path != ''\n"
    "               AND ac.file_path NOT LIKE 'cloud://%'\n"
    "               AND ac.id IN (SELECT audio_chunk_id FROM audio_transcriptions\n"
    "                             WHERE timestamp BETWEEN ?1 AND ?2 AND audio_chunk_id IS NOT NULL)\n"
    "               AND NOT EXISTS (SELECT 1 FROM audio_transcriptions t\n"
    "                               WHERE t.audio_chunk_id = ac.id\n"
    "                               AND t.timestamp NOT BETWEEN ?1 AND ?2)";
constexpr std::string_view kEvictSnapshotSelect =
    "SELECT snapshot_path FROM frames\n"
    "               WHERE timestamp BETWEEN ?1 AND ?2\n"
    "               AND snapshot_path IS NOT NULL";
constexpr std::string_view kEvictSnapshotUpdate =
    "UPDATE frames\n"
    "               SET snapshot_path = NULL\n"
    "               WHERE timestamp BETWEEN ?1 AND ?2\n"
    "               AND snapshot_path IS NOT NULL";

struct IdPath {
  std::int64_t id = 0;
  std::string path;
  static DbResult<IdPath> from_row(const Statement& s) {
    VISTREL_TRY(auto id, s.get<std::int64_t>(0));
    VISTREL_TRY(auto p, s.get<std::string>(1));
    return IdPath{id, std::move(p)};
  }
};

struct Selection {
  std::vector<IdPath> video, audio;
  std::vector<std::string> snapshots;
};

DbResult<Selection> select_media(Connection& c, const std::string& start, const std::string& end) {
  Selection sel;
  VISTREL_TRY(auto v, query_all<IdPath>(c, kEvictVideoSelect, start, end));
  VISTREL_TRY(auto a, query_all<IdPath>(c, kEvictAudioSelect, start, end));
  VISTREL_TRY(auto s, query_all<std::string>(c, kEvictSnapshotSelect, start, end));
  sel.video = std::move(v);
  sel.audio = std::move(a);
  sel.snapshots = std::move(s);
  return sel;
}

std::vector<std::string> paths_of(const std::vector<IdPath>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.path);
  return out;
}

std::vector<std::int64_t> ids_of(const std::vector<IdPath>& rows) {
  std::vector<std::int64_t> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

}  // namespace

boost::asio::awaitable<DbResult<MachineDeletion>> DatabaseManager::delete_by_machine_id(std::string machine_id) const {
  VISTREL_CO_TRY(auto tx, co_await ImmediateTx::begin(*this));
  auto job = [&machine_id](Connection& c) -> DbResult<MachineDeletion> {
    MachineDeletion out;
    const std::string& m = machine_id;
    // Snapshot paths are read before their frames go.
    VISTREL_TRY(auto snaps,
                query_all<std::string>(
                    c, "SELECT snapshot_path FROM frames WHERE machine_id = ?1 AND snapshot_path IS NOT NULL", m));
    VISTREL_TRY(auto ocr,
                c.execute("DELETE FROM ocr_text WHERE frame_id IN (SELECT id FROM frames WHERE machine_id = ?1)", m));
    VISTREL_TRY_VOID(
        c.execute("DELETE FROM elements WHERE frame_id IN (SELECT id FROM frames WHERE machine_id = ?1)", m));
    VISTREL_TRY(auto fr, c.execute("DELETE FROM frames WHERE machine_id = ?1", m));
    // Frames without a chunk reference none, so only frames naming the chunk keep it.
    VISTREL_TRY(auto vc, query_all<std::string>(c,
                                                "DELETE FROM video_chunks WHERE machine_id = ?1 AND NOT EXISTS "
                                                "(SELECT 1 FROM frames f WHERE f.video_chunk_id = video_chunks.id) "
                                                "RETURNING file_path",
                                                m));
    VISTREL_TRY(auto at, c.execute("DELETE FROM audio_transcriptions WHERE audio_chunk_id IN (SELECT id FROM "
                                   "audio_chunks WHERE machine_id = ?1)",
                                   m));
    VISTREL_TRY(auto ac,
                query_all<std::string>(c,
                                       "DELETE FROM audio_chunks WHERE machine_id = ?1 AND id NOT IN (SELECT DISTINCT "
                                       "audio_chunk_id FROM audio_transcriptions) RETURNING file_path",
                                       m));
    VISTREL_TRY(auto ui, c.execute("DELETE FROM ui_events WHERE machine_id = ?1", m));
    out.ocr = static_cast<std::uint64_t>(ocr);
    out.frames = static_cast<std::uint64_t>(fr);
    out.video_chunks = vc.size();
    out.audio_transcriptions = static_cast<std::uint64_t>(at);
    out.audio_chunks = ac.size();
    out.ui_events = static_cast<std::uint64_t>(ui);
    out.video_paths = std::move(vc);
    for (auto& s : snaps) out.video_paths.push_back(std::move(s));
    out.audio_paths = std::move(ac);
    return out;
  };
  VISTREL_CO_TRY(auto r, co_await tx.run(std::move(job)));
  auto committed = co_await std::move(tx).commit();
  if (!committed) {
    log::error(kTarget, "failed to commit delete_by_machine_id transaction: {}", committed.error());
    co_return std::unexpected(std::move(committed.error()));
  }
  log::debug(kTarget,
             "delete_by_machine_id({}) committed: frames={}, ocr={}, audio_transcriptions={}, audio_chunks={}, "
             "video_chunks={}, ui_events={}",
             machine_id, r.frames, r.ocr, r.audio_transcriptions, r.audio_chunks, r.video_chunks, r.ui_events);
  co_return std::move(r);
}

boost::asio::awaitable<DbResult<MediaEviction>> DatabaseManager::evict_media_in_range(UtcTime start,
                                                                                      UtcTime end) const {
  VISTREL_CO_TRY(auto tx, co_await ImmediateTx::begin(*this));
  std::string s = format_db_timestamp(start), e = format_db_timestamp(end);
  std::string stamp = now_db_timestamp();
  auto job = [&s, &e, &stamp](Connection& c) -> DbResult<MediaEviction> {
    VISTREL_TRY(auto sel, select_media(c, s, e));
    VISTREL_TRY(auto v, mark_media_evicted_on(c, EvictableTable::VideoChunks, ids_of(sel.video), stamp));
    VISTREL_TRY(auto a, mark_media_evicted_on(c, EvictableTable::AudioChunks, ids_of(sel.audio), stamp));
    VISTREL_TRY(auto n, c.execute(kEvictSnapshotUpdate, s, e));
    MediaEviction out;
    out.video_chunks = static_cast<std::uint64_t>(v);
    out.audio_chunks = static_cast<std::uint64_t>(a);
    out.snapshots = static_cast<std::uint64_t>(n);
    out.video_paths = paths_of(sel.video);
    out.audio_paths = paths_of(sel.audio);
    out.snapshot_paths = std::move(sel.snapshots);
    return out;
  };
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

boost::asio::awaitable<DbResult<MediaEviction>> DatabaseManager::preview_media_in_range(UtcTime start,
                                                                                        UtcTime end) const {
  std::string s = format_db_timestamp(start), e = format_db_timestamp(end);
  auto pool = read_pool();
  auto job = [&s, &e](Connection& c) -> DbResult<MediaEviction> {
    VISTREL_TRY(auto sel, select_media(c, s, e));
    MediaEviction out;
    out.video_paths = paths_of(sel.video);
    out.audio_paths = paths_of(sel.audio);
    out.snapshot_paths = std::move(sel.snapshots);
    return out;
  };
  co_return co_await pool->with_connection(std::move(job));
}

}  // namespace vistrel::db
