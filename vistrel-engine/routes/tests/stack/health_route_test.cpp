#include "vistrel/engine/routes/health_route.hpp"

#include <atomic>

#include "vistrel/engine/api/response.hpp"
#include "vistrel/engine/routes/search.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/runtime/time.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/testing/matchers.hpp"

#include "../route_harness.hpp"

using vistrel::testing::IsOk;

namespace vistrel::engine::routes::test {
namespace {

using health::HealthCheckResponse;

HealthCheckResponse healthy(std::string version) {
  HealthCheckResponse r;
  r.status = "healthy";
  r.status_code = 200;
  r.frame_status = "ok";
  r.audio_status = "disabled";
  r.message = "all systems are functioning normally.";
  r.pool_stats = health::PoolHealthInfo{};
  r.version = std::move(version);
  return r;
}

struct VirtualHealth {
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  db::test::TestRuntime rt{clock};
  health::HealthSnapshotCache cache;
  std::atomic<int> runs{0};
  runtime::Duration builder_delay{};

  health::HealthCheckOptions options() {
    health::HealthCheckOptions o;
    o.cache = &cache;
    o.builder = [this](std::shared_ptr<server::AppState>) -> boost::asio::awaitable<HealthCheckResponse> {
      int n = ++runs;
      if (builder_delay > runtime::Duration::zero()) co_await runtime::sleep_for(builder_delay);
      co_return healthy("run " + std::to_string(n));
    };
    return o;
  }
  HealthCheckResponse check() { return rt.run(health::health_check(nullptr, options())); }
  // Starts a check whose builder sleeps, then lets `advance` pass.
  HealthCheckResponse check_slow(runtime::Duration advance) {
    auto task = rt.rt().spawn("health", health::health_check(nullptr, options()));
    EXPECT_TRUE(clock->wait_for_timers(2));
    clock->advance(advance);
    auto r = rt.run(task.join());
    EXPECT_THAT(r, IsOk());
    return *r;
  }
};

TEST(HealthRoute, SameSecondIsServedFromTheCacheALaterSecondIsNot) {
  VirtualHealth v;
  v.clock->set_system_time(runtime::SystemTime{} + std::chrono::seconds(1'700'000'000) +
                           std::chrono::milliseconds(100));
  EXPECT_EQ(v.check().version, "run 1");
  v.clock->set_system_time(runtime::SystemTime{} + std::chrono::seconds(1'700'000'000) +
                           std::chrono::milliseconds(900));
  EXPECT_EQ(v.check().version, "run 1");
  EXPECT_EQ(v.runs, 1);
  v.clock->set_system_time(runtime::SystemTime{} + std::chrono::seconds(1'700'000'001));
  EXPECT_EQ(v.check().version, "run 2");
  // A clock that went back serves the cached snapshot too.
  v.clock->set_system_time(runtime::SystemTime{} + std::chrono::seconds(1'699'999'000));
  EXPECT_EQ(v.check().version, "run 2");
  EXPECT_EQ(v.runs, 2);
}

TEST(HealthRoute, BuilderOverBudgetServesTheTimeOutSnapshotThenTheLastGoodOne) {
  VirtualHealth v;
  v.clock->set_system_time(runtime::SystemTime{} + std::chrono::seconds(1'700'000'000));
  v.builder_delay = std::chrono::seconds(3);
  auto timed_out = v.check_slow(std::chrono::seconds(2));
  EXPECT_EQ(api::to_json_string(timed_out),
            R"({"status":"degraded","status_code":503,"last_frame_timestamp":null,"last_audio_timestamp":null,)"
            R"("frame_status":"unknown","audio_status":"unknown",)"
            R"("message":"health check timed out before producing a snapshot","verbose_instructions":null,)"
            R"("device_status_details":null,"vision_db_write_stalled":false,"audio_db_write_stalled":false,)"
            R"("drm_content_paused":false,"schedule_paused":false})");
  EXPECT_FALSE(v.cache.snapshot.has_value()) << "a timed-out run never fills the cache";

  // A run in time fills the cache; a later slow one serves it, however old.
  v.builder_delay = {};
  v.clock->set_system_time(runtime::SystemTime{} + std::chrono::seconds(1'700'000'001));
  EXPECT_EQ(v.check().version, "run 2");
  v.builder_delay = std::chrono::seconds(5);
  v.clock->set_system_time(runtime::SystemTime{} + std::chrono::seconds(1'700'000'100));
  auto stale = v.check_slow(std::chrono::seconds(2));
  EXPECT_EQ(stale.version, "run 2");
  EXPECT_EQ(stale.status, "healthy");
  EXPECT_EQ(v.cache.cached_at, 1'700'000'001u);
}

TEST(HealthRoute, AnswersOverHttpWithTheSnapshotLayout) {
  RouteHarness h;
  auto r = h.get(utc_form("/health"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "application/json");
  auto body = r.json();
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  ASSERT_GE(keys.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 8),
            (std::vector<std::string>{"status", "status_code", "last_frame_timestamp", "last_audio_timestamp",
                                      "frame_status", "audio_status", "message", "verbose_instructions"}));
  EXPECT_TRUE(body.contains("pool_stats"));
  EXPECT_TRUE(body.contains("version"));
  EXPECT_EQ(body["audio_status"], "disabled");
}

}  // namespace
}  // namespace vistrel::engine::routes::test
