#include "vistrel/sync/service.hpp"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"
#include "vistrel/sync/service_vault.hpp"

namespace vistrel::sync {

namespace {

constexpr std::string_view kTarget = "vistrel_core::sync::service";

using Events = runtime::mpsc::Sender<SyncEvent>;
using Commands = runtime::mpsc::Receiver<SyncCommand>;

SyncError not_running() { return SyncError::make(SyncErrorKind::Server, std::string(kSyncServiceNotRunning)); }

// Waits for room; a consumer that has gone only loses the event.
boost::asio::awaitable<void> emit(Events& events, SyncEvent event) { (void)co_await events.send(std::move(event)); }

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

double seconds_between(runtime::Instant from, runtime::Instant to) {
  const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from);
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

// The loop: a timer on a fixed grid whose missed ticks collapse into one (a suspended machine
// or a long cycle would otherwise run a burst of back-to-back cycles), and the commands.
class Loop {
 public:
  Loop(std::shared_ptr<SyncService> service, Commands commands, Events events)
      : service_(std::move(service)), commands_(std::move(commands)), events_(std::move(events)) {}

  boost::asio::awaitable<void> run() {
    std::uint64_t interval = 0;
    bool enabled = false;
    bool on_start = false;
    {
      auto c = co_await service_->config()->read();
      interval = c->interval_secs;
      enabled = c->enabled;
      on_start = c->sync_on_start;
    }
    // sync_service_start refused 0; the grid arithmetic divides by the period.
    period_ = std::chrono::seconds(std::max<std::uint64_t>(interval, 1));
    next_tick_ = co_await runtime::now();  // the first tick is due at once
    if (enabled && on_start) co_await cycle();
    for (;;) {
      auto command = co_await next_command_or_tick();
      if (!command) {
        if (paused_) continue;
        bool on = false;
        {
          auto c = co_await service_->config()->read();
          on = c->enabled;
        }
        if (on) co_await cycle();
        continue;
      }
      switch (command->kind) {
        case SyncCommandKind::SyncNow:
          if (paused_) {
            log::info(kTarget, "sync service paused, sync request ignored");
          } else {
            co_await cycle();
          }
          break;
        case SyncCommandKind::Pause:
          paused_ = true;
          if (command->ack) (void)command->ack->send(true);
          break;
        case SyncCommandKind::Resume:
          paused_ = false;
          if (command->ack) (void)command->ack->send(true);
          break;
        case SyncCommandKind::Stop:
          // Closed first: a handle call after Stopped already fails.
          commands_.close();
          SyncEvent stopped = sync_event::Stopped{};
          co_await emit(events_, std::move(stopped));
          co_return;
      }
    }
  }

 private:
  // The next command, or nullopt for a tick. When both are ready, a coin decides.
  boost::asio::awaitable<std::optional<SyncCommand>> next_command_or_tick() {
    for (;;) {
      const auto now = co_await runtime::now();
      if (now >= next_tick_) {
        if (commands_open_ && coin_(rng_)) {
          auto queued = commands_.try_recv();
          if (queued) co_return std::move(*queued);
        }
        take_tick(now);
        co_return std::nullopt;
      }
      if (!commands_open_) {
        co_await runtime::sleep_until(next_tick_);
        continue;
      }
      auto r = co_await commands_.recv_until(next_tick_);
      if (r.status == runtime::mpsc::RecvStatus::value) co_return std::move(*r.value);
      // With every handle gone only the timer drives the loop.
      if (r.status == runtime::mpsc::RecvStatus::disconnected) commands_open_ = false;
    }
  }

  // Moves the grid past `now`: ticks missed meanwhile are dropped, not delivered one by one.
  void take_tick(runtime::Instant now) {
    const auto fired = next_tick_;
    next_tick_ = fired + period_;
    if (now >= next_tick_) next_tick_ = fired + period_ * ((now - fired) / period_ + 1);
  }

  boost::asio::awaitable<void> cycle() {
    auto r = co_await service_->run_cycle(events_);
    if (r) co_return;
    // Events are named before the co_await (an aggregate temporary there breaks under g++ 12).
    SyncEvent failed = sync_event::CycleFailed{r.error().to_string()};
    co_await emit(events_, std::move(failed));
  }

  std::shared_ptr<SyncService> service_;
  Commands commands_;
  Events events_;
  runtime::Duration period_{};
  runtime::Instant next_tick_{};
  bool commands_open_ = true;
  bool paused_ = false;
  std::minstd_rand rng_{std::random_device{}()};
  std::bernoulli_distribution coin_{0.5};
};

boost::asio::awaitable<void> run_loop(std::shared_ptr<SyncService> service, Commands commands, Events events) {
  Loop loop(std::move(service), std::move(commands), std::move(events));
  co_await loop.run();
}

class ServiceParticipant final : public vault::VaultParticipant {
 public:
  ServiceParticipant(SyncServiceHandle handle, std::string name) : handle_(std::move(handle)), name_(std::move(name)) {}
  std::string name() const override { return name_; }
  boost::asio::awaitable<std::expected<void, std::string>> stop() override {
    (void)co_await handle_.pause();  // an ended service is as quiet as a paused one
    co_return std::expected<void, std::string>{};
  }
  boost::asio::awaitable<std::expected<void, std::string>> start() override {
    (void)co_await handle_.resume();
    co_return std::expected<void, std::string>{};
  }

