#pragma once
// After an archive pass: deleting the local data recorded before the archive's cut-off, hour by
// hour, removing only media that is stored in the cloud archive. Audio is never uploaded and
// stays, with the transcripts of audio still on disk.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/runtime/clock.hpp"

namespace vistrel::engine::archive {

using db::UtcTime;

// Where the clean-up must stop: the earliest frame before the cut-off whose media is local,
// not evicted, not archived and still on disk.
struct HoldPoint {
  UtcTime at{};
  std::string path;
};

boost::asio::awaitable<db::DbResult<std::optional<HoldPoint>>> find_hold_point(const db::DatabaseManager& db,
                                                                               UtcTime cutoff);

struct CleanupReport {
  std::optional<HoldPoint> held;
  std::uint64_t windows = 0;
  std::uint64_t failed_windows = 0;
  std::uint64_t rows_deleted = 0;
  UtcTime reached{};
};

// Never fails: every failure is logged and the next window follows. Files are removed only
// inside `data_dir`, after their window committed. `pause` follows every window (on the
// runtime's clock).
boost::asio::awaitable<CleanupReport> archive_local_cleanup(const db::DatabaseManager& db,
                                                            std::filesystem::path data_dir, UtcTime cutoff,
                                                            runtime::Duration pause = std::chrono::milliseconds(500));

}  // namespace vistrel::engine::archive
