// GET and POST /power over the power manager's control interface.
#include "vistrel/engine/routes/power.hpp"

#include "vistrel/engine/api/body.hpp"
#include "vistrel/runtime/log.hpp"

#include "common.hpp"
#include "handlers_impl.hpp"

namespace vistrel::engine {

api::PowerProfileTier power_profile_for(const api::PowerState& state, api::PowerMode mode) {
  using T = api::PowerProfileTier;
  if (mode == api::PowerMode::battery_saver) return T::saver;
  if (mode == api::PowerMode::performance) return T::performance;
  if (state.thermal_state == api::ThermalState::serious || state.thermal_state == api::ThermalState::critical)
    return T::saver;
  if (state.on_ac && !state.os_low_power) return T::performance;
  T tier = T::balanced;
  if (state.battery_pct) {
    if (*state.battery_pct <= 10)
      tier = T::full_pause;
    else if (*state.battery_pct <= 20)
      tier = T::audio_paused;
    else if (*state.battery_pct <= 40)
      tier = T::saver;
  }
  if (state.os_low_power && tier == T::balanced) tier = T::saver;
  return tier;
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
