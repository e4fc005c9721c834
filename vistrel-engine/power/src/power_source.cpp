#include "vistrel/engine/power/power_source.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace vistrel::engine::power {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_line(const fs::path& p) {
  std::ifstream in(p);
  std::string s;
  if (!in || !std::getline(in, s)) return std::nullopt;
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

std::optional<long long> read_number(const fs::path& p) {
  auto s = read_line(p);
  if (!s || s->empty()) return std::nullopt;
  long long v = 0;
  auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
  if (ec != std::errc{} || end != s->data() + s->size()) return std::nullopt;
  return v;
}

// Entries of a sysfs class folder in name order (the folder may be missing).
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

ThermalState zone_state(long long temp, const fs::path& zone) {
  ThermalState state = ThermalState::Nominal;
  for (int n = 0;; ++n) {
    auto type = read_line(zone / fmt::format("trip_point_{}_type", n));
    if (!type) break;
    auto at = read_number(zone / fmt::format("trip_point_{}_temp", n));
    if (!at || *at <= 0 || temp < *at) continue;  // a trip at or below 0 is unset
    ThermalState reached = ThermalState::Nominal;
    if (*type == "critical") reached = ThermalState::Critical;
    if (*type == "hot") reached = ThermalState::Serious;
    if (*type == "passive") reached = ThermalState::Fair;
    state = std::max(state, reached);
  }
  return state;
}

class LinuxPowerSource final : public PowerSource {
 public:
  explicit LinuxPowerSource(fs::path root) : root_(std::move(root)) {}
  PowerState sample_power_state() override {
    PowerState s;
    bool battery = false, external_online = false;
    for (const auto& supply : entries(root_ / "class" / "power_supply")) {
      auto type = read_line(supply / "type");
      if (!type) continue;
      // A wireless mouse's or headset's battery (scope "Device") says nothing about the machine.
      if (read_line(supply / "scope").value_or("") == "Device") continue;
      if (*type == "Battery") {
        if (!battery) {
          if (auto pct = read_number(supply / "capacity"); pct && *pct >= 0)
            s.battery_pct = static_cast<std::uint8_t>(std::min<long long>(*pct, 100));
        }
        battery = true;
      } else if (*type == "Mains" || *type == "USB") {
        if (read_number(supply / "online").value_or(0) == 1) external_online = true;
      }
    }
    s.on_ac = external_online || !battery;
    std::optional<std::pair<long long, fs::path>> hottest;
    for (const auto& zone : entries(root_ / "class" / "thermal")) {
      if (!zone.filename().string().starts_with("thermal_zone")) continue;
      auto temp = read_number(zone / "temp");
      if (temp && (!hottest || *temp > hottest->first)) hottest.emplace(*temp, zone);
    }
    if (hottest) s.thermal_state = zone_state(hottest->first, hottest->second);
    return s;
  }

 private:
  fs::path root_;
};

class FixedPowerSource final : public PowerSource {
 public:
  explicit FixedPowerSource(PowerState s) : s_(s) {}
  PowerState sample_power_state() override { return s_; }

 private:
  PowerState s_;
};

}  // namespace

std::string_view thermal_state_name(ThermalState t) {
  switch (t) {
    case ThermalState::Nominal:
      return "Nominal";
    case ThermalState::Fair:
      return "Fair";
    case ThermalState::Serious:
      return "Serious";
    case ThermalState::Critical:
      return "Critical";
  }
  return "Nominal";
}

std::unique_ptr<PowerSource> linux_power_source(fs::path root) {
  return std::make_unique<LinuxPowerSource>(std::move(root));
}

std::expected<std::unique_ptr<PowerSource>, std::string> scripted_power_source(std::string_view spec) {
  auto bad = [&] {
    return std::unexpected(
        fmt::format("VISTREL_POWER_SOURCE must be fixed:<ac|battery>:<nominal|fair|serious|critical>, not '{}'", spec));
  };
  constexpr std::string_view kFixed = "fixed:";
  if (!spec.starts_with(kFixed)) return bad();
  std::string_view rest = spec.substr(kFixed.size());
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return bad();
  const std::string_view source = rest.substr(0, colon), thermal = rest.substr(colon + 1);
  PowerState s;
  if (source == "ac") {
    s.on_ac = true;
  } else if (source == "battery") {
    s.on_ac = false;
  } else {
    return bad();
  }
  const std::map<std::string_view, ThermalState> names{{"nominal", ThermalState::Nominal},
                                                       {"fair", ThermalState::Fair},
                                                       {"serious", ThermalState::Serious},
                                                       {"critical", ThermalState::Critical}};
  auto it = names.find(thermal);
  if (it == names.end()) return bad();
  s.thermal_state = it->second;
  return std::make_unique<FixedPowerSource>(s);
}

std::expected<std::unique_ptr<PowerSource>, std::string> power_source_for(std::string_view spec) {
  if (!spec.empty()) return scripted_power_source(spec);
  return linux_power_source();
}

std::expected<std::unique_ptr<PowerSource>, std::string> power_source_from_env() {
  const char* spec = std::getenv("VISTREL_POWER_SOURCE");
  return power_source_for(spec ? spec : "");
}

}  // namespace vistrel::engine::power
