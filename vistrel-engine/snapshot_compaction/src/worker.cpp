#include "vistrel/engine/snapshot_compaction/worker.hpp"

#include <map>
#include <unordered_map>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/pool.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/engine/vision/hot_frame_cache.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::engine::snapshot_compaction {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "vistrel_engine::snapshot_compaction";

struct Candidate {
  std::int64_t id = 0;
  std::string snapshot_path;
  std::string device_name;
  std::string timestamp;
};

std::string json_ids(const std::deque<std::int64_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

// True when the wait ran out; false when the stop came first.
asio::awaitable<bool> wait_or_stop(const runtime::CancellationToken& stop, std::chrono::seconds d) {
  auto slept = co_await runtime::with_cancellation(stop, runtime::sleep_for(d));
  co_return slept.has_value();
}

}  // namespace

CompactionThrottle throttle_for(ThermalState thermal) {
  switch (thermal) {
    case ThermalState::Serious:
      return {50, std::chrono::seconds(30)};
    case ThermalState::Critical:
      return {50, std::chrono::seconds(120)};
    case ThermalState::Nominal:
    case ThermalState::Fair:
      break;
  }
  return {100, std::nullopt};
}

std::chrono::seconds next_pass_delay(const CompactionThrottle& throttle,
                                     const std::expected<std::size_t, CompactionError>& pass) {
  if (throttle.delay) return *throttle.delay;
  if (pass && *pass == kQueryLimit) return kBacklogDelay;
  return kPollInterval;
}

CompactionWorker::CompactionWorker(WorkerConfig config) : config_(std::move(config)) {
  config_.batch.stop = config_.stop;
  if (!config_.run_batch) {
    auto db = config_.db;
    auto quality = config_.video_quality;
    auto options = config_.batch;
    config_.run_batch = [db, quality, options](std::string device, std::vector<SnapshotEntry> batch) {
      return compact_batch(db, std::move(device), std::move(batch), quality, options);
    };
  }
}

void CompactionWorker::skip(std::int64_t id) {
  skip_.push_back(id);
  while (skip_.size() > kSkipSetLimit) skip_.pop_front();
}

namespace {
constexpr std::string_view kCandidates =
    "SELECT id, snapshot_path, device_name, timestamp FROM frames WHERE snapshot_path IS NOT NULL AND "
    "timestamp < ? AND id NOT IN (SELECT value FROM json_each(?)) ORDER BY device_name, timestamp ASC LIMIT 5000";
constexpr std::string_view kRedactedCandidates =
    "SELECT id, snapshot_path, device_name, timestamp FROM frames WHERE snapshot_path IS NOT NULL AND "
    "image_redacted_at IS NOT NULL AND timestamp < ? AND id NOT IN (SELECT value FROM json_each(?)) ORDER BY "
    "device_name, timestamp ASC LIMIT 5000";
}  // namespace

