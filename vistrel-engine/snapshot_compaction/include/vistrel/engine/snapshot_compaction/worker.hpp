#pragma once
// The background worker: on AC power, every few minutes, the frames whose JPEG is older than
// ten minutes go into chunks, one device and batch at a time, and the hot frame cache learns
// where they now live.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/engine/power/power_source.hpp"
#include "vistrel/engine/snapshot_compaction/batch.hpp"
#include "vistrel/runtime/cancellation.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::engine {
class HotFrameCache;
}

namespace vistrel::engine::snapshot_compaction {

using power::PowerState;
using power::ThermalState;

struct CompactionThrottle {
  std::size_t batch_size = 100;
  std::optional<std::chrono::seconds> delay;  // replaces the backlog and normal delays
};
CompactionThrottle throttle_for(ThermalState thermal);

inline constexpr std::chrono::seconds kStartDelay{60};
inline constexpr std::chrono::seconds kMinSnapshotAge{600};
inline constexpr std::chrono::seconds kPollInterval{300};
inline constexpr std::size_t kQueryLimit = 5000;
inline constexpr std::chrono::seconds kBacklogDelay{5};
inline constexpr std::size_t kSkipSetLimit = 10000;

// After a pass: the throttle's delay; else 5 s when the pass filled the query limit; else 300 s.
std::chrono::seconds next_pass_delay(const CompactionThrottle& throttle,
                                     const std::expected<std::size_t, CompactionError>& pass);

using BatchRunner = std::function<boost::asio::awaitable<std::expected<BatchResult, CompactionError>>(
    std::string device, std::vector<SnapshotEntry> batch)>;

struct WorkerConfig {
  std::shared_ptr<db::DatabaseManager> db;
  std::string video_quality;
  runtime::CancellationToken stop;                 // the shutdown (or a vault stop)
  std::function<PowerState()> power;               // the last sampled power state; AC and Nominal when unset
  std::shared_ptr<HotFrameCache> hot_cache;        // may be absent
  BatchOptions batch;                              // its stop is replaced by `stop`
  BatchRunner run_batch;                           // compact_batch when unset (tests replace it)
  std::chrono::seconds min_age = kMinSnapshotAge;  // the tool lowers it
  std::chrono::seconds start_delay = kStartDelay;
  // Image redaction is on: only frames the image worker has stamped are taken.
  bool redacted_images_only = false;
};

class CompactionWorker {
 public:
  explicit CompactionWorker(WorkerConfig config);
  // The schedule, until `stop`.
  boost::asio::awaitable<void> run();
  // One pass with batches of `batch_size`: the number of candidates found.
  boost::asio::awaitable<std::expected<std::size_t, CompactionError>> compact_cycle(std::size_t batch_size);
  // Frames left out of the query: their file is there but does not decode (oldest dropped
  // beyond the limit), so they cannot fill the query window pass after pass.
  const std::deque<std::int64_t>& skipped() const { return skip_; }

 private:
  void skip(std::int64_t id);
  WorkerConfig config_;
  std::deque<std::int64_t> skip_;
};

runtime::JoinHandle<void> start_snapshot_compaction(WorkerConfig config);

}  // namespace vistrel::engine::snapshot_compaction
