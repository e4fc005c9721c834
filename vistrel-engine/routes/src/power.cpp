// GET and POST /power over the power manager's control interface.
#include "vistrel/engine/routes/power.hpp"

#include "vistrel/engine/api/body.hpp"
#include "vistrel/engine/power/power_manager.hpp"
#include "vistrel/runtime/log.hpp"

#include "common.hpp"
#include "handlers_impl.hpp"

namespace vistrel::engine {

namespace {

power::PowerState from_wire(const api::PowerState& s) {
  power::PowerState out;
  out.battery_pct = s.battery_pct;
  out.on_ac = s.on_ac;
  out.os_low_power = s.os_low_power;
  out.thermal_state = static_cast<power::ThermalState>(static_cast<int>(s.thermal_state));
  return out;
}

api::PowerState to_wire(const power::PowerState& s) {
  api::PowerState out;
  out.battery_pct = s.battery_pct;
  out.on_ac = s.on_ac;
  out.os_low_power = s.os_low_power;
  out.thermal_state = static_cast<api::ThermalState>(static_cast<int>(s.thermal_state));
  return out;
}

// The enumerations list their members in the same order.
power::PowerMode from_wire(api::PowerMode m) { return static_cast<power::PowerMode>(static_cast<int>(m)); }
api::PowerMode to_wire(power::PowerMode m) { return static_cast<api::PowerMode>(static_cast<int>(m)); }
api::PowerProfileTier to_wire(PowerTier t) { return static_cast<api::PowerProfileTier>(static_cast<int>(t)); }
PowerTier from_wire(api::PowerProfileTier t) { return static_cast<PowerTier>(static_cast<int>(t)); }

class ManagedPower final : public PowerControl {
 public:
  explicit ManagedPower(std::shared_ptr<power::PowerManager> m) : m_(std::move(m)) {}
  boost::asio::awaitable<api::PowerState> state() override { co_return to_wire(m_->current_state()); }
  api::PowerProfileTier profile() override { return to_wire(m_->current_profile().tier); }
  boost::asio::awaitable<api::PowerMode> mode() override { co_return to_wire(m_->current_mode()); }
  boost::asio::awaitable<void> set_mode(api::PowerMode mode) override {
    m_->set_mode(from_wire(mode));
    co_return;
  }
  void publish(api::PowerProfileTier profile) override { m_->publish(PowerProfile::for_tier(from_wire(profile))); }

 private:
  std::shared_ptr<power::PowerManager> m_;
};

}  // namespace

api::PowerProfileTier power_profile_for(const api::PowerState& state, api::PowerMode mode) {
  return to_wire(power::power_tier_for(from_wire(state), from_wire(mode)));
}

std::shared_ptr<PowerControl> power_control_for(std::shared_ptr<power::PowerManager> manager) {
  if (!manager) return nullptr;
  return std::make_shared<ManagedPower>(std::move(manager));
}

namespace routes::power {

namespace {

constexpr std::string_view kTarget = "vistrel_engine::routes::power";

std::string_view debug_name(api::PowerMode m) {
  switch (m) {
    case api::PowerMode::auto_:
      return "Auto";
    case api::PowerMode::performance:
      return "Performance";
    case api::PowerMode::battery_saver:
      return "BatterySaver";
  }
  return "Auto";
}

boost::asio::awaitable<Response> status_of(PowerControl& power) {
  api::PowerStatusResponse out;
  out.state = co_await power.state();
  out.active_profile = power.profile();
  out.user_pref = co_await power.mode();
  co_return api::power_status_into_response(out);
}

}  // namespace

boost::asio::awaitable<Response> power_status_handler(Request req) {
  auto power = req.state<PowerControl>();
  if (!power) co_return error_response(503, "power manager unavailable");
  co_return co_await status_of(*power);
}

boost::asio::awaitable<Response> set_power_mode_handler(Request req) {
  auto power = req.state<PowerControl>();
  if (!power) co_return error_response(503, "power manager unavailable");
  auto body = co_await api::read_json_body<api::SetPowerModeRequest>(req);
  if (!body) co_return body.error().into_response();
  co_await power->set_mode(body->mode);
  auto state = co_await power->state();
  power->publish(power_profile_for(state, body->mode));
  log::info(kTarget, "power mode changed to {}, recomputed profile", debug_name(body->mode));
  co_return co_await status_of(*power);
}

}  // namespace routes::power
}  // namespace vistrel::engine
