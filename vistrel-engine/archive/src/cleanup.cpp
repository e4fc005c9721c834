#include "vistrel/engine/archive/cleanup.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "vistrel/db/sqlite.hpp"
#include "vistrel/engine/retention/range_deletion.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::engine::archive {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
constexpr std::string_view kTarget = "vistrel_engine::archive";
constexpr std::int64_t kHoldPage = 500;

using retention::bind_time;

struct TimedPath {
  std::string timestamp;
  std::string path;
  std::int64_t id = 0;
  static db::DbResult<TimedPath> from_row(const db::Statement& s) {
    TimedPath r;
    VISTREL_TRY(r.timestamp, s.get<std::string>(0));
    VISTREL_TRY(r.path, s.get<std::string>(1));
    VISTREL_TRY(r.id, s.get<std::int64_t>(2));
    return r;
  }
};

bool on_disk(const std::string& path) {
  std::error_code ec;
  return !path.empty() && !path.starts_with("cloud://") && fs::exists(path, ec);
}

// The earliest of the rows whose file is still there; the queries give them in time order.
db::DbResult<std::optional<TimedPath>> first_on_disk(db::Connection& c, std::string_view sql,
                                                     const std::string& cutoff) {
  std::string after_ts;
  std::int64_t after_id = -1;
  for (;;) {
    VISTREL_TRY(auto rows, db::query_all<TimedPath>(c, sql, cutoff, after_ts, after_id, kHoldPage));
    for (auto& r : rows)
      if (on_disk(r.path)) return std::optional<TimedPath>{std::move(r)};
    if (static_cast<std::int64_t>(rows.size()) < kHoldPage) return std::optional<TimedPath>{};
    after_ts = rows.back().timestamp;
    after_id = rows.back().id;
  }
}

// Snapshots not yet archived, and local video chunks not yet archived (at their first frame).
constexpr std::string_view kHeldSnapshots =
    "SELECT timestamp, snapshot_path, id FROM frames WHERE snapshot_path IS NOT NULL AND snapshot_path != '' AND "
    "cloud_blob_id IS NULL AND timestamp < ?1 AND (timestamp > ?2 OR (timestamp = ?2 AND id > ?3)) ORDER BY "
    "timestamp, id LIMIT ?4";
constexpr std::string_view kHeldChunks =
    "SELECT * FROM (SELECT MIN(f.timestamp) AS ts, vc.file_path, vc.id FROM video_chunks vc JOIN frames f ON "
    "f.video_chunk_id = vc.id WHERE vc.cloud_blob_id IS NULL AND vc.evicted_at IS NULL AND vc.file_path != '' AND "
    "vc.file_path NOT LIKE 'cloud://%' AND f.timestamp < ?1 GROUP BY vc.id) WHERE ts > ?2 OR (ts = ?2 AND id > ?3) "
    "ORDER BY ts, id LIMIT ?4";

// The next row at or after `t` of the kinds the clean-up deletes.
boost::asio::awaitable<db::DbResult<std::optional<UtcTime>>> next_row_at(const db::DatabaseManager& db, UtcTime t) {
  const std::string from = bind_time(t);
  auto pool = db.read_pool();
  auto job = [&from](db::Connection& c) -> db::DbResult<std::optional<UtcTime>> {
    VISTREL_TRY(auto text, db::query_one<std::optional<std::string>>(
                               c,
                               "SELECT MIN(ts) FROM (SELECT MIN(timestamp) AS ts FROM frames WHERE timestamp >= ?1 "
                               "UNION ALL SELECT MIN(timestamp) FROM audio_transcriptions WHERE timestamp >= ?1 UNION "
                               "ALL SELECT MIN(timestamp) FROM ui_events WHERE timestamp >= ?1)",
                               from));
    if (!text) return std::optional<UtcTime>{};
    return db::parse_utc_datetime_text(*text);
  };
  co_return co_await pool->with_connection(std::move(job));
}

// Where the data begins, UI events included (they may precede the first frame).
boost::asio::awaitable<db::DbResult<std::optional<UtcTime>>> oldest_row(const db::DatabaseManager& db) {
  co_return co_await next_row_at(db, UtcTime{});
}

}  // namespace

