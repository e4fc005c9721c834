// Data management: range deletion, per-device counts and the manual WAL checkpoint.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/sqlite.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/db/tx.hpp"
#include "vistrel/engine/api/body.hpp"
#include "vistrel/engine/api/records.hpp"
#include "vistrel/engine/api/response.hpp"
#include "vistrel/engine/server/frame_path_cache.hpp"
#include "vistrel/engine/video_utils/video_utils.hpp"
#include "vistrel/engine/vision/hot_frame_cache.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"

#include "../frame_data/frame_data_impl.hpp"

namespace vistrel::engine::routes::data {

namespace {

constexpr std::string_view kTarget = "vistrel_engine::routes::data";
constexpr std::string_view kDbTarget = "vistrel_db::db";

bool is_local(const std::string& path) { return !path.empty() && !path.starts_with("cloud://"); }

template <class T>
db::DbResult<std::vector<T>> collect(db::Connection& c, std::string_view sql, const std::string& start,
                                     const std::string& end) {
  VISTREL_TRY(auto st, c.cached(sql));
  st.bind(1, start);
  st.bind(2, end);
  std::vector<T> out;
  for (;;) {
    VISTREL_TRY(auto row, st.step());
    if (!row) break;
    VISTREL_TRY(auto v, st.get<T>(0));
    out.push_back(std::move(v));
  }
  return out;
}

struct Chunk {
  std::int64_t id = 0;
  std::string path;
};

db::DbResult<std::vector<Chunk>> collect_chunks(db::Connection& c, std::string_view sql, const std::string& start,
                                                const std::string& end) {
  VISTREL_TRY(auto st, c.cached(sql));
  st.bind(1, start);
  st.bind(2, end);
  std::vector<Chunk> out;
  for (;;) {
    VISTREL_TRY(auto row, st.step());
    if (!row) break;
    VISTREL_TRY(auto id, st.get<std::int64_t>(0));
    VISTREL_TRY(auto path, st.get<std::optional<std::string>>(1));
    out.push_back({id, path.value_or("")});
  }
  return out;
}

struct RangeDeletion {
  api::DeleteTimeRangeResponse counts;
  std::vector<std::string> video_files, snapshot_files, audio_files;
};

// Steps inside the write transaction: collect what goes, then delete it.
db::DbResult<RangeDeletion> delete_rows(db::Connection& c, const std::string& start, const std::string& end) {
  RangeDeletion out;
  // Chunks all of whose frames (transcriptions) lie in the range; a chunk straddling a bound stays.
  VISTREL_TRY(auto videos,
              collect_chunks(c,
                             "SELECT id, file_path FROM video_chunks WHERE id IN (SELECT video_chunk_id FROM frames "
                             "WHERE timestamp BETWEEN ?1 AND ?2 AND video_chunk_id IS NOT NULL) "
                             "AND id NOT IN (SELECT video_chunk_id FROM frames "
                             "WHERE timestamp NOT BETWEEN ?1 AND ?2 AND video_chunk_id IS NOT NULL)",
                             start, end));
  VISTREL_TRY(auto snapshots, collect<std::string>(c,
                                                   "SELECT snapshot_path FROM frames WHERE timestamp BETWEEN ?1 AND ?2 "
                                                   "AND snapshot_path IS NOT NULL",
                                                   start, end));
  VISTREL_TRY(auto audios,
              collect_chunks(c,
                             "SELECT id, file_path FROM audio_chunks WHERE id IN (SELECT audio_chunk_id FROM "
                             "audio_transcriptions WHERE timestamp BETWEEN ?1 AND ?2 AND audio_chunk_id IS NOT NULL) "
                             "AND id NOT IN (SELECT audio_chunk_id FROM audio_transcriptions "
                             "WHERE timestamp NOT BETWEEN ?1 AND ?2 AND audio_chunk_id IS NOT NULL)",
                             start, end));
  for (const auto& v : videos)
    if (is_local(v.path)) out.video_files.push_back(v.path);
  for (auto& s : snapshots)
    if (is_local(s)) out.snapshot_files.push_back(std::move(s));
  for (const auto& a : audios)
    if (is_local(a.path)) out.audio_files.push_back(a.path);

  VISTREL_TRY(
      auto ocr,
      c.execute("DELETE FROM ocr_text WHERE frame_id IN (SELECT id FROM frames WHERE timestamp BETWEEN ?1 AND ?2)",
                start, end));
  out.counts.ocr_deleted = static_cast<std::uint64_t>(ocr);

  // Frames after the range that share an element set owned by a frame inside it: the earliest
  // of them takes the elements over.
  VISTREL_TRY(auto anchors,
              collect<std::int64_t>(c,
                                    "SELECT DISTINCT f.id FROM frames f WHERE f.timestamp BETWEEN ?1 AND ?2 AND "
                                    "EXISTS (SELECT 1 FROM frames ref WHERE ref.elements_ref_frame_id = f.id "
                                    "AND ref.timestamp NOT BETWEEN ?1 AND ?2)",
                                    start, end));
  for (std::int64_t anchor : anchors) {
    VISTREL_TRY(
        auto st,
        c.cached("SELECT MIN(id) FROM frames WHERE elements_ref_frame_id = ?1 AND timestamp NOT BETWEEN ?2 AND ?3"));
    st.bind(1, anchor);
    st.bind(2, start);
    st.bind(3, end);
    VISTREL_TRY(auto row, st.step());
    std::optional<std::int64_t> owner;
    if (row) {
      VISTREL_TRY(auto v, st.get<std::optional<std::int64_t>>(0));
      owner = v;
    }
    st.reset();
    if (!owner) continue;
    VISTREL_TRY_VOID(c.execute("UPDATE elements SET frame_id = ?1 WHERE frame_id = ?2", *owner, anchor));
    VISTREL_TRY_VOID(
        c.execute("UPDATE frames SET elements_ref_frame_id = ?1 WHERE elements_ref_frame_id = ?2", *owner, anchor));
    VISTREL_TRY_VOID(c.execute("UPDATE frames SET elements_ref_frame_id = NULL WHERE id = ?1", *owner));
  }
  VISTREL_TRY_VOID(c.execute(
      "DELETE FROM elements WHERE frame_id IN (SELECT id FROM frames WHERE timestamp BETWEEN ?1 AND ?2)", start, end));
  VISTREL_TRY(auto frames, c.execute("DELETE FROM frames WHERE timestamp BETWEEN ?1 AND ?2", start, end));
  out.counts.frames_deleted = static_cast<std::uint64_t>(frames);

  // Only the chunks collected above go, and only once nothing refers to them any more.
  for (const auto& v : videos) {
    VISTREL_TRY(auto n, c.execute("DELETE FROM video_chunks WHERE id = ?1 AND NOT EXISTS "
                                  "(SELECT 1 FROM frames WHERE frames.video_chunk_id = ?1)",
                                  v.id));
    out.counts.video_chunks_deleted += static_cast<std::uint64_t>(n);
  }
  VISTREL_TRY(auto at, c.execute("DELETE FROM audio_transcriptions WHERE timestamp BETWEEN ?1 AND ?2", start, end));
  out.counts.audio_transcriptions_deleted = static_cast<std::uint64_t>(at);
  for (const auto& a : audios) {
    VISTREL_TRY(auto n, c.execute("DELETE FROM audio_chunks WHERE id = ?1 AND NOT EXISTS "
                                  "(SELECT 1 FROM audio_transcriptions WHERE audio_transcriptions.audio_chunk_id = ?1)",
                                  a.id));
    out.counts.audio_chunks_deleted += static_cast<std::uint64_t>(n);
  }
  VISTREL_TRY(auto ui, c.execute("DELETE FROM ui_events WHERE timestamp BETWEEN ?1 AND ?2", start, end));
  out.counts.ui_events_deleted = static_cast<std::uint64_t>(ui);
  return out;
}

#undef VL_TRY

bool remove_file(const std::string& path, std::string_view what) {
  if (std::remove(path.c_str()) == 0) return true;
  log::warn(kTarget, "failed to delete {} file {}: {}", what, path, std::strerror(errno));
  return false;
}

}  // namespace

boost::asio::awaitable<api::HandlerResult<api::DeleteTimeRangeResponse>> delete_time_range(
    std::shared_ptr<server::AppState> state, api::DeleteTimeRangeRequest request) {
  if (!(request.start < request.end))
    co_return std::unexpected(api::error_pair_with_status(400, "start must be before end"));
  const std::string start = db::format_db_timestamp(request.start);
  const std::string end = db::format_db_timestamp(request.end);
  const std::string_view op = request.local_only ? "delete_time_range_local" : "delete_time_range";

  auto tx = co_await db::ImmediateTx::begin(*state->db);
  if (!tx)
    co_return std::unexpected(
        api::error_pair_with_status(500, fmt::format("failed to delete time range: {}", tx.error().to_string())));
  auto job = [&start, &end](db::Connection& c) { return delete_rows(c, start, end); };
  auto rows = co_await tx->run(std::move(job));
  if (!rows)  // the transaction rolls back when dropped
    co_return std::unexpected(
        api::error_pair_with_status(500, fmt::format("failed to delete time range: {}", rows.error().to_string())));
  auto committed = co_await std::move(*tx).commit();
  if (!committed) {
    log::error(kDbTarget, "failed to commit {} transaction: {}", op, committed.error().to_string());
    co_return std::unexpected(api::error_pair_with_status(
        500, fmt::format("failed to delete time range: {}", committed.error().to_string())));
  }
  auto& n = rows->counts;
  if (request.local_only)
    log::debug(kDbTarget,
               "delete_time_range_local committed: frames={}, ocr={}, audio_transcriptions={}, audio_chunks={}, "
               "video_chunks={}, ui_events={}",
               n.frames_deleted, n.ocr_deleted, n.audio_transcriptions_deleted, n.audio_chunks_deleted,
               n.video_chunks_deleted, n.ui_events_deleted);
  else
    log::debug(kDbTarget,
               "delete_time_range committed: frames={}, ocr={}, audio_transcriptions={}, audio_chunks={}, "
               "video_chunks={}, accessibility={}, ui_events={}",
               n.frames_deleted, n.ocr_deleted, n.audio_transcriptions_deleted, n.audio_chunks_deleted,
               n.video_chunks_deleted, 0, n.ui_events_deleted);

  // The rows are gone; their local files, cached paths and extracted frames go now.
  if (state->frame_source_cache) state->frame_source_cache->clear();
  auto files = [&rows]() {
    for (const auto& p : rows->video_files)
      if (remove_file(p, "video")) ++rows->counts.video_files_deleted;
    for (const auto& p : rows->audio_files)
      if (remove_file(p, "audio")) ++rows->counts.audio_files_deleted;
    for (const auto& p : rows->snapshot_files) remove_file(p, "snapshot");
    video_utils::purge_extracted_frames();
  };
  co_await runtime::spawn_blocking(files);
  if (state->hot_frame_cache) state->hot_frame_cache->remove_range(request.start, request.end);
  co_return rows->counts;
}

boost::asio::awaitable<Response> delete_time_range_handler(Request req) {
  auto state = req.state<server::AppState>();
  auto body = co_await api::read_json_body<api::DeleteTimeRangeRequest>(req);
  if (!body) co_return body.error().into_response();
  auto result = co_await delete_time_range(state, std::move(*body));
  co_return api::delete_counts_into_response(result);
}

boost::asio::awaitable<Response> device_storage_handler(Request req) {
  auto state = req.state<server::AppState>();
  using Counts = std::map<std::string, std::pair<std::int64_t, std::int64_t>>;
  auto job = [](db::Connection& c) -> db::DbResult<Counts> {
    Counts counts;
    int column = 0;
    for (auto sql :
         {"SELECT machine_id, COUNT(*) FROM frames WHERE machine_id IS NOT NULL GROUP BY machine_id",
          "SELECT machine_id, COUNT(*) FROM audio_chunks WHERE machine_id IS NOT NULL GROUP BY machine_id"}) {
      VISTREL_TRY(auto st, c.cached(sql));
      for (;;) {
        VISTREL_TRY(auto row, st.step());
        if (!row) break;
        VISTREL_TRY(auto id, st.get<std::string>(0));
        VISTREL_TRY(auto n, st.get<std::int64_t>(1));
        auto& entry = counts[id];
        (column == 0 ? entry.first : entry.second) = n;
      }
      ++column;
    }
    return counts;
  };
  auto counts = co_await state->db->read_pool()->with_connection(std::move(job));
  if (!counts)
    co_return api::error_json_with_status(
        500, fmt::format("failed to count device storage: {}", counts.error().to_string()));
  co_return api::write_json_response([&](std::string& out) {
    out.push_back('[');
    bool first = true;
    for (const auto& [id, c] : *counts) {
      if (!first) out.push_back(',');
      first = false;
      auto w = api::json_write_object_begin(out);
      json_write_key(w, "machine_id");
      core::json_append_string(out, id);
      api::json_write_field_i64(w, "frames", c.first);
      api::json_write_field_i64(w, "audio_chunks", c.second);
      api::json_write_object_end(w);
    }
    out.push_back(']');
  });
}

boost::asio::awaitable<Response> checkpoint_handler(Request req) {
  auto state = req.state<server::AppState>();
  auto r = co_await state->db->wal_checkpoint();
  if (!r) co_return api::error_json_with_status(500, fmt::format("checkpoint failed: {}", r.error().to_string()));
  log::info(kTarget, "manual wal checkpoint: busy={}, log_pages={}, checkpointed={}", r->busy, r->log, r->checkpointed);
  co_return api::write_json_response([&](std::string& out) {
    auto w = api::json_write_object_begin(out);
    api::json_write_field_bool(w, "success", r->busy == 0);
    api::json_write_field_bool(w, "busy", r->busy != 0);
    api::json_write_field_i32(w, "wal_pages", r->log);
    api::json_write_field_i32(w, "checkpointed_pages", r->checkpointed);
    api::json_write_object_end(w);
  });
}

}  // namespace vistrel::engine::routes::data
