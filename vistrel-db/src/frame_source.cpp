// Reads of the frame image routes.
#include "vistrel/db/frame_source.hpp"

#include "vistrel/db/manager.hpp"
#include "vistrel/runtime/error_kit.hpp"

#include "query_exec.hpp"

namespace vistrel::db {

namespace asio = boost::asio;

namespace {
// Whitespace kept as the nearest-frame statements have always been written.
constexpr std::string_view kNearbyForward = R"(
            SELECT
                frames.id,
                COALESCE(frames.snapshot_path, video_chunks.file_path) as file_path,
                frames.offset_index,
                frames.timestamp,
                CASE WHEN frames.snapshot_path IS NOT NULL THEN 1 ELSE 0 END as is_snapshot
            FROM frames
            LEFT JOIN video_chunks ON frames.video_chunk_id = video_chunks.id
            WHERE frames.id > ?1
            ORDER BY frames.id ASC
            LIMIT ?2
            )";
constexpr std::string_view kNearbyBackward = R"(
            SELECT
                frames.id,
                COALESCE(frames.snapshot_path, video_chunks.file_path) as file_path,
                frames.offset_index,
                frames.timestamp,
                CASE WHEN frames.snapshot_path IS NOT NULL THEN 1 ELSE 0 END as is_snapshot
            FROM frames
            LEFT JOIN video_chunks ON frames.video_chunk_id = video_chunks.id
            WHERE frames.id < ?1
            ORDER BY frames.id DESC
            LIMIT ?2
            )";

// One optional text column of at most one row.
DbResult<std::optional<std::optional<std::string>>> one_text(Connection& c, std::string_view sql, std::int64_t id) {
  VISTREL_TRY(auto st, c.cached(sql));
  st.bind(1, id);
  VISTREL_TRY(auto row, st.step());
  if (!row) return std::optional<std::optional<std::string>>{};
  VISTREL_TRY(auto v, st.get<std::optional<std::string>>(0));
  return std::optional<std::optional<std::string>>{std::move(v)};
}
}  // namespace

asio::awaitable<DbResult<std::optional<std::string>>> DatabaseManager::get_frame_text_json(
    std::int64_t frame_id) const {
  auto job = [frame_id](Connection& c) -> DbResult<std::optional<std::string>> {
    VISTREL_TRY(auto r, one_text(c, "SELECT text_json FROM ocr_text WHERE frame_id = ?1 LIMIT 1", frame_id));
    if (!r) return std::optional<std::string>{};
    return std::move(*r);
  };
  co_return co_await detail::run_read(read_pool(), std::move(job));
}

asio::awaitable<DbResult<std::optional<std::optional<std::string>>>> get_frame_snapshot_path(const DatabaseManager& db,
                                                                                             std::int64_t frame_id) {
  auto job = [frame_id](Connection& c) {
    return one_text(c, "SELECT snapshot_path FROM frames WHERE id = ?1", frame_id);
  };
  co_return co_await detail::run_read(db.read_pool(), std::move(job));
}

asio::awaitable<DbResult<std::optional<FrameVideoSource>>> get_frame_video_source(const DatabaseManager& db,
                                                                                  std::int64_t frame_id) {
  auto job = [frame_id](Connection& c) -> DbResult<std::optional<FrameVideoSource>> {
    VISTREL_TRY(auto st,
                c.cached("SELECT video_chunks.file_path, frames.offset_index FROM frames "
                         "JOIN video_chunks ON frames.video_chunk_id = video_chunks.id WHERE frames.id = ?1 LIMIT 1"));
    st.bind(1, frame_id);
    VISTREL_TRY(auto row, st.step());
    if (!row) return std::optional<FrameVideoSource>{};
    VISTREL_TRY(auto path, st.get<std::string>(0));
    VISTREL_TRY(auto offset, st.get<std::int64_t>(1));
    return std::optional<FrameVideoSource>{FrameVideoSource{std::move(path), offset}};
  };
  co_return co_await detail::run_read(db.read_pool(), std::move(job));
}

asio::awaitable<DbResult<std::optional<std::string>>> get_frame_timestamp_text(const DatabaseManager& db,
                                                                               std::int64_t frame_id) {
  auto job = [frame_id](Connection& c) -> DbResult<std::optional<std::string>> {
    VISTREL_TRY(auto r, one_text(c, "SELECT timestamp FROM frames WHERE id = ?1", frame_id));
    if (!r) return std::optional<std::string>{};
    return std::move(*r);
  };
  co_return co_await detail::run_read(db.read_pool(), std::move(job));
}

asio::awaitable<DbResult<std::vector<NearbyFrame>>> get_nearby_frames(const DatabaseManager& db, std::int64_t frame_id,
                                                                      bool forward, std::int64_t limit) {
  auto job = [frame_id, forward, limit](Connection& c) -> DbResult<std::vector<NearbyFrame>> {
    VISTREL_TRY(auto st, c.cached(forward ? kNearbyForward : kNearbyBackward));
    st.bind(1, frame_id);
    st.bind(2, limit);
    std::vector<NearbyFrame> out;
    for (;;) {
      VISTREL_TRY(auto row, st.step());
      if (!row) break;
      NearbyFrame f;
      VISTREL_TRY(auto id, st.get<std::int64_t>(0));
      VISTREL_TRY(auto path, st.get<std::optional<std::string>>(1));
      VISTREL_TRY(auto off, st.get<std::int64_t>(2));
      VISTREL_TRY(auto ts, st.get<std::optional<std::string>>(3));
      VISTREL_TRY(auto snap, st.get<std::int64_t>(4));
      f.id = id;
      f.file_path = std::move(path);
      f.offset_index = off;
      f.timestamp = std::move(ts);
      f.is_snapshot = snap == 1;
      out.push_back(std::move(f));
    }
    return out;
  };
  co_return co_await detail::run_read(db.read_pool(), std::move(job));
}

}  // namespace vistrel::db
