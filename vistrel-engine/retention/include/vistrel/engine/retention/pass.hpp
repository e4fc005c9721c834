#pragma once
// The retention pass: from the oldest data up to a cut-off, evict the media (keeping every
// row) or delete the rows with their files, in windows whose width follows how long each
// window held the write lock; then give free pages back to the file system.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vistrel/db/error.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/engine/retention/range_deletion.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/settings/value_sets.hpp"

namespace vistrel::engine::retention {

using RetentionMode = settings::RetentionMode;

// "Media" / "All", as log lines write them.
std::string_view mode_log_name(RetentionMode mode);

struct PassInputs {
  std::filesystem::path data_dir;  // files outside it are never removed
  UtcTime cutoff;                  // nothing at or after it is touched
  RetentionMode mode = RetentionMode::Media;
  std::optional<UtcTime> resume;  // the pass does not go back before it
  runtime::Duration pause = std::chrono::milliseconds(500);
  std::function<bool()> restart;  // checked before every window
  // Replaces a window's measured database time (tests).
  std::function<runtime::Duration(UtcTime start, UtcTime end, runtime::Duration measured)> window_time;
  DeleteOptions options;
};

struct PassOutcome {
  bool restarted = false;
  std::uint64_t records = 0;
  std::uint64_t windows = 0;
  std::uint64_t failed_windows = 0;
  std::uint64_t files_gone = 0;  // already missing when their turn came
  UtcTime reached{};
};

// Fails only when the oldest timestamp cannot be read; a failed window is logged, counted and
// passed over (its files stay).
boost::asio::awaitable<db::DbResult<PassOutcome>> retention_pass(const db::DatabaseManager& db, PassInputs in);

// Frees pages in steps of 25 600, one write transaction each, pausing between them; does
// nothing unless auto_vacuum is incremental. The pages freed.
boost::asio::awaitable<db::DbResult<std::uint64_t>> incremental_vacuum(const db::DatabaseManager& db,
                                                                       runtime::Duration pause);

// 2m5s, 42s, 730ms.
std::string format_elapsed(std::uint64_t seconds, std::uint32_t nanoseconds);

}  // namespace vistrel::engine::retention
