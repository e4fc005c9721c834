#pragma once
// Reads of the frame image routes: where a frame's pixels live, the stored time of a remote
// frame, and the neighbours the nearest-frame fallback tries. Each runs on the read pool.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/db/error.hpp"

namespace vistrel::db {

class DatabaseManager;

// The frame's `snapshot_path` column: nullopt when the frame has no row; an inner nullopt for NULL.
boost::asio::awaitable<DbResult<std::optional<std::optional<std::string>>>> get_frame_snapshot_path(
    const DatabaseManager& db, std::int64_t frame_id);

struct FrameVideoSource {
  std::string file_path;
  std::int64_t offset_index = 0;
};
// The frame's video chunk file and offset; nullopt without a joined row.
boost::asio::awaitable<DbResult<std::optional<FrameVideoSource>>> get_frame_video_source(const DatabaseManager& db,
                                                                                         std::int64_t frame_id);

// The frame's stored timestamp text; nullopt without a row.
boost::asio::awaitable<DbResult<std::optional<std::string>>> get_frame_timestamp_text(const DatabaseManager& db,
                                                                                      std::int64_t frame_id);

struct NearbyFrame {
  std::int64_t id = 0;
  std::optional<std::string> file_path;  // snapshot path, else the chunk's file
  std::int64_t offset_index = 0;
  std::optional<std::string> timestamp;
  bool is_snapshot = false;
};
// Up to `limit` frames just after (`forward`) or just before the frame, nearest first.
boost::asio::awaitable<DbResult<std::vector<NearbyFrame>>> get_nearby_frames(const DatabaseManager& db,
                                                                             std::int64_t frame_id, bool forward,
                                                                             std::int64_t limit);

}  // namespace vistrel::db