 private:
  SyncServiceHandle handle_;
  std::string name_;
};

}  // namespace

std::string_view sync_event_name(const SyncEvent& event) noexcept {
  static constexpr std::string_view kNames[] = {"CycleStarted", "CycleCompleted", "CycleFailed", "Progress", "Stopped"};
  return kNames[event.index()];
}

SyncService::SyncService(std::shared_ptr<SyncManager> manager, SyncServiceConfig config,
                         std::shared_ptr<SyncDataProvider> provider, SyncCycleLimits limits)
    : manager_(std::move(manager)),
      config_(std::make_shared<runtime::RwLock<SyncServiceConfig>>(std::move(config))),
      provider_(std::move(provider)),
      limits_(limits) {}

boost::asio::awaitable<std::expected<SyncCycleReport, SyncError>> SyncService::run_cycle(Events& events) {
  const auto started = co_await runtime::now();
  bool has_keys = false;
  {
    auto keys = co_await manager_->key_slot()->read();
    has_keys = keys->has_value();
  }
  if (!has_keys) co_return std::unexpected(SyncError::make(SyncErrorKind::Key, "sync not initialized"));
  SyncEvent cycle_started = sync_event::CycleStarted{};
  co_await emit(events, std::move(cycle_started));
  std::vector<BlobType> kinds;
  std::uint64_t limit = 0;
  {
    auto c = co_await config_->read();
    kinds = c->blob_types;
    limit = c->limit;
  }
  SyncCycleReport report;
  for (const BlobType kind : kinds) {
    for (std::uint64_t asked = 0;; ++asked) {
      // Every kind gets its first call; only the repeats of a backlog are budgeted.
      if (asked > 0) {
        if (asked >= limits_.max_chunks_per_kind) break;
        const auto now = co_await runtime::now();
        if (now - started >= limits_.cycle_time_budget) break;
      }
      VISTREL_CO_TRY(auto chunks, co_await provider_->get_pending_chunks(kind, limit));
      // Asked again only when everything went up and was stamped: rows that stay unsynced would
      // come back at once and go up again.
      bool again = !chunks.empty();
      const std::uint64_t total = chunks.size();
      std::uint64_t position = 0;
      for (const auto& chunk : chunks) {
        ++position;
        auto up =
            co_await manager_->upload(bytes_of(chunk.data), kind, chunk.time_start, chunk.time_end, chunk.search_text);
        if (!up) {
          log::error(kTarget, "failed to upload blob: {}", up.error().to_string());
          again = false;
          continue;
        }
        report.blobs_uploaded += 1;
        report.bytes_uploaded += chunk.data.size();
        auto marked = co_await provider_->mark_synced(kind, chunk, up->blob_id);
        if (!marked) {
          log::error(kTarget, "failed to mark blob as synced: {}", marked.error().to_string());
          again = false;
        }
        SyncEvent progress = sync_event::Progress{position, total, report.bytes_uploaded};
        co_await emit(events, std::move(progress));
      }
      if (!again || limit == 0 || chunks.back().row_ids.size() < limit) break;
    }
  }
  const auto ended = co_await runtime::now();
  report.duration_secs = seconds_between(started, ended);
  SyncEvent completed = sync_event::CycleCompleted{report};
  co_await emit(events, std::move(completed));
  co_return report;
}

boost::asio::awaitable<std::expected<void, SyncError>> SyncServiceHandle::send(SyncCommand command) {
  auto sent = co_await commands_.send(std::move(command));
  if (!sent) co_return std::unexpected(not_running());
  co_return std::expected<void, SyncError>{};
}

boost::asio::awaitable<std::expected<void, SyncError>> SyncServiceHandle::sync_now() {
  return send(SyncCommand{SyncCommandKind::SyncNow, std::nullopt});
}

boost::asio::awaitable<std::expected<void, SyncError>> SyncServiceHandle::stop() {
  return send(SyncCommand{SyncCommandKind::Stop, std::nullopt});
}

boost::asio::awaitable<std::expected<void, SyncError>> SyncServiceHandle::send_taken(SyncCommandKind kind) {
  auto [tx, rx] = runtime::oneshot::channel<bool>();
  SyncCommand command{kind, std::move(tx)};
  VISTREL_CO_TRY_VOID(co_await send(std::move(command)));
  // The loop drops the command unanswered only when it ends first.
  auto taken = co_await rx.recv();
  if (!taken) co_return std::unexpected(not_running());
  co_return std::expected<void, SyncError>{};
}

boost::asio::awaitable<std::expected<void, SyncError>> SyncServiceHandle::pause() {
  return send_taken(SyncCommandKind::Pause);
}

boost::asio::awaitable<std::expected<void, SyncError>> SyncServiceHandle::resume() {
  return send_taken(SyncCommandKind::Resume);
}

std::expected<StartedSyncService, SyncError> sync_service_start(std::shared_ptr<SyncService> service) {
  // A zero period cannot drive the timer (it would tick without end).
  std::uint64_t interval = 0;
  {
    auto c = service->config()->try_read();
    interval = c ? (*c)->interval_secs : 1;
  }
  if (interval == 0) return std::unexpected(SyncError::make(SyncErrorKind::Server, std::string(kSyncIntervalTooSmall)));
  auto [commands_tx, commands_rx] = runtime::mpsc::channel<SyncCommand>(kSyncCommandCapacity);
  auto [events_tx, events_rx] = runtime::mpsc::channel<SyncEvent>(kSyncEventCapacity);
  runtime::spawn("sync service", run_loop(std::move(service), std::move(commands_rx), std::move(events_tx))).detach();
  return StartedSyncService{SyncServiceHandle(std::move(commands_tx)), std::move(events_rx)};
}

std::shared_ptr<vault::VaultParticipant> make_sync_service_participant(SyncServiceHandle handle, std::string name) {
  return std::make_shared<ServiceParticipant>(std::move(handle), std::move(name));
}

}  // namespace vistrel::sync
