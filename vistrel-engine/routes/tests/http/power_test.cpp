// GET and POST /power over a power-control double.
#include "vistrel/engine/routes/power.hpp"

#include <mutex>

#include "../route_harness.hpp"

namespace vistrel::engine::routes::test {
namespace {

using api::PowerMode;
using api::PowerProfileTier;
using api::PowerState;
using api::ThermalState;

class FakePower final : public PowerControl {
 public:
  explicit FakePower(PowerState s) : state_(s) {}
  boost::asio::awaitable<PowerState> state() override { co_return state_; }
  PowerProfileTier profile() override {
    std::lock_guard lk(mu_);
    return profile_;
  }
  boost::asio::awaitable<PowerMode> mode() override {
    std::lock_guard lk(mu_);
    co_return mode_;
  }
  boost::asio::awaitable<void> set_mode(PowerMode m) override {
    std::lock_guard lk(mu_);
    mode_ = m;
    co_return;
  }
  void publish(PowerProfileTier p) override {
    std::lock_guard lk(mu_);
    profile_ = p;
    ++published;
  }
  int published = 0;

 private:
  std::mutex mu_;
  PowerState state_;
  PowerProfileTier profile_ = PowerProfileTier::balanced;
  PowerMode mode_ = PowerMode::auto_;
};

struct PowerCase {
  PowerState state;
  std::string mode;
  std::string body;
};

TEST(PowerRoute, SetModeRecomputesAndPublishesAtOnce) {
  const PowerCase cases[] = {
      {{std::nullopt, true, ThermalState::nominal, false},
       "battery_saver",
       R"({"state":{"battery_pct":null,"on_ac":true,"thermal_state":"nominal","os_low_power":false},)"
       R"("active_profile":"saver","user_pref":"battery_saver"})"},
      {{5, false, ThermalState::nominal, false},
       "performance",
       R"({"state":{"battery_pct":5,"on_ac":false,"thermal_state":"nominal","os_low_power":false},)"
       R"("active_profile":"performance","user_pref":"performance"})"},
      {{15, false, ThermalState::fair, false},
       "auto",
       R"({"state":{"battery_pct":15,"on_ac":false,"thermal_state":"fair","os_low_power":false},)"
       R"("active_profile":"audio_paused","user_pref":"auto"})"},
      {{90, true, ThermalState::critical, false},
       "auto",
       R"({"state":{"battery_pct":90,"on_ac":true,"thermal_state":"critical","os_low_power":false},)"
       R"("active_profile":"saver","user_pref":"auto"})"},
  };
  for (const auto& c : cases) {
    auto power = std::make_shared<FakePower>(c.state);
    RouteHarness h(false, [&](server::ApiServer& s) { s.power_manager = power; });
    auto r = h.post("/power", R"({"mode":")" + c.mode + R"("})");
    EXPECT_EQ(r.status, 200) << c.mode;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(power->published, 1);
    EXPECT_EQ(h.get("/power").body, c.body);  // GET reads without changing
    EXPECT_EQ(power->published, 1);
  }
}

TEST(PowerRoute, RefusedModesChangeNothing) {
  auto power = std::make_shared<FakePower>(PowerState{50, false, ThermalState::nominal, false});
  RouteHarness h(false, [&](server::ApiServer& s) { s.power_manager = power; });
  for (std::string body : {R"({"mode":"Auto"})", R"({"mode":"balanced"})", R"({"mode":"Battery_Saver"})", R"({})"})
    EXPECT_EQ(h.post("/power", body).status, 422) << body;
  EXPECT_EQ(h.request("POST", "/power", R"({"mode":"auto"})", "text/plain").status, 415);
  EXPECT_EQ(power->published, 0);
  EXPECT_EQ(h.get("/power").json()["user_pref"], "auto");
}

TEST(PowerRoute, WithoutAPowerManagerBothAnswer503) {
  RouteHarness h(false);
  for (auto r : {h.get("/power"), h.post("/power", R"({"mode":"auto"})")}) {
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, R"({"error":"power manager unavailable"})");
  }
}

TEST(PowerRoute, ProfileRules) {
  struct Case {
    PowerState state;
    PowerMode mode;
    PowerProfileTier want;
  };
  using T = PowerProfileTier;
  const Case cases[] = {
      {{10, false, ThermalState::nominal, false}, PowerMode::auto_, T::full_pause},
      {{20, false, ThermalState::nominal, false}, PowerMode::auto_, T::audio_paused},
      {{40, false, ThermalState::nominal, false}, PowerMode::auto_, T::saver},
      {{41, false, ThermalState::nominal, false}, PowerMode::auto_, T::balanced},
      {{std::nullopt, false, ThermalState::nominal, false}, PowerMode::auto_, T::balanced},
      {{std::nullopt, false, ThermalState::nominal, true}, PowerMode::auto_, T::saver},
      {{90, true, ThermalState::nominal, true}, PowerMode::auto_, T::saver},  // low power beats AC
      {{90, true, ThermalState::nominal, false}, PowerMode::auto_, T::performance},
      {{90, true, ThermalState::serious, false}, PowerMode::auto_, T::saver},
      {{5, false, ThermalState::critical, false}, PowerMode::performance, T::performance},
      {{90, true, ThermalState::nominal, false}, PowerMode::battery_saver, T::saver},
  };
  for (const auto& c : cases)
    EXPECT_EQ(power_profile_for(c.state, c.mode), c.want)
        << int(c.state.battery_pct.value_or(255)) << " " << int(c.mode);
}

}  // namespace
}  // namespace vistrel::engine::routes::test
