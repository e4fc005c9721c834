#include "vistrel/engine/retention/pass.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vistrel/db/sqlite.hpp"
#include "vistrel/db/tx.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::engine::retention {

namespace {

using namespace std::chrono_literals;
constexpr std::string_view kTarget = "vistrel_engine::retention";
constexpr std::int64_t kVacuumStep = 25'600;

std::string rfc3339(UtcTime t) { return db::format_db_timestamp(t); }

std::int64_t millis(runtime::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

struct Window {
  std::uint64_t records = 0;
  std::vector<std::string> files;  // video, audio, then snapshots
};

void append(std::vector<std::string>& to, std::vector<std::string>& from) {
  for (auto& p : from) to.push_back(std::move(p));
}

db::DbResult<std::int64_t> pragma(db::Connection& c, std::string_view sql) {
  return db::query_one<std::int64_t>(c, sql);
}

}  // namespace

std::string_view mode_log_name(RetentionMode mode) { return mode == RetentionMode::All ? "All" : "Media"; }

std::string format_elapsed(std::uint64_t seconds, std::uint32_t nanoseconds) {
  if (seconds >= 60) return fmt::format("{}m{}s", seconds / 60, seconds % 60);
  if (seconds >= 1) return fmt::format("{}s", seconds);
  return fmt::format("{}ms", nanoseconds / 1'000'000);
}

boost::asio::awaitable<db::DbResult<std::uint64_t>> incremental_vacuum(const db::DatabaseManager& db,
                                                                       runtime::Duration pause) {
  const auto started = co_await runtime::now();
  auto pool = db.read_pool();
  auto settings =
      co_await pool->with_connection([](db::Connection& c) -> db::DbResult<std::pair<std::int64_t, std::int64_t>> {
        VISTREL_TRY(auto mode, pragma(c, "PRAGMA auto_vacuum"));
        VISTREL_TRY(auto page, pragma(c, "PRAGMA page_size"));
        return std::pair{mode, page};
      });
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  std::uint64_t freed = 0;
  if (settings->first == 2) {
    for (;;) {
      VISTREL_CO_TRY(auto tx, co_await db::ImmediateTx::begin(db));
      auto step = [](db::Connection& c) -> db::DbResult<std::pair<std::int64_t, std::int64_t>> {
        VISTREL_TRY(auto before, pragma(c, "PRAGMA freelist_count"));
        if (before == 0) return std::pair<std::int64_t, std::int64_t>{0, 0};
        VISTREL_TRY_VOID(c.execute_batch(fmt::format("PRAGMA incremental_vacuum({})", kVacuumStep)));
        VISTREL_TRY(auto after, pragma(c, "PRAGMA freelist_count"));
        return std::pair{before, after};
      };
      VISTREL_CO_TRY(auto counts, co_await tx.run(step));
      VISTREL_CO_TRY_VOID(co_await std::move(tx).commit());
      auto [before, after] = counts;
      if (before > after) freed += static_cast<std::uint64_t>(before - after);
      if (after == 0 || after >= before) break;
      co_await runtime::sleep_for(std::min<runtime::Duration>(pause, 500ms));
    }
  }
  const auto took = co_await runtime::now() - started;
  log::info(kTarget, "retention: incremental vacuum freed {} pages (~{} MB) in {} ms", freed,
            freed * static_cast<std::uint64_t>(settings->second) / 1'000'000, millis(took));
  co_return freed;
}

boost::asio::awaitable<db::DbResult<PassOutcome>> retention_pass(const db::DatabaseManager& db, PassInputs in) {
  const auto pass_started = co_await runtime::now();
  PassOutcome out;
  VISTREL_CO_TRY(auto oldest, co_await oldest_timestamp(db));
  if (!oldest) {
    out.reached = in.cutoff;
    co_return out;
  }
  const UtcTime start = in.resume ? std::max(*oldest, *in.resume) : *oldest;
  UtcTime cursor = start;
  out.reached = start;
  bool changed = false;
  const std::string_view verb = in.mode == RetentionMode::Media ? "evict" : "delete";
  if (in.cutoff - start > 24h)
    log::info(kTarget, "retention: {}d behind cutoff, catching up with wide windows",
              std::chrono::duration_cast<std::chrono::days>(in.cutoff - start).count());

  struct Previous {
    UtcTime::duration length;
    runtime::Duration db_time;
  };
  std::optional<Previous> previous;
  while (cursor < in.cutoff) {
    if (in.restart && in.restart()) {
      out.restarted = true;
      out.reached = cursor;
      co_return out;
    }
    const auto remaining = in.cutoff - cursor;
    UtcTime::duration width = 1h;
    runtime::Duration window_pause = 0ms;
    if (remaining <= 24h) {
      window_pause = 500ms;
    } else if (previous) {
      width = previous->length;
      if (previous->db_time < 500ms)
        width *= 2;
      else if (previous->db_time > 2s)
        width /= 2;
      width = std::clamp<UtcTime::duration>(width, 1h, 24h);
    }
    const UtcTime end = std::min(cursor + width, in.cutoff);
    // Ranges include both ends; the last one stops a millisecond (the stored precision) short
    // of the cut-off, so that a row at the cut-off itself stays.
    const UtcTime last = end < in.cutoff ? end : in.cutoff - 1ms;
    const auto window_started = co_await runtime::now();

    std::optional<Window> window;
    std::string failure;
    if (in.mode == RetentionMode::Media) {
      auto r = co_await evict_media_in_range(db, cursor, last, ChunkRule::EndsInside, in.options);
      if (r) {
        if (r->video_chunks + r->audio_chunks + r->snapshots > 0)
          log::info(kTarget,
                    "retention: batch evicted video_chunks={} audio_chunks={} snapshots={} (files: video={} audio={} "
                    "snapshots={})",
                    r->video_chunks, r->audio_chunks, r->snapshots, r->video_paths.size(), r->audio_paths.size(),
                    r->snapshot_paths.size());
        window.emplace();
        window->records = r->video_chunks + r->audio_chunks + r->snapshots;
        append(window->files, r->video_paths);
        append(window->files, r->audio_paths);
        append(window->files, r->snapshot_paths);
      } else {
        failure = r.error().to_string();
      }
    } else {
      DeleteOptions o = in.options;
      o.archived_only = false;
      auto r = co_await delete_time_range_batch(db, cursor, last, o);
      if (r) {
        if (r->rows_deleted() > 0)
          log::info(kTarget,
                    "retention: batch deleted frames={} ocr={} audio={} ui_events={} (video_files={} "
                    "snapshot_files={} audio_files={})",
                    r->frames_deleted, r->ocr_deleted, r->audio_transcriptions_deleted, r->ui_events_deleted,
                    r->video_files.size(), r->snapshot_files.size(), r->audio_files.size());
        window.emplace();
        window->records = r->rows_deleted();
        append(window->files, r->video_files);
        append(window->files, r->audio_files);
        append(window->files, r->snapshot_files);
      } else {
        failure = r.error().to_string();
      }
    }
    if (!window) {
      log::warn(kTarget, "retention: window failed for range {} to {}: {}", rfc3339(cursor), rfc3339(end), failure);
      ++out.failed_windows;
    }
    runtime::Duration db_time = co_await runtime::now() - window_started;
    if (in.window_time) db_time = in.window_time(cursor, end, db_time);
    if (db_time > 5s)
      log::warn(kTarget, "retention: window {}..{} held the write lock for {} ms", rfc3339(cursor), rfc3339(end),
                millis(db_time));

    if (window && !window->files.empty()) {
      auto job = [&]() { return remove_data_files(in.data_dir, window->files, verb); };
      auto removed = co_await runtime::spawn_blocking(std::move(job));
      out.files_gone += removed.already_gone;
    }
    if (window) {
      out.records += window->records;
      if (window->records > 0) changed = true;
    }
    ++out.windows;
    previous = Previous{end - cursor, db_time};
    cursor = end;
    out.reached = cursor;

    const auto sleep = std::min(in.pause, window_pause);
    if (sleep > runtime::Duration::zero())
      co_await runtime::sleep_for(sleep);
    else
      co_await runtime::yield_now();
  }
  if (out.files_gone > 0)
    log::info(kTarget, "retention: {} files were already gone (counted as evicted)", out.files_gone);
  if (changed) {
    // Chunk rows left without frames or transcripts went with their windows in all mode.
    auto vacuum = co_await incremental_vacuum(db, in.pause);
    if (!vacuum) log::warn(kTarget, "retention: incremental vacuum failed: {}", vacuum.error());
  }
  if (out.windows > 0) {
    const auto took = co_await runtime::now() - pass_started;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(took);
    log::info(kTarget, "retention: pass done in {} ({} windows, {} records)",
              format_elapsed(static_cast<std::uint64_t>(secs.count()),
                             static_cast<std::uint32_t>(std::chrono::nanoseconds(took - secs).count())),
              out.windows, out.records);
  }
  co_return out;
}

}  // namespace vistrel::engine::retention
