#include <utility>

#include <fmt/format.h>

#include "vistrel/engine/retention/state.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::engine::retention {

namespace {

using namespace std::chrono_literals;
constexpr std::string_view kTarget = "vistrel_engine::retention";

struct Settings {
  std::uint32_t days = 0;
  RetentionMode mode = RetentionMode::Media;
};

std::optional<Settings> enabled_settings(RetentionStateSlot& slot) {
  std::lock_guard lock(slot.mutex());
  auto& st = slot.state();
  if (!st || !st->enabled) return std::nullopt;
  return Settings{st->retention_days, st->mode};
}

UtcTime utc_now() { return std::chrono::time_point_cast<UtcTime::duration>(std::chrono::system_clock::now()); }

// Now minus the days, or the epoch when that lies before it (nothing is then cleaned).
UtcTime cutoff_for(std::uint32_t days) { return days_before(utc_now(), days); }

boost::asio::awaitable<void> retention_task(std::shared_ptr<db::DatabaseManager> db,
                                            std::shared_ptr<RetentionStateSlot> slot,
                                            std::shared_ptr<runtime::Notify> trigger,
                                            std::shared_ptr<std::atomic<std::uint64_t>> generation) {
  const auto timing = slot->timing();
  co_await runtime::sleep_for(timing.first_wait);
  auto next_tick = co_await runtime::now() + timing.period;
  struct Resume {
    UtcTime at;
    std::uint32_t days;
  };
  std::optional<Resume> resume;
  for (;;) {
    const bool triggered = co_await trigger->notified_until(next_tick);
    if (triggered) {
      log::info(kTarget, "retention: manual run triggered, starting now");
    } else {
      next_tick += timing.period;
    }
    auto settings = enabled_settings(*slot);
    if (!settings) continue;
    const UtcTime cutoff = cutoff_for(settings->days);
    log::info(kTarget, "retention: cleaning up data before {} ({}d retention, mode={})",
              db::format_db_timestamp(cutoff), settings->days, mode_log_name(settings->mode));

    PassInputs in;
    in.data_dir = slot->data_dir();
    in.cutoff = cutoff;
    in.mode = settings->mode;
    if (resume && settings->mode == RetentionMode::Media && resume->days == settings->days) in.resume = resume->at;
    in.pause = timing.pause;
    const auto started_generation = generation->load();
    in.restart = [generation, started_generation] { return generation->load() != started_generation; };
    auto r = co_await retention_pass(*db, std::move(in));

    std::lock_guard lock(slot->mutex());
    auto& st = slot->state();
    if (!r) {
      log::warn(kTarget, "retention: cleanup error: {}", r.error());
      if (st) st->last_error = r.error().to_string();
      resume.reset();
    } else if (r->restarted) {
      if (st) {
        st->total_deleted += r->records;
        log::info(kTarget, "retention: settings changed, restarting the pass with {}d, mode={}", st->retention_days,
                  mode_log_name(st->mode));
      }
      resume.reset();
    } else {
      if (r->records > 0) log::info(kTarget, "retention: deleted {} records", r->records);
      if (st) {
        st->last_cleanup = utc_now();
        st->last_error.reset();
        st->total_deleted += r->records;
      }
      if (settings->mode == RetentionMode::Media && r->failed_windows == 0)
        resume = Resume{r->reached, settings->days};
      else
        resume.reset();
    }
  }
}

}  // namespace

runtime::JoinHandle<void> spawn_retention_task(std::shared_ptr<db::DatabaseManager> db,
                                               std::shared_ptr<RetentionStateSlot> slot,
                                               std::shared_ptr<runtime::Notify> trigger,
                                               std::shared_ptr<std::atomic<std::uint64_t>> generation) {
  return runtime::spawn("retention",
                        retention_task(std::move(db), std::move(slot), std::move(trigger), std::move(generation)));
}

boost::asio::awaitable<void> halt_retention_task(std::shared_ptr<RetentionStateSlot> slot) {
  runtime::JoinHandle<void> task;
  {
    std::lock_guard lock(slot->mutex());
    slot->halted() = true;
    if (auto& st = slot->state()) task = std::exchange(st->task, {});
  }
  if (!task) co_return;
  task.abort();
  (void)co_await task.join();
}

boost::asio::awaitable<void> resume_retention_task(std::shared_ptr<db::DatabaseManager> db,
                                                   std::shared_ptr<RetentionStateSlot> slot) {
  std::lock_guard lock(slot->mutex());
  slot->halted() = false;
  auto& st = slot->state();
  if (!st || !st->enabled || (st->task && !st->task.is_finished())) co_return;
  st->task = spawn_retention_task(std::move(db), slot, st->trigger, st->generation);
}

}  // namespace vistrel::engine::retention
