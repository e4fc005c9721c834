// Usage events: the properties the sender adds, the switch staying off without an ingest, a
// slow ingest, and the start-up version report.
#include "vistrel/engine/analytics/analytics.hpp"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "vistrel/engine/analytics/telemetry_context.hpp"
#include "vistrel/engine/server/analytics.hpp"
#include "vistrel/events/flags.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/settings/platform/os_version_probe.hpp"
#include "vistrel/testing/fake_ingest.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace vistrel::engine::analytics {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

runtime::Runtime& rt() {
  static std::unique_ptr<runtime::Runtime> r = [] {
    auto x = runtime::Runtime::create({.worker_threads = 2});
    if (!x) std::abort();
    return std::move(*x);
  }();
  return *r;
}

// init_analytics reads the runtime of its caller.
bool init_on_runtime(bool telemetry, AnalyticsOptions o) {
  auto run = [](bool t, AnalyticsOptions opts) -> boost::asio::awaitable<bool> {
    co_return init_analytics(t, std::move(opts));
  };
  return rt().block_on(run(telemetry, std::move(o))).value();
}

core::EnvReader env(std::map<std::string, std::string, std::less<>> m) { return core::map_env_reader(std::move(m)); }

TEST(TelemetryPayload, PropertiesAsTheSenderCompletesThem) {
  struct Case {
    const char* name;
    json given;
    std::map<std::string, std::string, std::less<>> vars;
    json expected;
  };
  const json base_set = {{"vistrel_distribution", "source"}};
  const std::vector<Case> cases = {
      {"bare object",
       {{"a", 1}},
       {},
       {{"a", 1},
        {"distinct_id", "id-1"},
        {"$lib", "vistrel-engine"},
        {"release", "vistrel-engine@1.2.3"},
        {"vistrel_distribution", "source"},
        {"$set", base_set}}},
      {"caller's distinct_id replaced",
       {{"distinct_id", "mine"}},
       {},
       {{"distinct_id", "id-1"},
        {"$lib", "vistrel-engine"},
        {"release", "vistrel-engine@1.2.3"},
        {"vistrel_distribution", "source"},
        {"$set", base_set}}},
      {"$set object keeps its keys and gains the context",
       {{"$set", {{"plan", "pro"}}}},
       {{"VISTREL_DISTRIBUTION", "brew"}, {"VISTREL_CUSTOMER_ID", "c7"}},
       {{"distinct_id", "id-1"},
        {"$lib", "vistrel-engine"},
        {"release", "vistrel-engine@1.2.3"},
        {"vistrel_distribution", "brew"},
        {"vistrel_customer_id", "c7"},
        {"$set", {{"plan", "pro"}, {"vistrel_distribution", "brew"}, {"vistrel_customer_id", "c7"}}}}},
      {"$set that is not an object left alone; pairs still on top",
       {{"$set", 5}},
       {{"VISTREL_EMBEDDER", "host-app"}},
       {{"distinct_id", "id-1"},
        {"$lib", "vistrel-engine"},
        {"release", "vistrel-engine@1.2.3"},
        {"vistrel_distribution", "source"},
        {"vistrel_embedder", "host-app"},
        {"$set", 5}}},
      {"blank first variable skipped, the next trimmed",
       json::object(),
       {{"VISTREL_SUPPORT_ID", "   "},
        {"VISTREL_TELEMETRY_ID", " abc "},
        {"VISTREL_DISTRIBUTION", " "},
        {"VISTREL_DIST", "deb"}},
       {{"distinct_id", "id-1"},
        {"$lib", "vistrel-engine"},
        {"release", "vistrel-engine@1.2.3"},
        {"vistrel_distribution", "deb"},
        {"vistrel_support_id", "abc"},
        {"$set", {{"vistrel_distribution", "deb"}, {"vistrel_support_id", "abc"}}}}},
      {"a value that is not UTF-8 counts as unset",
       json::object(),
       {{"VISTREL_DEPLOYMENT_ID", "\xff\xfe"}, {"VISTREL_TELEMETRY_DEPLOYMENT_ID", "d2"}},
       {{"distinct_id", "id-1"},
        {"$lib", "vistrel-engine"},
        {"release", "vistrel-engine@1.2.3"},
        {"vistrel_distribution", "source"},
        {"vistrel_deployment_id", "d2"},
        {"$set", {{"vistrel_distribution", "source"}, {"vistrel_deployment_id", "d2"}}}}},
      {"an array is sent as it is", json::array({1, 2}), {{"VISTREL_EMBEDDER", "x"}}, json::array({1, 2})},
      {"a text is sent as it is", "hello", {}, "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json props = c.given;
    add_common_properties(props, "id-1", "vistrel-engine@1.2.3", env(c.vars));
    EXPECT_EQ(props, c.expected);
  }
}

TEST(TelemetryPayload, BodyHasTheKeyTheEventAndSortedProperties) {
  json props = {{"z", 1}, {"a", json::array({true})}};
  EXPECT_EQ(event_payload("key-1", "search_performed", props),
            R"({"api_key":"key-1","event":"search_performed","properties":{"a":[true],"z":1}})");
}

TEST(TelemetryPayload, ContextPairsInTheirFixedOrder) {
  const auto ctx = TelemetryContext::from_env(env({{"VISTREL_HOST_VERSION", "9"},
                                                   {"VISTREL_ORG_ID", "org"},
                                                   {"VISTREL_SUPPORT_ID", "s"},
                                                   {"VISTREL_TELEMETRY_DEPLOYMENT_ID", "d"},
                                                   {"VISTREL_TELEMETRY_HOST_APP", "h"}}));
  const std::vector<std::pair<std::string_view, std::string>> expected = {{"vistrel_support_id", "s"},
                                                                          {"vistrel_customer_id", "org"},
                                                                          {"vistrel_deployment_id", "d"},
                                                                          {"vistrel_embedder", "h"},
                                                                          {"vistrel_embedder_version", "9"}};
  EXPECT_EQ(ctx.property_pairs(), expected);
  EXPECT_TRUE(TelemetryContext::from_env(env({})).property_pairs().empty());
}

TEST(TelemetryIngest, OnlyHttpsOrLoopbackHttpIsAccepted) {
  const std::vector<std::pair<const char*, bool>> urls = {
      {"https://ingest.example.com", true},
      {"http://127.0.0.1:8765", true},
      {"http://localhost:9", true},
      {"http://[::1]:9", true},
      {"http://127.1.2.3", true},
      {"http://example.com", false},
      {"http://127.0.0.1.example.com", false},
      {"ftp://127.0.0.1", false},
      {"not a url", false},
  };
  for (const auto& [url, ok] : urls) EXPECT_EQ(ingest_url_allowed(url), ok) << url;
  const auto chosen = resolve_ingest(
      env({{"VISTREL_ANALYTICS_BASE_URL", "https://i.example.com//"}, {"VISTREL_ANALYTICS_PROJECT_KEY", "k"}}));
  ASSERT_TRUE(chosen.config);
  EXPECT_EQ(chosen.config->base_url, "https://i.example.com");
  EXPECT_FALSE(resolve_ingest(env({{"VISTREL_ANALYTICS_BASE_URL", "https://i.example.com"}})).config);
  EXPECT_EQ(resolve_ingest(
                env({{"VISTREL_ANALYTICS_BASE_URL", "http://example.com"}, {"VISTREL_ANALYTICS_PROJECT_KEY", "k"}}))
                .refused_url,
            "http://example.com");
}

TEST(TelemetryOff, NoTaskNoConnectionAndASilentVersionReport) {
  testing::FakeIngest ingest;
  ASSERT_TRUE(ingest.ok());
  auto logs = testing::LogCapture::install();
  struct Case {
    const char* name;
    bool telemetry;
    std::map<std::string, std::string, std::less<>> vars;
    const char* line;  // the line that says why, if any
  };
  const std::vector<Case> cases = {
      {"telemetry off",
       false,
       {{"VISTREL_ANALYTICS_BASE_URL", ingest.base_url()}, {"VISTREL_ANALYTICS_PROJECT_KEY", "k"}},
       nullptr},
      {"no ingest", true, {}, "analytics: no ingest configured \u2014 usage events are not sent"},
      {"plain http to another host",
       true,
       {{"VISTREL_ANALYTICS_BASE_URL", "http://example.com"}, {"VISTREL_ANALYTICS_PROJECT_KEY", "k"}},
       "analytics: refusing non-https ingest http://example.com"},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs->clear();
    const auto before = analytics_stats();
    AnalyticsOptions o;
    o.env = env(c.vars);
    EXPECT_FALSE(init_on_runtime(c.telemetry, std::move(o)));
    EXPECT_FALSE(events::ANALYTICS_ENABLED.load());
    // The id is made (and logged) even with analytics off, once per process.
    if (first) {
      EXPECT_TRUE(logs->contains("Analytics initialized with distinct_id: "));
    }
    first = false;
    EXPECT_TRUE(logs->contains("Analytics initialized, telemetry_enabled: false"));
    if (c.line) {
      EXPECT_EQ(logs->count(c.line), 1u);
    }
    capture_event("search_performed", json{{"query_length", 3}});
    logs->clear();
    report_macos_version(settings::platform::ScriptedOsVersionProbe("13.6.1"));
    EXPECT_TRUE(logs->lines().empty());
    EXPECT_EQ(analytics_stats().tasks_started, before.tasks_started);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(ingest.events().empty());
  log::install(nullptr);
}

TEST(TelemetryOn, AnEventReachesTheIngestWithTheCommonProperties) {
  testing::FakeIngest ingest;
  ASSERT_TRUE(ingest.ok());
  AnalyticsOptions o;
  o.env = env({{"VISTREL_ANALYTICS_BASE_URL", ingest.base_url()},
               {"VISTREL_ANALYTICS_PROJECT_KEY", "test-key"},
               {"VISTREL_EMBEDDER", "desk"}});
  o.release = "vistrel-engine@0.0.1";
  ASSERT_TRUE(init_on_runtime(true, std::move(o)));
  capture_event("search_performed", json{{"query_length", 5}, {"distinct_id", "caller"}});
  ASSERT_TRUE(ingest.wait_for(1));
  const json got = ingest.events().at(0);
  EXPECT_EQ(got["api_key"], "test-key");
  EXPECT_EQ(got["event"], "search_performed");
  const json& p = got["properties"];
  EXPECT_EQ(p["query_length"], 5);
  EXPECT_EQ(p["distinct_id"], analytics_distinct_id());
  EXPECT_EQ(p["$lib"], "vistrel-engine");
  EXPECT_EQ(p["release"], "vistrel-engine@0.0.1");
  EXPECT_EQ(p["vistrel_embedder"], "desk");
  EXPECT_EQ(p["$set"], (json{{"vistrel_distribution", "source"}, {"vistrel_embedder", "desk"}}));
  shutdown_analytics();
  capture_event("search_performed", json::object());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ingest.events().size(), 1u);
}

TEST(TelemetrySlowIngest, SendsEndAtTheTimeOutAndABurstKeepsFourInFlight) {
  testing::FakeIngest ingest({.stall_seconds = 30});
  ASSERT_TRUE(ingest.ok());
  auto logs = testing::LogCapture::install();
  AnalyticsOptions o;
  o.env = env({{"VISTREL_ANALYTICS_BASE_URL", ingest.base_url()}, {"VISTREL_ANALYTICS_PROJECT_KEY", "k"}});
  o.send_timeout = 500ms;
  ASSERT_TRUE(init_on_runtime(true, std::move(o)));
  const auto before = analytics_stats();
  for (int i = 0; i < 100; ++i) capture_event("api_usage_5min", json{{"request_count", i}});
  const auto burst = analytics_stats();
  EXPECT_EQ(burst.tasks_started - before.tasks_started, 4u);
  EXPECT_EQ(burst.dropped - before.dropped, 96u);
  EXPECT_LE(burst.in_flight, 4u);

  // The database's blocking pool still serves while the four sends wait.
  testing::TempDir dir("slow-ingest", testing::TempDir::Env::untouched);
  const std::string path = dir.file("db.sqlite");
  auto write = [&path]() -> boost::asio::awaitable<int> {
    auto job = [&path] {
      sqlite3* db = nullptr;
      int rc = sqlite3_open(path.c_str(), &db);
      if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr);
      sqlite3_close(db);
      return rc;
    };
    co_return co_await runtime::spawn_blocking(std::move(job));
  };
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rt().block_on(write()).value(), SQLITE_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms);

  const auto end = std::chrono::steady_clock::now() + 10s;
  while (analytics_stats().failed - before.failed < 4 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(analytics_stats().failed - before.failed, 4u);
  EXPECT_EQ(logs->count(log::Level::debug, "failed to send analytics event: "), 4u);
  EXPECT_EQ(logs->count("analytics: 96 events dropped while the ingest was slow"), 1u);
  EXPECT_EQ(analytics_stats().in_flight, 0u);
  shutdown_analytics();
  log::install(nullptr);
}

