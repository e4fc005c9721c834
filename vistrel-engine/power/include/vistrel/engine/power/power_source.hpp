#pragma once
// One sample of the machine's power situation. On Linux it is read from sysfs (the root is a
// parameter, so tests hand in a fixture tree) and the low-power choice from power-profiles-daemon;
// VISTREL_POWER_SOURCE=fixed:<ac|battery>:<thermal>[:<pct|unknown>][:low-power] scripts it and
// VISTREL_POWER_SOURCE=sysfs:<dir> reads another sysfs tree.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vistrel::engine::power {

enum class ThermalState { Nominal = 0, Fair = 1, Serious = 2, Critical = 3 };
std::string_view thermal_state_name(ThermalState t);  // "Nominal", ...

struct PowerState {
  std::optional<std::uint8_t> battery_pct;
  bool on_ac = true;
  bool os_low_power = false;
  ThermalState thermal_state = ThermalState::Nominal;
  bool operator==(const PowerState&) const = default;
};

class PowerSource {
 public:
  virtual ~PowerSource() = default;
  virtual PowerState sample_power_state() = 0;
};

// A battery's "capacity" text: ASCII digits only, at most 255, capped at 100; anything else is
// unknown.
std::optional<std::uint8_t> parse_battery_capacity(std::string_view text);

// power-profiles-daemon's ActiveProfile on the system bus; nothing when the bus or the daemon
// cannot be reached.
using ActiveProfileQuery = std::function<std::optional<std::string>()>;
std::optional<std::string> query_power_profiles_daemon();

// sysfs under `root` ("/sys" on a machine): on AC when a Mains or USB supply is online or no
// Battery of the machine exists (peripherals' batteries, scope "Device", are not); the battery
// level of the first Battery, or with several that all report energy_now and energy_full, their
// sum of energy_now over their sum of energy_full; the thermal state from the hottest zone's trip
// points (critical: Critical, hot: Serious, passive: Fair, else Nominal). Low power: the daemon's
// profile is "power-saver", or without the daemon firmware/acpi/platform_profile is "low-power".
// An unreadable power_supply folder is warned about and counts as AC with no battery.
std::unique_ptr<PowerSource> linux_power_source(std::filesystem::path root = "/sys",
                                                ActiveProfileQuery active_profile = query_power_profiles_daemon);
// "fixed:<ac|battery>:<nominal|fair|serious|critical>[:<0-100|unknown>][:low-power]"; an error
// text otherwise.
std::expected<std::unique_ptr<PowerSource>, std::string> scripted_power_source(std::string_view spec);
// The scripted source for "fixed:...", sysfs under <dir> for "sysfs:<dir>", the machine's sysfs for
// an empty `spec`; an error text for anything else.
std::expected<std::unique_ptr<PowerSource>, std::string> power_source_for(std::string_view spec);
// power_source_for(VISTREL_POWER_SOURCE).
std::expected<std::unique_ptr<PowerSource>, std::string> power_source_from_env();

}  // namespace vistrel::engine::power