boost::asio::awaitable<db::DbResult<std::optional<HoldPoint>>> find_hold_point(const db::DatabaseManager& db,
                                                                               UtcTime cutoff) {
  const std::string cut = bind_time(cutoff);
  auto pool = db.read_pool();
  auto job = [&cut](db::Connection& c) -> db::DbResult<std::optional<HoldPoint>> {
    VISTREL_TRY(auto snap, first_on_disk(c, kHeldSnapshots, cut));
    VISTREL_TRY(auto chunk, first_on_disk(c, kHeldChunks, cut));
    std::optional<TimedPath> first;
    for (auto* cand : {&snap, &chunk}) {
      if (!*cand) continue;
      auto t = db::parse_utc_datetime_text((*cand)->timestamp);
      auto best = first ? db::parse_utc_datetime_text(first->timestamp) : std::nullopt;
      if (!first || (t && best && *t < *best)) first = std::move(**cand);
    }
    if (!first) return std::optional<HoldPoint>{};
    auto at = db::parse_utc_datetime_text(first->timestamp);
    if (!at)
      return std::unexpected(
          db::DbError::decode("timestamp", fmt::format("unreadable timestamp '{}'", first->timestamp)));
    return std::optional<HoldPoint>{HoldPoint{*at, std::move(first->path)}};
  };
  co_return co_await pool->with_connection(std::move(job));
}

boost::asio::awaitable<CleanupReport> archive_local_cleanup(const db::DatabaseManager& db, fs::path data_dir,
                                                            UtcTime cutoff, runtime::Duration pause) {
  CleanupReport report;
  auto oldest = co_await oldest_row(db);
  if (!oldest) {
    log::warn(kTarget, "archive: failed to get oldest timestamp: {}", oldest.error().to_string());
    co_return report;
  }
  if (!*oldest) co_return report;
  // Nothing unarchived is removed: the clean-up ends before the first frame whose media is
  // still only here.
  auto hold = co_await find_hold_point(db, cutoff);
  if (!hold) {
    log::warn(kTarget, "archive: failed to find unarchived media: {}", hold.error().to_string());
    co_return report;
  }
  UtcTime end_at = cutoff;
  if (*hold) {
    report.held = **hold;
    end_at = std::min(end_at, (*hold)->at);
    log::info(kTarget, "archive: cleanup held at {}: media not yet archived ({})", db::format_db_timestamp((*hold)->at),
              (*hold)->path);
  }
  UtcTime cursor = **oldest;
  report.reached = cursor;
  retention::DeleteOptions options;
  options.archived_only = true;
  while (cursor < end_at) {
    const UtcTime end = std::min(cursor + 1h, end_at);
    // Ranges include both ends: the last one stops a nanosecond short, so the row at the hold
    // point (or the cut-off) stays.
    const UtcTime last = end < end_at ? end : end_at - UtcTime::duration(1);
    auto r = co_await retention::delete_time_range_batch(db, cursor, last, options);
    ++report.windows;
    bool empty = false;
    if (!r) {
      ++report.failed_windows;
      log::warn(kTarget, "archive: batch delete failed for range {} to {}: {}", db::format_db_timestamp(cursor),
                db::format_db_timestamp(end), r.error().to_string());
    } else {
      const auto rows = r->rows_deleted();
      report.rows_deleted += rows;
      empty = rows == 0;
      if (rows > 0)
        log::info(kTarget,
                  "archive: batch deleted frames={} ocr={} audio={} ui_events={} (video_files={} snapshot_files={} "
                  "audio_files={})",
                  r->frames_deleted, r->ocr_deleted, r->audio_transcriptions_deleted, r->ui_events_deleted,
                  r->video_files.size(), r->snapshot_files.size(), r->audio_files.size());
      std::vector<std::string> files = std::move(r->video_files);
      files.insert(files.end(), r->audio_files.begin(), r->audio_files.end());
      files.insert(files.end(), r->snapshot_files.begin(), r->snapshot_files.end());
      if (!files.empty()) {
        auto job = [&data_dir, &files] { return retention::remove_data_files(data_dir, files, "delete", "archive"); };
        (void)co_await runtime::spawn_blocking(std::move(job));
      }
    }
    cursor = end;
    if (empty && cursor < end_at) {
      // Sparse records: the next window starts at the next row, not an hour later.
      auto next = co_await next_row_at(db, cursor);
      if (next && *next && **next > cursor) cursor = std::min(**next, end_at);
      if (next && !*next) cursor = end_at;
    }
    report.reached = cursor;
    co_await runtime::sleep_for(pause);
  }
  co_return report;
}

}  // namespace vistrel::engine::archive