TEST(TelemetryOsVersion, BelowFourteenIsReportedOnce) {
  struct Sent {
    std::string name;
    json props;
  };
  auto sent = std::make_shared<std::vector<Sent>>();
  set_sink([sent](std::string_view name, json&& props) { sent->push_back({std::string(name), std::move(props)}); });
  set_enabled(true);
  struct Case {
    const char* version;
    const char* event;  // null: no event
    log::Level level;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"13.6.1", "macos_version_below_14", log::Level::warn,
       "macOS 13.6.1 detected. For best screen capture performance, macOS 14+ (Sonoma) is recommended."},
      {"11.7", "macos_version_below_12", log::Level::warn,
       "macOS 11.7 detected. Screen recording requires macOS 12.3+ (Monterey). Please upgrade your macOS for screen "
       "capture to work."},
      {"14.0", nullptr, log::Level::debug, "macOS version 14.0 is supported"},
      {"15.2\n", nullptr, log::Level::debug, "macOS version 15.2 is supported"},
      {"", nullptr, log::Level::debug, "Could not parse macOS version: "},
      {"abc", nullptr, log::Level::debug, "Could not parse macOS version: abc"},
  };
  auto logs = testing::LogCapture::install();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    sent->clear();
    logs->clear();
    report_macos_version(settings::platform::ScriptedOsVersionProbe(c.version));
    EXPECT_TRUE(logs->has(c.level, c.line));
    if (!c.event) {
      EXPECT_TRUE(sent->empty());
      continue;
    }
    ASSERT_EQ(sent->size(), 1u);
    EXPECT_EQ(sent->at(0).name, c.event);
    const int major = std::string_view(c.version) == "11.7" ? 11 : 13;
    EXPECT_EQ(sent->at(0).props, (json{{"os_version", std::string(c.version)},
                                       {"major_version", major},
                                       {"below_12", major < 12},
                                       {"below_14", true},
                                       {"screen_capture_supported", major >= 12}}));
  }
  // Linux has no product version: one debug line, nothing sent.
  sent->clear();
  logs->clear();
  report_macos_version(settings::platform::LinuxOsVersionProbe());
  EXPECT_TRUE(logs->has(log::Level::debug, "Could not parse macOS version: "));
  EXPECT_TRUE(sent->empty());
  set_enabled(false);
  set_sink({});
  log::install(nullptr);
}

}  // namespace
}  // namespace vistrel::engine::analytics
