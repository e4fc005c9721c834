#include "vistrel/engine/power/power_source.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "vistrel/runtime/log.hpp"

namespace vistrel::engine::power {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMonitorTarget = "vistrel_engine::power::monitor";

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

struct BatteryReading {
  std::optional<std::uint8_t> capacity;
  std::optional<long long> energy_now, energy_full;
};

std::optional<std::uint8_t> battery_level(const std::vector<BatteryReading>& batteries) {
  if (batteries.empty()) return std::nullopt;
  if (batteries.size() > 1) {
    long long now = 0, full = 0;
    bool all = true;
    for (const auto& b : batteries) {
      if (!b.energy_now || !b.energy_full || *b.energy_now < 0 || *b.energy_full <= 0) {
        all = false;
        break;
      }
      now += *b.energy_now;
      full += *b.energy_full;
    }
    if (all && full > 0) {
      const long long pct = (200 * now + full) / (2 * full);  // rounded to the nearest percent
      return static_cast<std::uint8_t>(std::clamp<long long>(pct, 0, 100));
    }
  }
  return batteries.front().capacity;
}

class LinuxPowerSource final : public PowerSource {
 public:
  LinuxPowerSource(fs::path root, ActiveProfileQuery active_profile)
      : root_(std::move(root)), active_profile_(std::move(active_profile)) {}
  PowerState sample_power_state() override {
    PowerState s;
    const fs::path supplies = root_ / "class" / "power_supply";
    std::error_code ec;
    fs::directory_iterator probe(supplies, ec);
    if (ec) {
      log::warn(kMonitorTarget, "sysfs failed ({}: {}), assuming AC power", supplies.string(), ec.message());
    } else {
      bool battery = false, external_online = false;
      std::vector<BatteryReading> batteries;
      for (const auto& supply : entries(supplies)) {
        auto type = read_line(supply / "type");
        if (!type) continue;
        // A wireless mouse's or headset's battery (scope "Device") says nothing about the machine.
        if (read_line(supply / "scope").value_or("") == "Device") continue;
        if (*type == "Battery") {
          battery = true;
          BatteryReading b;
          if (auto text = read_line(supply / "capacity")) b.capacity = parse_battery_capacity(*text);
          b.energy_now = read_number(supply / "energy_now");
          b.energy_full = read_number(supply / "energy_full");
          batteries.push_back(b);
        } else if (*type == "Mains" || *type == "USB") {
          if (read_number(supply / "online").value_or(0) == 1) external_online = true;
        }
      }
      s.on_ac = external_online || !battery;
      s.battery_pct = battery_level(batteries);
    }
    std::optional<std::pair<long long, fs::path>> hottest;
    for (const auto& zone : entries(root_ / "class" / "thermal")) {
      if (!zone.filename().string().starts_with("thermal_zone")) continue;
      auto temp = read_number(zone / "temp");
      if (temp && (!hottest || *temp > hottest->first)) hottest.emplace(*temp, zone);
    }
    if (hottest) s.thermal_state = zone_state(hottest->first, hottest->second);
    std::optional<std::string> profile;
    if (active_profile_) profile = active_profile_();
    if (profile) {
      s.os_low_power = *profile == "power-saver";
    } else {
      s.os_low_power = read_line(root_ / "firmware" / "acpi" / "platform_profile").value_or("") == "low-power";
    }
    return s;
  }

 private:
  fs::path root_;
  ActiveProfileQuery active_profile_;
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

std::optional<std::uint8_t> parse_battery_capacity(std::string_view text) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 255) return std::nullopt;
  return static_cast<std::uint8_t>(std::min(v, 100U));
}

std::unique_ptr<PowerSource> linux_power_source(fs::path root, ActiveProfileQuery active_profile) {
  return std::make_unique<LinuxPowerSource>(std::move(root), std::move(active_profile));
}

std::expected<std::unique_ptr<PowerSource>, std::string> scripted_power_source(std::string_view spec) {
  auto bad = [&] {
    return std::unexpected(
        fmt::format("VISTREL_POWER_SOURCE must be "
                    "fixed:<ac|battery>:<nominal|fair|serious|critical>[:<0-100|unknown>][:low-power], "
                    "not '{}'",
                    spec));
  };
  std::vector<std::string_view> parts;
  for (std::string_view rest = spec;;) {
    const auto colon = rest.find(':');
    parts.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest = rest.substr(colon + 1);
  }
  if (parts.size() < 3 || parts.size() > 5 || parts[0] != "fixed") return bad();
  PowerState s;
  if (parts[1] == "ac") {
    s.on_ac = true;
  } else if (parts[1] == "battery") {
    s.on_ac = false;
  } else {
    return bad();
  }
  const std::map<std::string_view, ThermalState> names{{"nominal", ThermalState::Nominal},
                                                       {"fair", ThermalState::Fair},
                                                       {"serious", ThermalState::Serious},
                                                       {"critical", ThermalState::Critical}};
  auto it = names.find(parts[2]);
  if (it == names.end()) return bad();
  s.thermal_state = it->second;
  std::size_t next = 3;
  if (next < parts.size() && parts[next] != "low-power") {
    if (parts[next] != "unknown") {
      auto pct = parse_battery_capacity(parts[next]);
      if (!pct || parts[next].size() > 3 || std::stoi(std::string(parts[next])) > 100) return bad();
      s.battery_pct = pct;
    }
    ++next;
  }
  if (next < parts.size()) {
    if (parts[next] != "low-power") return bad();
    s.os_low_power = true;
    ++next;
  }
  if (next != parts.size()) return bad();
  return std::make_unique<FixedPowerSource>(s);
}

std::expected<std::unique_ptr<PowerSource>, std::string> power_source_for(std::string_view spec) {
  constexpr std::string_view kSysfs = "sysfs:";
  if (spec.starts_with(kSysfs) && spec.size() > kSysfs.size())
    return linux_power_source(fs::path(spec.substr(kSysfs.size())));
  if (!spec.empty()) return scripted_power_source(spec);
  return linux_power_source();
}

std::expected<std::unique_ptr<PowerSource>, std::string> power_source_from_env() {
  const char* spec = std::getenv("VISTREL_POWER_SOURCE");
  return power_source_for(spec ? spec : "");
}

}  // namespace vistrel::engine::power
