#include "vistrel/engine/routes/health_route.hpp"

#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "vistrel/engine/api/response.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::engine::routes::health {
namespace asio = boost::asio;

HealthSnapshotCache& health_snapshot_cache() {
  static HealthSnapshotCache cache;
  return cache;
}

HealthCheckResponse timed_out_health_snapshot() {
  HealthCheckResponse r;
  r.status = "degraded";
  r.status_code = 503;
  r.frame_status = "unknown";
  r.audio_status = "unknown";
  r.message = "health check timed out before producing a snapshot";
  return r;
}

asio::awaitable<HealthCheckResponse> health_check(std::shared_ptr<server::AppState> state, HealthCheckOptions options) {
  HealthSnapshotCache& cache = options.cache ? *options.cache : health_snapshot_cache();
  auto ex = co_await asio::this_coro::executor;
  // A wall clock before the epoch counts as the epoch itself.
  const auto since_epoch = runtime::clock_for(ex).system_now().time_since_epoch();
  const std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  const std::uint64_t now = secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
  {
    std::shared_lock lk(cache.mutex);
    if (cache.snapshot && now <= cache.cached_at) co_return *cache.snapshot;
  }
  SnapshotBuilder builder = options.builder;
  if (!builder)
    builder = [](std::shared_ptr<server::AppState> s) { return build_health_snapshot(std::move(s), HealthInputs{}); };
  auto building = builder(state);
  auto done = co_await runtime::timeout(options.budget, std::move(building));
  if (done) {
    std::unique_lock lk(cache.mutex);
    cache.cached_at = now;
    cache.snapshot = *done;
    co_return std::move(*done);
  }
  log::warn("vistrel_engine::routes::health",
            "health_check: inner computation exceeded {} budget — serving last cached snapshot",
            fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(options.budget).count()));
  std::shared_lock lk(cache.mutex);
  if (cache.snapshot) co_return *cache.snapshot;
  co_return timed_out_health_snapshot();
}

namespace {
// A free coroutine: the router may copy or drop the handler object while a request runs.
asio::awaitable<server::Response> serve_health(std::shared_ptr<const HealthInputs> inputs, server::Request req) {
  HealthCheckOptions options;
  options.builder = [inputs](std::shared_ptr<server::AppState> s) {
    return build_health_snapshot(std::move(s), *inputs);
  };
  auto snapshot = co_await health_check(req.state<server::AppState>(), std::move(options));
  co_return api::record_into_response(snapshot);
}
}  // namespace

server::Handler health_check_handler(HealthInputs inputs) {
  auto shared = std::make_shared<const HealthInputs>(std::move(inputs));
  return [shared](server::Request req) { return serve_health(shared, std::move(req)); };
}

}  // namespace vistrel::engine::routes::health
