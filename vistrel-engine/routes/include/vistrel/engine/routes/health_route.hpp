#pragma once
// GET /health: the snapshot of the current wall-clock second, else a fresh one under a 2 s
// budget, else the last one made (or a fixed "timed out" snapshot). Always answers.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>

#include <boost/asio/awaitable.hpp>

#include "vistrel/engine/routes/health.hpp"
#include "vistrel/engine/server/http.hpp"
#include "vistrel/runtime/clock.hpp"

namespace vistrel::engine::routes::health {

struct HealthSnapshotCache {
  std::shared_mutex mutex;      // never held across an await
  std::uint64_t cached_at = 0;  // unix seconds at which the producing request started
  std::optional<HealthCheckResponse> snapshot;
};
// Created empty on first use, kept for the process.
HealthSnapshotCache& health_snapshot_cache();

using SnapshotBuilder = std::function<boost::asio::awaitable<HealthCheckResponse>(std::shared_ptr<server::AppState>)>;

struct HealthCheckOptions {
  HealthCheckOptions() = default;        // not an aggregate: safe to pass to a co_await
  SnapshotBuilder builder;               // none: build_health_snapshot with default inputs
  HealthSnapshotCache* cache = nullptr;  // none: the process-wide one
  runtime::Duration budget = std::chrono::seconds(2);
};

// The snapshot served when the builder ran out of time and nothing was cached.
HealthCheckResponse timed_out_health_snapshot();

boost::asio::awaitable<HealthCheckResponse> health_check(std::shared_ptr<server::AppState> state,
                                                         HealthCheckOptions options = {});

// The GET /health handler: health_check over the request's state, the report reading `inputs`
// (the components the server state does not hold, such as the tree walker's counters).
server::Handler health_check_handler(HealthInputs inputs = {});

}  // namespace vistrel::engine::routes::health
