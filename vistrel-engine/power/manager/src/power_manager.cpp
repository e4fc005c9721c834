#include "vistrel/engine/power/power_manager.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vistrel/events/events_manager.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::engine::power {

namespace {

constexpr std::string_view kTarget = "vistrel_engine::power::manager";
constexpr std::string_view kMonitorTarget = "vistrel_engine::power::monitor";

// The optional level in its debug form, as every power line writes it: "Some(15)" or "None".
std::string battery_text(const PowerState& s) {
  return s.battery_pct ? fmt::format("Some({})", *s.battery_pct) : std::string("None");
}

}  // namespace

std::string_view power_mode_name(PowerMode m) {
  switch (m) {
    case PowerMode::Auto:
      return "auto";
    case PowerMode::Performance:
      return "performance";
    case PowerMode::BatterySaver:
      return "battery_saver";
  }
  return "auto";
}

PowerTier power_tier_for(const PowerState& state, PowerMode mode) {
  if (mode == PowerMode::Performance) return PowerTier::Performance;
  if (mode == PowerMode::BatterySaver) return PowerTier::Saver;
  if (state.thermal_state == ThermalState::Serious || state.thermal_state == ThermalState::Critical)
    return PowerTier::Saver;
  if (state.on_ac && !state.os_low_power) return PowerTier::Performance;
  PowerTier tier = PowerTier::Balanced;
  if (state.battery_pct) {
    const auto pct = *state.battery_pct;
    if (pct <= 10) {
      tier = PowerTier::FullPause;
    } else if (pct <= 20) {
      tier = PowerTier::AudioPaused;
    } else if (pct <= 40) {
      tier = PowerTier::Saver;
    }
  }
  if (state.os_low_power && (tier == PowerTier::Performance || tier == PowerTier::Balanced)) return PowerTier::Saver;
  return tier;
}

std::string_view power_reason(const PowerState& state) {
  if (state.thermal_state == ThermalState::Serious) return "thermal_serious";
  if (state.thermal_state == ThermalState::Critical) return "thermal_critical";
  if (state.os_low_power) return "os_low_power";
  if (state.battery_pct) {
    if (*state.battery_pct <= 10) return "battery_critical";
    if (*state.battery_pct <= 20) return "battery_low";
    if (*state.battery_pct <= 40) return "battery_medium";
  }
  if (state.on_ac) return "ac_power";
  return state.battery_pct ? "battery" : "unknown";
}

PowerManager::PowerManager(PowerManagerOptions options)
    : PowerManager(std::move(options), runtime::watch::channel(PowerProfile::for_tier(PowerTier::Performance))) {}

PowerManager::PowerManager(PowerManagerOptions options, Channel channel)
    : options_(std::move(options)),
      cell_(std::make_shared<PowerStateCell>(options_.source)),
      tx_(std::move(channel.first)),
      kept_(std::move(channel.second)) {}

PowerMode PowerManager::current_mode() const {
  std::lock_guard lk(mode_mu_);
  return mode_;
}

void PowerManager::set_mode(PowerMode mode) {
  std::lock_guard lk(mode_mu_);
  mode_ = mode;
}

boost::asio::awaitable<PowerState> PowerManager::sample() {
  auto source = options_.source;
  auto job = [source]() { return source ? source->sample_power_state() : PowerState{}; };
  PowerState s = co_await runtime::spawn_blocking(std::move(job));
  log::debug(kMonitorTarget, "power state: on_ac={}, battery={}, thermal={}, low_power={}", s.on_ac, battery_text(s),
             thermal_state_name(s.thermal_state), s.os_low_power);
  cell_->store(s);
  co_return s;
}

boost::asio::awaitable<void> PowerManager::run() {
  log::info(kTarget, "power manager started (poll interval: {}s)", kPollInterval.count());
  {
    const PowerState s = co_await sample();
    const PowerProfile p = power_profile_for(s, current_mode());
    log::info(kTarget, "initial power profile: {} (on_ac={}, battery={}, os_low_power={}, thermal={}, reason={})",
              power_tier_name(p.tier), s.on_ac, battery_text(s), s.os_low_power, thermal_state_name(s.thermal_state),
              power_reason(s));
    if (options_.speech_ratio) options_.speech_ratio(p.min_speech_ratio);
    if (p.full_pause) {
      log::info(kTarget, "initial power state: capture paused (battery critical, battery={})", battery_text(s));
    } else if (p.audio_paused) {
      log::info(kTarget, "initial power state: audio disabled (battery <=20%, battery={})", battery_text(s));
    }
    tx_.send(p);
  }
  for (;;) {
    co_await runtime::sleep_for(kPollInterval);
    const PowerState s = co_await sample();
    const PowerProfile p = power_profile_for(s, current_mode());
    const PowerTier old = tx_.borrow().tier;
    if (old == p.tier) {
      log::debug(kTarget, "power profile unchanged: {} (on_ac={}, battery={})", power_tier_name(p.tier), s.on_ac,
                 battery_text(s));
    } else {
      log::info(kTarget,
                "power profile changed: {} -> {} (on_ac={}, battery={}, os_low_power={}, thermal={}, reason={})",
                power_tier_name(old), power_tier_name(p.tier), s.on_ac, battery_text(s), s.os_low_power,
                thermal_state_name(s.thermal_state), power_reason(s));
      nlohmann::ordered_json event;
      event["from"] = power_tier_name(old);
      event["to"] = power_tier_name(p.tier);
      event["battery_pct"] = s.battery_pct ? nlohmann::ordered_json(*s.battery_pct) : nlohmann::ordered_json(nullptr);
      event["is_downgrade"] = static_cast<int>(p.tier) > static_cast<int>(old);
      event["reason"] = power_reason(s);
      (void)events::send_event("power_profile_changed", event);
    }
    if (options_.speech_ratio) options_.speech_ratio(p.min_speech_ratio);
    if (p.full_pause && old != PowerTier::FullPause) {
      log::info(kTarget,
                "battery critical (<=10%) \u2014 pausing all capture (server stays up for search/timeline); battery={}",
                battery_text(s));
    } else if (p.audio_paused &&
               (old == PowerTier::Performance || old == PowerTier::Balanced || old == PowerTier::Saver)) {
      log::info(kTarget, "battery low (<=20%) \u2014 pausing audio transcription, vision capture continues; battery={}",
                battery_text(s));
    } else if (old == PowerTier::FullPause && !p.full_pause) {
      log::info(kTarget, "power restored \u2014 resuming capture");
    }
    // Every cycle, changed or not: readers see the version move.
    tx_.send(p);
  }
}

StartedPowerManager start_power_manager(PowerManagerOptions options) {
  auto manager = std::make_shared<PowerManager>(std::move(options));
  auto body = [](std::shared_ptr<PowerManager> m) -> boost::asio::awaitable<void> { co_await m->run(); };
  auto loop = runtime::spawn("power_manager", body(manager));
  return {std::move(manager), std::move(loop)};
}

}  // namespace vistrel::engine::power