asio::awaitable<std::expected<std::size_t, CompactionError>> CompactionWorker::compact_cycle(std::size_t batch_size) {
  auto ex = co_await asio::this_coro::executor;
  const auto now = runtime::clock_for(ex).system_now();
  const std::string cutoff =
      db::format_db_timestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(now - config_.min_age));
  const std::string skipped = json_ids(skip_);
  // With image redaction on, a JPEG goes into a chunk only once the image worker is done with it:
  // the chunk would keep its raw pixels, and the worker never redacts chunks.
  const std::string_view sql = config_.redacted_images_only ? kRedactedCandidates : kCandidates;
  auto query = [&cutoff, &skipped, sql](db::Connection& conn) -> db::DbResult<std::vector<Candidate>> {
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->bind_text(1, cutoff).bind_text(2, skipped);
    std::vector<Candidate> rows;
    for (;;) {
      auto more = st->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      Candidate c;
      auto id = st->get<std::int64_t>(0);
      auto path = st->get<std::string>(1);
      auto device = st->get<std::string>(2);
      auto ts = st->get<std::string>(3);
      if (!id) return std::unexpected(id.error());
      if (!path) return std::unexpected(path.error());
      if (!device) return std::unexpected(device.error());
      if (!ts) return std::unexpected(ts.error());
      rows.push_back({*id, std::move(*path), std::move(*device), std::move(*ts)});
    }
    return rows;
  };
  auto pool = config_.db->read_pool();
  auto found = co_await pool->with_connection(std::move(query));
  if (!found) {
    co_return std::unexpected(
        CompactionError{CompactionErrorKind::database, "eligible frames", found.error().to_string()});
  }
  if (found->empty()) {
    log::debug(kTarget, "snapshot compaction: no eligible frames");
    co_return std::size_t{0};
  }
  log::info(kTarget, "snapshot compaction: found {} eligible frames", found->size());

  std::map<std::string, std::vector<SnapshotEntry>> groups;  // byte order of the device name
  for (auto& c : *found) groups[c.device_name].push_back({std::move(c.snapshot_path), c.id, std::move(c.timestamp)});

  for (auto& [device, list] : groups) {
    std::size_t at = 0;
    while (at < list.size()) {
      if (config_.stop.is_cancelled()) co_return found->size();
      const std::size_t n = std::min(batch_size, list.size() - at);
      std::vector<SnapshotEntry> batch(list.begin() + at, list.begin() + at + n);
      auto r = co_await config_.run_batch(device, std::move(batch));
      if (!r) {
        log::warn(kTarget, "snapshot compaction failed for device {} ({} frames): {}", device, n,
                  r.error().to_string());
        at += n;
        continue;
      }
      for (std::int64_t id : r->undecodable) skip(id);
      // A batch that ended at a size change goes on from there.
      at += (r->handled > 0 && r->handled < n) ? r->handled : n;
      if (!r->frames.empty() && config_.hot_cache) {
        std::unordered_map<std::int64_t, CompactionUpdate> updates;
        for (const auto& f : r->frames) updates[f.frame_id] = CompactionUpdate{f.file_path, f.offset_index, f.fps};
        config_.hot_cache->apply_compaction(updates);
      }
    }
  }
  co_return found->size();
}

asio::awaitable<void> CompactionWorker::run() {
  log::info(kTarget, "snapshot compaction worker started (min_age={}s, poll={}s)", config_.min_age.count(),
            kPollInterval.count());
  const auto& stop = config_.stop;
  bool go_on = co_await wait_or_stop(stop, config_.start_delay);
  while (go_on) {
    const PowerState power = config_.power ? config_.power() : PowerState{};
    std::chrono::seconds delay = kPollInterval;
    if (!power.on_ac) {
      log::debug(kTarget, "snapshot compaction: skipping \u2014 on battery");
    } else {
      const CompactionThrottle throttle = throttle_for(power.thermal_state);
      if (power.thermal_state == ThermalState::Serious)
        log::debug(kTarget, "snapshot compaction: throttled \u2014 thermal state Serious");
      if (power.thermal_state == ThermalState::Critical)
        log::debug(kTarget, "snapshot compaction: throttled \u2014 thermal state Critical");
      // Not raced here: a stop reaches the running batch through its own token, which kills the
      // encoder and removes the partial chunk; abandoning the batch's frame would skip that.
      auto pass = co_await compact_cycle(throttle.batch_size);
      if (stop.is_cancelled()) break;
      if (!pass) log::error(kTarget, "snapshot compaction cycle failed: {}", pass.error().to_string());
      delay = next_pass_delay(throttle, pass);
    }
    go_on = co_await wait_or_stop(stop, delay);
  }
  log::info(kTarget, "snapshot compaction worker shutting down");
}

runtime::JoinHandle<void> start_snapshot_compaction(WorkerConfig config) {
  auto worker = std::make_shared<CompactionWorker>(std::move(config));
  auto body = [](std::shared_ptr<CompactionWorker> w) -> asio::awaitable<void> { co_await w->run(); };
  return runtime::spawn("snapshot-compaction", body(std::move(worker)));
}

}  // namespace vistrel::engine::snapshot_compaction
