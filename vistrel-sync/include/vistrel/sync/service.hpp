#pragma once
// The background uploader of cloud sync: one detached task that, on a fixed interval and on
// demand, takes pending chunks from a SyncDataProvider, uploads them through the SyncManager,
// has the provider stamp them, and reports as SyncEvents. The creator keeps the handle and
// hands the event receiver to a consumer.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/runtime/mpsc.hpp"
#include "vistrel/runtime/oneshot.hpp"
#include "vistrel/runtime/rw_lock.hpp"
#include "vistrel/sync/blob_type.hpp"
#include "vistrel/sync/error.hpp"
#include "vistrel/sync/manager.hpp"
#include "vistrel/sync/provider.hpp"

namespace vistrel::sync {

inline constexpr std::size_t kSyncCommandCapacity = 16;
inline constexpr std::size_t kSyncEventCapacity = 64;

// What the service refuses to start with, and the sync routes' wording of the same refusal.
inline constexpr std::string_view kSyncIntervalTooSmall = "sync interval must be at least 1 second";
inline constexpr std::string_view kSyncIntervalRouteError = "sync_interval_secs must be at least 1";
// The error of every handle call once the loop has ended (a Server error).
inline constexpr std::string_view kSyncServiceNotRunning = "sync service not running";

struct SyncServiceConfig {
  std::vector<BlobType> blob_types;   // visited in this order each cycle
  std::uint64_t interval_secs = 300;  // at least 1
  std::uint64_t limit = 10;           // rows per get_pending_chunks call
  bool enabled = true;                // timer ticks run a cycle only while true
  bool sync_on_start = true;          // with `enabled`: one cycle as soon as the loop starts
};

// How far one cycle goes on draining a backlog: a kind is asked again while it returns full
// chunks that went up and were stamped, until it gave `max_chunks_per_kind` chunks or the cycle
// has run `cycle_time_budget`. Every kind of the list is asked at least once per cycle.
struct SyncCycleLimits {
  std::uint64_t max_chunks_per_kind = 100;
  std::chrono::steady_clock::duration cycle_time_budget = std::chrono::seconds(60);
};

struct SyncCycleReport {
  std::uint64_t blobs_uploaded = 0;
  std::uint64_t bytes_uploaded = 0;  // plaintext bytes of the uploaded chunks
  double duration_secs = 0;
  bool operator==(const SyncCycleReport&) const = default;
};

namespace sync_event {
struct CycleStarted {
  bool operator==(const CycleStarted&) const = default;
};
struct CycleCompleted {
  SyncCycleReport report;
  bool operator==(const CycleCompleted&) const = default;
};
struct CycleFailed {
  std::string message;  // the display text of the cycle's SyncError
  bool operator==(const CycleFailed&) const = default;
};
// After each uploaded chunk: its position (from 1) among the chunks of one provider call, that
// call's chunk count, and the cycle's running byte total.
struct Progress {
  std::uint64_t uploaded = 0;
  std::uint64_t total = 0;
  std::uint64_t bytes_uploaded = 0;
  bool operator==(const Progress&) const = default;
};
struct Stopped {
  bool operator==(const Stopped&) const = default;
};
}  // namespace sync_event

using SyncEvent = std::variant<sync_event::CycleStarted, sync_event::CycleCompleted, sync_event::CycleFailed,
                               sync_event::Progress, sync_event::Stopped>;

// "CycleStarted", "CycleCompleted", "CycleFailed", "Progress", "Stopped".
std::string_view sync_event_name(const SyncEvent& event) noexcept;

enum class SyncCommandKind : std::uint8_t {
  SyncNow,  // one cycle at once, whatever `enabled` says (none while paused)
  Stop,     // send Stopped and end the loop
  Pause,    // no cycles until Resume
  Resume,
};

struct SyncCommand {
  // A constructor, so that a command built inside a co_await is safe under g++ 12.
  SyncCommand() = default;
  SyncCommand(SyncCommandKind k, std::optional<runtime::oneshot::Sender<bool>> a) : kind(k), ack(std::move(a)) {}

  SyncCommandKind kind = SyncCommandKind::SyncNow;
  // Pause, Resume: answered when the loop has taken the command, which is between cycles.
  std::optional<runtime::oneshot::Sender<bool>> ack;
};

class SyncService {
 public:
  SyncService(std::shared_ptr<SyncManager> manager, SyncServiceConfig config,
              std::shared_ptr<SyncDataProvider> provider, SyncCycleLimits limits = {});

  const std::shared_ptr<SyncManager>& manager() const { return manager_; }
  const std::shared_ptr<runtime::RwLock<SyncServiceConfig>>& config() const { return config_; }
  const std::shared_ptr<SyncDataProvider>& provider() const { return provider_; }
  const SyncCycleLimits& limits() const { return limits_; }

  // One cycle, as the loop runs it, sending its events to `events` (a failed send is ignored).
  // Errors: Key "sync not initialized" (no event sent), the provider's read error.
  boost::asio::awaitable<std::expected<SyncCycleReport, SyncError>> run_cycle(runtime::mpsc::Sender<SyncEvent>& events);

 private:
  std::shared_ptr<SyncManager> manager_;
  std::shared_ptr<runtime::RwLock<SyncServiceConfig>> config_;
  std::shared_ptr<SyncDataProvider> provider_;
  SyncCycleLimits limits_;
};

// The sending end of a service's command channel. Copies share the channel; dropping every
// copy does not end the loop (its timer keeps it going).
class SyncServiceHandle {
 public:
  explicit SyncServiceHandle(runtime::mpsc::Sender<SyncCommand> commands) : commands_(std::move(commands)) {}

  // Each queues its command, waiting while the channel is full, and returns once it is queued.
  // Errors: Server "sync service not running" once the loop has ended.
  boost::asio::awaitable<std::expected<void, SyncError>> sync_now();
  // Returns before the loop has stopped; the loop sends Stopped when it obeys.
  boost::asio::awaitable<std::expected<void, SyncError>> stop();
  // Both return once the loop has taken the command (between cycles): after pause() no cycle
  // runs until resume().
  boost::asio::awaitable<std::expected<void, SyncError>> pause();
  boost::asio::awaitable<std::expected<void, SyncError>> resume();

 private:
  boost::asio::awaitable<std::expected<void, SyncError>> send(SyncCommand command);
  boost::asio::awaitable<std::expected<void, SyncError>> send_taken(SyncCommandKind kind);
  runtime::mpsc::Sender<SyncCommand> commands_;
};

struct StartedSyncService {
  SyncServiceHandle handle;
  runtime::mpsc::Receiver<SyncEvent> events;
};

// On the async runtime: makes the command (16) and event (64) channels and spawns the loop,
// detached, owning the service. Errors: Server kSyncIntervalTooSmall for interval_secs 0
// (nothing started; callers show the error's message).
std::expected<StartedSyncService, SyncError> sync_service_start(std::shared_ptr<SyncService> service);

}  // namespace vistrel::sync
