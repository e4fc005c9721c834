#include "vistrel/engine/power/power_source.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/scoped_env.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace vistrel::engine::power {
namespace {

namespace fs = std::filesystem;

struct Supply {
  std::string name, type;
  std::optional<std::string> online, capacity, scope;
};
struct Trip {
  std::string type;
  long long temp;
};
struct Zone {
  long long temp;
  std::vector<Trip> trips;
};

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text << "\n";
}

PowerState sample(const std::vector<Supply>& supplies, const std::vector<Zone>& zones) {
  vistrel::testing::TempDir root{"power-sysfs"};
  fs::create_directories(root.path() / "class" / "power_supply");
  for (const auto& s : supplies) {
    const fs::path d = root.path() / "class" / "power_supply" / s.name;
    write(d / "type", s.type);
    if (s.online) write(d / "online", *s.online);
    if (s.capacity) write(d / "capacity", *s.capacity);
    if (s.scope) write(d / "scope", *s.scope);
  }
  for (std::size_t z = 0; z < zones.size(); ++z) {
    const fs::path d = root.path() / "class" / "thermal" / fmt::format("thermal_zone{}", z);
    write(d / "temp", std::to_string(zones[z].temp));
    for (std::size_t t = 0; t < zones[z].trips.size(); ++t) {
      write(d / fmt::format("trip_point_{}_type", t), zones[z].trips[t].type);
      write(d / fmt::format("trip_point_{}_temp", t), std::to_string(zones[z].trips[t].temp));
    }
  }
  write(root.path() / "class" / "thermal" / "cooling_device0" / "type", "Processor");
  return linux_power_source(root.path(), {})->sample_power_state();
}

TEST(PowerSource, SupplyTable) {
  struct Case {
    const char* name;
    std::vector<Supply> supplies;
    bool on_ac;
    std::optional<std::uint8_t> pct;
  };
  for (const Case& c : std::vector<Case>{
           {"no battery (desktop)", {}, true, std::nullopt},
           {"only a mains supply offline", {{"AC", "Mains", "0", {}}}, true, std::nullopt},
           {"discharging", {{"AC", "Mains", "0", {}}, {"BAT0", "Battery", {}, "57"}}, false, 57},
           {"mains online", {{"AC", "Mains", "1", {}}, {"BAT0", "Battery", {}, "57"}}, true, 57},
           {"usb-c online", {{"BAT0", "Battery", {}, "12"}, {"ucsi", "USB", "1", {}}}, true, 12},
           {"first battery counts, capped", {{"BAT0", "Battery", {}, "104"}, {"BAT1", "Battery", {}, "3"}}, false, 100},
           {"unreadable capacity", {{"BAT0", "Battery", {}, "n/a"}}, false, std::nullopt},
           {"a mouse's battery on a desktop", {{"hid-mouse", "Battery", {}, "80", "Device"}}, true, std::nullopt},
           {"a mouse's battery beside the machine's",
            {{"BAT0", "Battery", {}, "30", "System"}, {"hid-mouse", "Battery", {}, "80", "Device"}},
            false,
            30},
       }) {
    auto s = sample(c.supplies, {});
    EXPECT_EQ(s.on_ac, c.on_ac) << c.name;
    EXPECT_EQ(s.battery_pct, c.pct) << c.name;
    EXPECT_FALSE(s.os_low_power) << c.name;
    EXPECT_EQ(s.thermal_state, ThermalState::Nominal) << c.name;
  }
}

TEST(PowerSource, ThermalFromTheHottestZonesTrips) {
  const std::vector<Trip> trips{{"active", 50000}, {"passive", 85000}, {"hot", 95000}, {"critical", 105000}};
  struct Case {
    const char* name;
    std::vector<Zone> zones;
    ThermalState want;
  };
  for (const Case& c : std::vector<Case>{
           {"no zones", {}, ThermalState::Nominal},
           {"cool", {{45000, trips}}, ThermalState::Nominal},
           {"active trip only", {{60000, trips}}, ThermalState::Nominal},
           {"passive", {{85000, trips}}, ThermalState::Fair},
           {"hot", {{96000, trips}}, ThermalState::Serious},
           {"critical", {{110000, trips}}, ThermalState::Critical},
           // The hottest zone decides, with its own trips.
           {"hottest without trips", {{90000, trips}, {99000, {}}}, ThermalState::Nominal},
           {"cooler zone past its own trip", {{70000, {{"critical", 60000}}}, {80000, trips}}, ThermalState::Nominal},
           {"unset trip", {{40000, {{"critical", 0}}}}, ThermalState::Nominal},
       }) {
    EXPECT_EQ(sample({}, c.zones).thermal_state, c.want) << c.name;
  }
}

TEST(PowerSource, ScriptedStates) {
  struct Case {
    const char* spec;
    bool on_ac;
    ThermalState thermal;
  };
  for (const Case& c :
       {Case{"fixed:ac:nominal", true, ThermalState::Nominal},
        Case{"fixed:battery:serious", false, ThermalState::Serious},
        Case{"fixed:ac:critical", true, ThermalState::Critical}, Case{"fixed:ac:fair", true, ThermalState::Fair}}) {
    auto src = scripted_power_source(c.spec);
    ASSERT_TRUE(src) << c.spec;
    auto s = (*src)->sample_power_state();
    EXPECT_EQ(s.on_ac, c.on_ac) << c.spec;
    EXPECT_EQ(s.thermal_state, c.thermal) << c.spec;
  }
  for (const char* bad : {"", "fixed", "fixed:ac", "fixed:mains:nominal", "fixed:ac:Nominal", "sysfs:ac:nominal"}) {
    auto src = scripted_power_source(bad);
    ASSERT_FALSE(src) << bad;
    EXPECT_NE(src.error().find("fixed:<ac|battery>"), std::string::npos);
  }
}

