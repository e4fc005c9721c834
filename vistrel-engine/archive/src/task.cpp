#include <utility>

#include <fmt/format.h>

#include "vistrel/engine/archive/cleanup.hpp"
#include "vistrel/engine/archive/state.hpp"
#include "vistrel/engine/archive/upload.hpp"
#include "vistrel/engine/retention/range_deletion.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::engine::archive {

namespace {

using namespace std::chrono_literals;
constexpr std::string_view kTarget = "vistrel_engine::archive";

UtcTime utc_now() { return std::chrono::time_point_cast<UtcTime::duration>(std::chrono::system_clock::now()); }

std::string rfc3339(UtcTime t) { return db::format_db_timestamp(std::max(t, UtcTime{})); }

boost::asio::awaitable<void> archive_task(std::shared_ptr<db::DatabaseManager> db,
                                          std::shared_ptr<sync::SyncManager> manager, std::string machine_id,
                                          std::shared_ptr<ArchiveStateSlot> slot,
                                          std::shared_ptr<runtime::Notify> trigger) {
  const auto timing = slot->timing();
  co_await runtime::sleep_for(timing.first_wait);
  auto next_tick = co_await runtime::now() + timing.period;
  for (;;) {
    const bool triggered = co_await trigger->notified_until(next_tick);
    if (triggered) {
      log::info(kTarget, "archive: manual run triggered, starting now");
    } else {
      next_tick += timing.period;
    }
    co_await archive_pass(db, manager, machine_id, slot);
  }
}

}  // namespace

UtcTime archive_cutoff(UtcTime now, std::uint32_t retention_days) {
  // Rows commit seconds after their timestamps: a cut-off at "now" would clean rows the
  // uploads never read.
  return std::min(retention::days_before(now, retention_days), now - 10min);
}

boost::asio::awaitable<void> archive_pass(std::shared_ptr<db::DatabaseManager> db,
                                          std::shared_ptr<sync::SyncManager> manager, std::string machine_id,
                                          std::shared_ptr<ArchiveStateSlot> slot) {
  std::uint32_t days = 0;
  UtcTime start{};
  {
    auto st = co_await slot->lock().read();
    if (!*st || !(*st)->enabled) co_return;
    days = (*st)->retention_days;
    start = (*st)->watermark;
  }
  const UtcTime cutoff = archive_cutoff(utc_now(), days);
  if (start >= cutoff) {
    log::info(kTarget, "archive: watermark already past cutoff, checking for cleanup");
  } else {
    log::info(kTarget, "archive: uploading media files before cutoff {}", rfc3339(cutoff));
    {
      auto st = co_await slot->lock().write();
      if (*st) {
        (*st)->is_uploading = true;
        (*st)->chunks_uploaded = 0;
        (*st)->media_files_uploaded = 0;
      }
    }
    auto media = co_await media_phase(*db, *manager, *slot, cutoff);
    if (!media) {
      log::warn(kTarget, "archive: media upload error (non-fatal): {}", media.error());
      auto st = co_await slot->lock().write();
      if (*st) (*st)->last_error = fmt::format("media_upload: {}", media.error());
    }
    log::info(kTarget, "archive: uploading metadata from {} to {}", rfc3339(start), rfc3339(cutoff));
    const bool completed = co_await metadata_phase(*db, *manager, *slot, machine_id, start, cutoff);
    auto st = co_await slot->lock().write();
    if (*st) {
      (*st)->is_uploading = false;
      if (completed) (*st)->watermark = std::max((*st)->watermark, cutoff);
    }
    if (!completed) co_return;
  }
  (void)co_await archive_local_cleanup(*db, slot->data_dir(), cutoff, slot->timing().pause);
  auto st = co_await slot->lock().write();
  if (*st) {
    (*st)->last_cleanup = utc_now();
    (*st)->last_error.reset();
  }
  log::info(kTarget, "archive: cleanup complete");
}

runtime::JoinHandle<void> spawn_archive_task(std::shared_ptr<db::DatabaseManager> db,
                                             std::shared_ptr<sync::SyncManager> manager, std::string machine_id,
                                             std::shared_ptr<ArchiveStateSlot> slot,
                                             std::shared_ptr<runtime::Notify> trigger) {
  return runtime::spawn("archive", archive_task(std::move(db), std::move(manager), std::move(machine_id),
                                                std::move(slot), std::move(trigger)));
}

boost::asio::awaitable<void> halt_archive_task(std::shared_ptr<ArchiveStateSlot> slot) {
  runtime::JoinHandle<void> task;
  {
    auto st = co_await slot->lock().write();
    slot->halted() = true;
    if (*st) task = std::exchange((*st)->task, {});
  }
  if (!task) co_return;
  task.abort();
  (void)co_await task.join();
}

boost::asio::awaitable<void> resume_archive_task(std::shared_ptr<db::DatabaseManager> db,
                                                 std::shared_ptr<ArchiveStateSlot> slot) {
  auto st = co_await slot->lock().write();
  slot->halted() = false;
  if (!*st || !(*st)->enabled || ((*st)->task && !(*st)->task.is_finished())) co_return;
  (*st)->task = spawn_archive_task(std::move(db), (*st)->sync_manager, (*st)->machine_id, slot, (*st)->trigger);
}

}  // namespace vistrel::engine::archive
