#pragma once
// One sample of the machine's power situation. On Linux it is read from sysfs (the root is a
// parameter, so tests hand in a fixture tree); VISTREL_POWER_SOURCE=fixed:<ac|battery>:<thermal>
// scripts it.
#include <cstdint>
#include <expected>
#include <filesystem>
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

// sysfs under `root` ("/sys" on a machine): on AC when a Mains or USB supply is online or no
// Battery of the machine exists (peripherals' batteries, scope "Device", are not); the battery level of the first
// Battery; the thermal state from the hottest zone's trip points (critical: Critical, hot: Serious, passive: Fair, else
// Nominal).
std::unique_ptr<PowerSource> linux_power_source(std::filesystem::path root = "/sys");
// "fixed:<ac|battery>:<nominal|fair|serious|critical>"; an error text otherwise.
std::expected<std::unique_ptr<PowerSource>, std::string> scripted_power_source(std::string_view spec);
// The scripted source for a non-empty `spec` (an error when it does not parse), else sysfs.
std::expected<std::unique_ptr<PowerSource>, std::string> power_source_for(std::string_view spec);
// power_source_for(VISTREL_POWER_SOURCE).
std::expected<std::unique_ptr<PowerSource>, std::string> power_source_from_env();

}  // namespace vistrel::engine::power