TEST(PowerSource, EnvironmentScriptsOrFailsLoudly) {
  {
    vistrel::testing::ScopedEnv env("VISTREL_POWER_SOURCE", "fixed:battery:critical");
    auto src = power_source_from_env();
    ASSERT_TRUE(src);
    EXPECT_EQ((*src)->sample_power_state(), (PowerState{std::nullopt, false, false, ThermalState::Critical}));
  }
  {
    vistrel::testing::ScopedEnv env("VISTREL_POWER_SOURCE", "battery");
    EXPECT_FALSE(power_source_from_env());
  }
  vistrel::testing::ScopedEnv env("VISTREL_POWER_SOURCE", std::nullopt);
  EXPECT_TRUE(power_source_from_env());
}

TEST(PowerSource, SeveralBatteriesCountTheirEnergyTogether) {
  vistrel::testing::TempDir root{"power-sysfs"};
  const fs::path ps = root.path() / "class" / "power_supply";
  // A small, nearly empty battery and a large full one: 10 % and 90 % by capacity, 83 % by energy.
  write(ps / "BAT0" / "type", "Battery");
  write(ps / "BAT0" / "capacity", "10");
  write(ps / "BAT0" / "energy_now", "2000000");
  write(ps / "BAT0" / "energy_full", "20000000");
  write(ps / "BAT1" / "type", "Battery");
  write(ps / "BAT1" / "capacity", "90");
  write(ps / "BAT1" / "energy_now", "72000000");
  write(ps / "BAT1" / "energy_full", "80000000");
  EXPECT_EQ(linux_power_source(root.path(), {})->sample_power_state().battery_pct, 74);
  // One battery without energy figures: the first battery's capacity as before.
  fs::remove(ps / "BAT1" / "energy_full");
  EXPECT_EQ(linux_power_source(root.path(), {})->sample_power_state().battery_pct, 10);
}

TEST(PowerSource, LowPowerFromTheDaemonElseThePlatformProfile) {
  vistrel::testing::TempDir root{"power-sysfs"};
  fs::create_directories(root.path() / "class" / "power_supply");
  struct Case {
    std::optional<std::string> daemon;
    std::optional<std::string> platform_profile;
    bool low;
  };
  for (const Case& c : {Case{"power-saver", std::nullopt, true}, Case{"balanced", "low-power", false},
                        Case{"performance", std::nullopt, false}, Case{std::nullopt, "low-power", true},
                        Case{std::nullopt, "balanced", false}, Case{std::nullopt, std::nullopt, false}}) {
    const fs::path pp = root.path() / "firmware" / "acpi" / "platform_profile";
    fs::remove(pp);
    if (c.platform_profile) write(pp, *c.platform_profile);
    auto daemon = c.daemon;
    auto src = linux_power_source(root.path(), [daemon] { return daemon; });
    EXPECT_EQ(src->sample_power_state().os_low_power, c.low)
        << c.daemon.value_or("(no daemon)") << " / " << c.platform_profile.value_or("(no file)");
  }
}

TEST(PowerSource, UnreadableSupplyFolderWarnsAndCountsAsAc) {
  vistrel::testing::TempDir root{"power-sysfs"};
  vistrel::testing::ScopedLogCapture logs({.min_level = log::Level::warn});
  auto s = linux_power_source(root.path(), {})->sample_power_state();
  EXPECT_TRUE(s.on_ac);
  EXPECT_EQ(s.battery_pct, std::nullopt);
  EXPECT_EQ(logs->count("), assuming AC power"), 1U) << logs->dump();
  EXPECT_EQ(logs->count("sysfs failed ("), 1U);
}

TEST(PowerSource, ScriptedLevelsAndLowPower) {
  struct Case {
    const char* spec;
    PowerState want;
  };
  for (const Case& c : {Case{"fixed:battery:nominal:15", {15, false, false, ThermalState::Nominal}},
                        Case{"fixed:battery:nominal:unknown", {std::nullopt, false, false, ThermalState::Nominal}},
                        Case{"fixed:ac:fair:100:low-power", {100, true, true, ThermalState::Fair}},
                        Case{"fixed:ac:nominal:low-power", {std::nullopt, true, true, ThermalState::Nominal}},
                        Case{"fixed:battery:nominal:0", {0, false, false, ThermalState::Nominal}}}) {
    auto src = scripted_power_source(c.spec);
    ASSERT_TRUE(src) << c.spec;
    EXPECT_EQ((*src)->sample_power_state(), c.want) << c.spec;
  }
  for (const char* bad : {"fixed:battery:nominal:101", "fixed:battery:nominal:-1", "fixed:battery:nominal:x",
                          "fixed:battery:nominal:15:slow", "fixed:battery:nominal:low-power:15",
                          "fixed:battery:nominal:15:low-power:1", "fixed:battery:nominal:"}) {
    EXPECT_FALSE(scripted_power_source(bad)) << bad;
  }
  vistrel::testing::TempDir root{"power-sysfs"};
  write(root.path() / "class" / "power_supply" / "BAT0" / "type", "Battery");
  write(root.path() / "class" / "power_supply" / "BAT0" / "capacity", "42");
  auto tree = power_source_for("sysfs:" + root.path().string());
  ASSERT_TRUE(tree);
  EXPECT_EQ((*tree)->sample_power_state().battery_pct, 42);
}

}  // namespace
}  // namespace vistrel::engine::power
