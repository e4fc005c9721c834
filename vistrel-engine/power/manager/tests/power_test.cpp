// The power tiers, the reason texts, the capacity rule and the 10 s loop on a virtual clock.
#include "vistrel/engine/routes/power.hpp"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/engine/power/power_manager.hpp"
#include "vistrel/engine/routes/api_handlers.hpp"
#include "vistrel/engine/server/api_router.hpp"
#include "vistrel/events/events_manager.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/testing/eventually.hpp"
#include "vistrel/testing/log_capture.hpp"

namespace vistrel::engine::power {
namespace {

using namespace std::chrono_literals;

constexpr auto N = ThermalState::Nominal;

TEST(PowerTiers, StateAndModeGiveTierAndReason) {
  struct Case {
    const char* name;
    PowerState state;
    PowerMode mode;
    PowerTier tier;
    std::string_view reason;
  };
  const Case cases[] = {
      {"desktop without battery", {std::nullopt, true, false, N}, PowerMode::Auto, PowerTier::Performance, "ac_power"},
      {"AC, low power, 15 %", {15, true, true, N}, PowerMode::Auto, PowerTier::AudioPaused, "os_low_power"},
      {"AC, low power, 100 %", {100, true, true, N}, PowerMode::Auto, PowerTier::Saver, "os_low_power"},
      {"AC, serious",
       {std::nullopt, true, false, ThermalState::Serious},
       PowerMode::Auto,
       PowerTier::Saver,
       "thermal_serious"},
      {"AC, serious, forced performance",
       {std::nullopt, true, false, ThermalState::Serious},
       PowerMode::Performance,
       PowerTier::Performance,
       "thermal_serious"},
      {"critical heat",
       {90, false, false, ThermalState::Critical},
       PowerMode::Auto,
       PowerTier::Saver,
       "thermal_critical"},
      {"battery 10", {10, false, false, N}, PowerMode::Auto, PowerTier::FullPause, "battery_critical"},
      {"battery 0", {0, false, false, N}, PowerMode::Auto, PowerTier::FullPause, "battery_critical"},
      {"battery 11", {11, false, false, N}, PowerMode::Auto, PowerTier::AudioPaused, "battery_low"},
      {"battery 20", {20, false, false, N}, PowerMode::Auto, PowerTier::AudioPaused, "battery_low"},
      {"battery 21", {21, false, false, N}, PowerMode::Auto, PowerTier::Saver, "battery_medium"},
      {"battery 40", {40, false, false, N}, PowerMode::Auto, PowerTier::Saver, "battery_medium"},
      {"battery 41", {41, false, false, N}, PowerMode::Auto, PowerTier::Balanced, "battery"},
      {"battery unknown", {std::nullopt, false, false, N}, PowerMode::Auto, PowerTier::Balanced, "unknown"},
      {"battery unknown, low power", {std::nullopt, false, true, N}, PowerMode::Auto, PowerTier::Saver, "os_low_power"},
      {"AC at 30 %", {30, true, false, N}, PowerMode::Auto, PowerTier::Performance, "battery_medium"},
      {"battery saver on AC", {100, true, false, N}, PowerMode::BatterySaver, PowerTier::Saver, "ac_power"},
      {"performance at 5 %", {5, false, false, N}, PowerMode::Performance, PowerTier::Performance, "battery_critical"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(power_tier_for(c.state, c.mode), c.tier) << c.name;
    EXPECT_EQ(power_reason(c.state), c.reason) << c.name;
  }
}

TEST(PowerTiers, ProfilesFollowTheTierTable) {
  struct Row {
    PowerTier tier;
    float ratio;
    bool audio, screenshots, capture;
    std::uint8_t quality;
  };
  for (const Row& r :
       {Row{PowerTier::Performance, 0.02F, false, false, false, 80},
        Row{PowerTier::Balanced, 0.05F, false, false, false, 60}, Row{PowerTier::Saver, 0.1F, false, false, false, 40},
        Row{PowerTier::AudioPaused, 1.0F, true, true, false, 40},
        Row{PowerTier::FullPause, 1.0F, true, true, true, 40}}) {
    const auto p = PowerProfile::for_tier(r.tier);
    EXPECT_EQ(p.tier, r.tier);
    EXPECT_FLOAT_EQ(p.min_speech_ratio, r.ratio) << power_tier_name(r.tier);
    EXPECT_EQ(p.audio_paused, r.audio) << power_tier_name(r.tier);
    EXPECT_EQ(p.screenshots_disabled, r.screenshots) << power_tier_name(r.tier);
    EXPECT_EQ(p.full_pause, r.capture) << power_tier_name(r.tier);
    EXPECT_EQ(p.snapshot_quality, r.quality) << power_tier_name(r.tier);
  }
}

TEST(PowerTiers, CapacityTextRule) {
  struct Case {
    std::string_view text;
    std::optional<std::uint8_t> pct;
  };
  for (const Case& c :
       {Case{"57", 57}, Case{"0", 0}, Case{"100", 100}, Case{"101", 100}, Case{"255", 100}, Case{"256", std::nullopt},
        Case{"999", std::nullopt}, Case{"1000", std::nullopt}, Case{"", std::nullopt}, Case{"n/a", std::nullopt},
        Case{"-5", std::nullopt}, Case{"+5", std::nullopt}, Case{"5%", std::nullopt}, Case{" 5", std::nullopt},
        Case{"00042", std::nullopt}}) {
    EXPECT_EQ(parse_battery_capacity(c.text), c.pct) << "'" << c.text << "'";
  }
}

// A source the test sets between cycles.
struct SetSource final : PowerSource {
  std::mutex mu;
  PowerState state{};
  std::atomic<int> samples{0};
  void set(PowerState s) {
    std::lock_guard lk(mu);
    state = s;
  }
  PowerState sample_power_state() override {
    ++samples;
    std::lock_guard lk(mu);
    return state;
  }
};

struct LoopFixture : ::testing::Test {
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::unique_ptr<runtime::Runtime> rt;
  std::shared_ptr<SetSource> source = std::make_shared<SetSource>();
  std::atomic<float> ratio{-1.0F};
  std::shared_ptr<PowerManager> manager;
  std::optional<runtime::JoinHandle<void>> loop;

  void SetUp() override {
    runtime::RuntimeOptions o;
    o.worker_threads = 2;
    o.clock = clock;
    rt = std::move(*runtime::Runtime::create(o));
  }
  void TearDown() override {
    if (loop) loop->abort();
  }
  void start(PowerState first) {
    source->set(first);
    PowerManagerOptions options;
    options.source = source;
    options.speech_ratio = [this](float r) { ratio = r; };
    auto body = [](PowerManagerOptions o) -> boost::asio::awaitable<StartedPowerManager> {
      co_return start_power_manager(std::move(o));
    };
    auto started = std::move(*rt->block_on(body(std::move(options))));
    manager = started.manager;
    loop.emplace(std::move(started.loop));
    ASSERT_TRUE(clock->wait_for_timers(1));
  }
  // One further cycle with `s`; returns once the loop sleeps again.
  void cycle(PowerState s) {
    source->set(s);
    const auto before = manager->version();
    clock->advance(PowerManager::kPollInterval);
    ASSERT_TRUE(vistrel::testing::eventually([&] { return manager->version() > before; }));
    ASSERT_TRUE(clock->wait_for_timers(1));
  }
};

PowerState battery(std::uint8_t pct) { return {pct, false, false, N}; }

TEST_F(LoopFixture, TierChangesAreSentWithTheirDirection) {
  auto events = events::subscribe_to_event("power_profile_changed");
  start(battery(80));  // Balanced
  EXPECT_EQ(manager->current_profile().tier, PowerTier::Balanced);
  EXPECT_FALSE(events.try_next());  // the first profile is not a change
  EXPECT_FLOAT_EQ(ratio, 0.05F);

  cycle(battery(30));
  auto down = events.try_next();
  ASSERT_TRUE(down);
  EXPECT_EQ(down->data.dump(),
            R"({"from":"Balanced","to":"Saver","battery_pct":30,"is_downgrade":true,"reason":"battery_medium"})");
  EXPECT_FLOAT_EQ(ratio, 0.1F);

  cycle(PowerState{std::nullopt, false, false, N});
  auto up = events.try_next();
  ASSERT_TRUE(up);
  EXPECT_EQ(up->data.dump(),
            R"({"from":"Saver","to":"Balanced","battery_pct":null,"is_downgrade":false,"reason":"unknown"})");
  EXPECT_FALSE(events.try_next());
}

TEST_F(LoopFixture, TransitionLinesAndTheCell) {
  vistrel::testing::ScopedLogCapture logs({.min_level = log::Level::info});
  start(battery(30));  // Saver
  EXPECT_EQ(manager->cell()->current(), battery(30));
  struct Step {
    std::uint8_t pct;
    std::vector<std::string_view> lines;  // of the three transition lines
  };
  const std::string_view critical = "battery critical (<=10%)", low = "battery low (<=20%)",
                         restored = "power restored \u2014 resuming capture";
  const Step steps[] = {
      {5, {critical}},   // Saver -> FullPause
      {4, {}},           // FullPause stays
      {15, {restored}},  // FullPause -> AudioPaused: only the restore
      {12, {}},          // AudioPaused stays
      {35, {}},          // AudioPaused -> Saver
      {18, {low}},       // Saver -> AudioPaused
      {80, {}},          // AudioPaused -> Balanced
  };
  for (const auto& step : steps) {
    logs->clear();
    cycle(battery(step.pct));
    EXPECT_EQ(manager->cell()->current(), battery(step.pct));
    for (auto line : {critical, low, restored}) {
      const bool want = std::find(step.lines.begin(), step.lines.end(), line) != step.lines.end();
      EXPECT_EQ(logs->count(line), want ? 1U : 0U) << "battery " << int(step.pct) << ": " << line << "\n"
                                                   << logs->dump();
    }
  }
}

TEST_F(LoopFixture, InitialLinesOfAPausedStart) {
  vistrel::testing::ScopedLogCapture logs({.min_level = log::Level::info});
  start(battery(8));
  EXPECT_EQ(logs->count("initial power profile: FullPause (on_ac=false, battery=Some(8)"), 1U) << logs->dump();
  EXPECT_EQ(logs->count("initial power state: capture paused (battery critical, battery=Some(8))"), 1U);
  EXPECT_EQ(logs->count("initial power state: audio disabled"), 0U);
  EXPECT_FLOAT_EQ(ratio, 1.0F);
}

TEST_F(LoopFixture, TheVersionMovesEveryCycle) {
  start(battery(80));
  auto rx = manager->subscribe();
  for (int i = 1; i <= 3; ++i) {
    const auto v = manager->version();
    cycle(battery(80));
    EXPECT_EQ(manager->version(), v + 1) << "cycle " << i;
  }
  EXPECT_GE(source->samples.load(), 4);
}

TEST_F(LoopFixture, ModeSetOverTheRouteIsNotAChangeForTheLoop) {
  auto events = events::subscribe_to_event("power_profile_changed");
  start(battery(80));  // Balanced, ratio 0.05
  server::HandlerRegistry handlers;
  routes::add_api_handlers(handlers);
  auto router = server::build_power_router(power_control_for(manager), handlers);
  ASSERT_TRUE(router) << router.error().to_string();
  auto call = [&](server::Method m, std::string body) {
    auto aw = [](server::Router& r, server::Method m, std::string body) -> boost::asio::awaitable<server::Response> {
      auto req = server::Request::make(m, "/", std::move(body));
      req.headers.set("Content-Type", "application/json");
      co_return co_await r.handle(std::move(req));
    };
    return std::move(*rt->block_on(aw(*router, m, std::move(body))));
  };
  auto posted = call(server::Method::post, R"({"mode":"battery_saver"})");
  EXPECT_EQ(posted.status, 200);
  EXPECT_NE(std::string(posted.bytes()).find(R"("active_profile":"saver","user_pref":"battery_saver")"),
            std::string::npos)
      << posted.bytes();
  EXPECT_EQ(manager->current_profile().tier, PowerTier::Saver);
  EXPECT_EQ(manager->current_mode(), PowerMode::BatterySaver);
  EXPECT_FLOAT_EQ(ratio, 0.05F);  // the loop writes the ratio, at its next cycle

  cycle(battery(80));
  EXPECT_FALSE(events.try_next());
  EXPECT_FLOAT_EQ(ratio, 0.1F);
  EXPECT_EQ(manager->current_profile().tier, PowerTier::Saver);
  auto got = call(server::Method::get, "");
  EXPECT_NE(std::string(got.bytes()).find(R"("battery_pct":80,"on_ac":false)"), std::string::npos) << got.bytes();
}

}  // namespace
}  // namespace vistrel::engine::power
