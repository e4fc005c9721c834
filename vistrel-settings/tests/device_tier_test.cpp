#include "vistrel/settings/device_tier.hpp"

#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vistrel/core/process.hpp"

#include "temp_dir.hpp"

using namespace vistrel::settings;
using namespace vistrel::settings::platform;
using vistrel::settings::testing::TempDir;

namespace {
constexpr std::uint64_t GiB = kGiB;
const MacosVersion kNoVersion{};
const MacosVersion k26{true, 26};
const MacosVersion k15{true, 15};
}  // namespace

TEST(DeviceTier, Thresholds) {
  struct Case {
    std::uint64_t bytes;
    std::uint32_t cores;
    DeviceTier tier;
  };
  const Case cases[] = {
      {24 * GiB, 8, DeviceTier::High},    {24 * GiB, 7, DeviceTier::Mid}, {24 * GiB - 1, 16, DeviceTier::Mid},
      {9 * GiB, 6, DeviceTier::Mid},      {9 * GiB, 5, DeviceTier::Low},  {8 * GiB, 10, DeviceTier::Low},
      {12 * GiB, 2, DeviceTier::Mid},     {64 * GiB, 1, DeviceTier::Mid}, {9 * GiB - 1, 6, DeviceTier::Low},
      {12 * GiB - 1, 1, DeviceTier::Low}, {0, 1, DeviceTier::Low},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_tier_for({c.bytes, c.cores}), c.tier) << c.bytes << " bytes, " << c.cores << " cores";
    EXPECT_EQ(detect_device_tier(FixedHardwareProbe({c.bytes, c.cores})), c.tier);
  }
}

TEST(DeviceTier, TierTexts) {
  EXPECT_EQ(parse_device_tier("MEDIUM"), DeviceTier::Mid);
  EXPECT_EQ(parse_device_tier("Mid"), DeviceTier::Mid);
  EXPECT_EQ(parse_device_tier("mid"), DeviceTier::Mid);
  EXPECT_EQ(parse_device_tier("HIGH"), DeviceTier::High);
  EXPECT_EQ(parse_device_tier("low"), DeviceTier::Low);
  EXPECT_EQ(parse_device_tier(""), std::nullopt);
  EXPECT_EQ(parse_device_tier("ultra"), std::nullopt);
  EXPECT_EQ(parse_device_tier(" low"), std::nullopt);
  for (auto t : {DeviceTier::High, DeviceTier::Mid, DeviceTier::Low}) EXPECT_EQ(parse_device_tier(settings_text(t)), t);
  EXPECT_EQ(display_text(DeviceTier::High), "High");
  EXPECT_EQ(display_text(DeviceTier::Mid), "Mid");
  EXPECT_EQ(display_text(DeviceTier::Low), "Low");
}

TEST(DeviceTier, FixtureTrees) {
  auto topology = [](const TempDir& d, int cpu, int package, int core) {
    const auto base = std::filesystem::path("sys/devices/system/cpu") / fmt::format("cpu{}", cpu) / "topology";
    d.write(base / "physical_package_id", fmt::format("{}\n", package));
    d.write(base / "core_id", fmt::format("{}\n", core));
  };
  {  // 8 logical CPUs over 4 physical cores (two threads each), one package.
    TempDir d;
    d.write("proc/meminfo", "MemTotal:       16318412 kB\nMemFree:  1 kB\n");
    for (int cpu = 0; cpu < 8; ++cpu) topology(d, cpu, 0, cpu % 4);
    d.write("sys/devices/system/cpu/cpufreq/policy0", "");  // not a cpuN folder
    d.write("sys/devices/system/cpu/online", "0-7\n");
    const LinuxHardwareProbe probe(d.path() / "proc", d.path() / "sys");
    EXPECT_EQ(probe.read(), (HardwareReading{16318412ull * 1024, 4}));
  }
  {  // Two packages with the same core ids.
    TempDir d;
    for (int cpu = 0; cpu < 8; ++cpu) topology(d, cpu, cpu / 4, cpu % 4);
    d.write("proc/cpuinfo", "processor : 0\nphysical id : 0\ncore id : 0\n\n");  // topology wins
    EXPECT_EQ(LinuxHardwareProbe(d.path() / "proc", d.path() / "sys").physical_cores(), 8u);
  }
  {  // No topology: /proc/cpuinfo pairs, blocks with and without blank lines between them.
    TempDir d;
    d.write("proc/cpuinfo",
            "processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\n\n"
            "processor\t: 1\nphysical id\t: 0\ncore id\t\t: 0\n\n"
            "processor\t: 2\nphysical id\t: 0\ncore id\t\t: 1\n"
            "processor\t: 3\nphysical id\t: 1\ncore id\t\t: 0\n");
    std::filesystem::create_directories(d.path() / "sys/devices/system/cpu/cpu0");  // present, no topology
    EXPECT_EQ(LinuxHardwareProbe(d.path() / "proc", d.path() / "sys").physical_cores(), 3u);
  }
  {  // Nothing at all: 0 bytes and 1 core, so Low.
    TempDir d;
    const LinuxHardwareProbe probe(d.path() / "proc", d.path() / "sys");
    EXPECT_EQ(probe.read(), (HardwareReading{0, 1}));
    EXPECT_EQ(detect_device_tier(probe), DeviceTier::Low);
  }
  {  // Unreadable numbers count as missing.
    TempDir d;
    d.write("proc/meminfo", "MemTotal: lots kB\n");
    d.write("proc/cpuinfo", "processor : 0\nphysical id : x\ncore id : 0\n");
    EXPECT_EQ(LinuxHardwareProbe(d.path() / "proc", d.path() / "sys").read(), (HardwareReading{0, 1}));
  }
}

TEST(DeviceTier, RealMachine) {
  const LinuxHardwareProbe probe;
  const auto reading = probe.read();

  std::ifstream meminfo("/proc/meminfo");
  std::uint64_t kib = 0;
  for (std::string line; std::getline(meminfo, line);)
    if (line.starts_with("MemTotal:")) kib = std::stoull(line.substr(9));
  EXPECT_GT(kib, 0u);
  EXPECT_EQ(reading.memory_bytes, kib * 1024);

  auto out = vistrel::core::run(vistrel::core::Command("lscpu").arg("-p=core,socket"),
                                vistrel::core::RunOptions{.timeout = std::chrono::seconds(10)});
  if (!out || !out->status.success()) GTEST_SKIP() << "lscpu not available";
  std::set<std::string> pairs;
  std::istringstream lines(out->stdout_data);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') pairs.insert(line);
  ASSERT_FALSE(pairs.empty());
  EXPECT_EQ(reading.physical_cores, pairs.size());
}

TEST(DeviceTier, ScriptedHardwareProbe) {
  EXPECT_EQ(parse_fixed_hardware_spec("fixed:8589934592:10"), (HardwareReading{8589934592ull, 10}));
  for (const char* bad : {"fixed:1:0", "fixed::1", "fixed:1:", "fixed:-1:2", "fixed:1:2:3", "fixed:1", "static:1:2",
                          "fixed:99999999999999999999:1", "fixed:+1:2"}) {
    EXPECT_EQ(parse_fixed_hardware_spec(bad), std::nullopt) << bad;
  }
  auto env = vistrel::core::map_env_reader({{"VISTREL_HARDWARE_PROBE", "fixed:8589934592:10"}});
  EXPECT_EQ(detect_device_tier(*hardware_probe_from_env(env)), DeviceTier::Low);
  auto bad = vistrel::core::map_env_reader({{"VISTREL_HARDWARE_PROBE", "fixed:lots"}});
  EXPECT_NE(dynamic_cast<LinuxHardwareProbe*>(hardware_probe_from_env(bad).get()), nullptr);
  EXPECT_NE(dynamic_cast<LinuxHardwareProbe*>(hardware_probe_from_env(vistrel::core::map_env_reader({})).get()),
            nullptr);
}

TEST(DeviceTier, MacosVersionTexts) {
  const std::pair<const char*, MacosVersion> cases[] = {
      {"26.0.1\n", {true, 26}},
      {"15.6", {true, 15}},
      {"27", {true, 27}},
      {"+26.1", {true, 26}},
      {"beta", {}},
      {"", {}},
      {"+", {}},
      {"-26", {}},
      {" 14.4 ", {true, 14}},
      {"4294967296", {}},
      {"4294967295", {true, 4294967295u}},
      {"26a.1", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_macos_major_version(text), want) << text;
  EXPECT_EQ(macos_version_from(LinuxOsVersionProbe()), MacosVersion{});
  EXPECT_EQ(macos_version_from(ScriptedOsVersionProbe("26.0.1\n")), (MacosVersion{true, 26}));
  auto env = vistrel::core::map_env_reader({{"VISTREL_OS_VERSION_PROBE", "fixed:27"}});
  EXPECT_EQ(macos_version_from(*os_version_probe_from_env(env)), (MacosVersion{true, 27}));
  // On Linux nothing names a version, so the cached value is "not parsed".
  EXPECT_EQ(macos_major_version(), macos_major_version());
}

TEST(DeviceTier, EngineTables) {
  EXPECT_EQ(default_audio_engine_for_tier(DeviceTier::Low, k26), "whisper-tiny");
  EXPECT_EQ(default_audio_engine_for_tier(DeviceTier::Mid, k26), "whisper-tiny");
  EXPECT_EQ(default_audio_engine_for_tier(DeviceTier::High, k26), "parakeet");
  EXPECT_EQ(default_audio_engine_for_tier(DeviceTier::High, {true, 27}), "parakeet");
  EXPECT_EQ(default_audio_engine_for_tier(DeviceTier::High, k15), "whisper-large-v3-turbo-quantized");
  EXPECT_EQ(default_audio_engine_for_tier(DeviceTier::High, kNoVersion), "whisper-large-v3-turbo-quantized");

  struct Case {
    const char* engine;
    DeviceTier tier;
    MacosVersion version;
    bool fallback;
  };
  const Case cases[] = {
      {"parakeet-mlx", DeviceTier::Mid, k26, true},
      {"Parakeet-mlx", DeviceTier::Mid, k26, false},
      {"parakeet", DeviceTier::Low, k26, true},
      {"parakeet", DeviceTier::High, k26, false},
      {"parakeet", DeviceTier::High, k15, true},
      {"parakeet", DeviceTier::High, kNoVersion, true},
      {"Parakeet", DeviceTier::Low, kNoVersion, false},
      {"whisper-large", DeviceTier::Low, kNoVersion, false},
      {"parakeet-tdt-0.6b-v2", DeviceTier::Low, kNoVersion, false},
      {"parakeet ", DeviceTier::Low, k26, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine_needs_fallback(c.engine, c.tier, c.version), c.fallback) << c.engine;
    // The replacement always passes the check.
    EXPECT_FALSE(engine_needs_fallback(default_audio_engine_for_tier(c.tier, c.version), c.tier, c.version));
  }
  // On this Linux machine the version is never parsed: High replaces parakeet too.
  EXPECT_TRUE(engine_needs_fallback("parakeet", DeviceTier::High));
  EXPECT_EQ(default_audio_engine_for_tier(DeviceTier::High), "whisper-large-v3-turbo-quantized");
}

TEST(DeviceTier, FreshInstallDefaults) {
  auto start = [] {
    RecordingSettings s;
    s.audio_transcription_engine = "deepgram";
    s.monitor_ids = {"7"};
    s.video_quality = "max";
    return s;
  };
  RecordingSettings high = start();
  apply_device_tier_defaults(high, DeviceTier::High, k26);
  EXPECT_EQ(high.audio_transcription_engine, "parakeet");
  EXPECT_EQ(high.video_quality, "balanced");
  EXPECT_EQ(high.power_mode, "auto");
  EXPECT_TRUE(high.use_all_monitors);
  EXPECT_EQ(high.monitor_ids, std::vector<std::string>{"7"});

  RecordingSettings high_old = start();
  apply_device_tier_defaults(high_old, DeviceTier::High, k15);
  EXPECT_EQ(high_old.audio_transcription_engine, "whisper-large-v3-turbo-quantized");

  RecordingSettings mid = start();
  apply_device_tier_defaults(mid, DeviceTier::Mid, k26);
  EXPECT_EQ(mid.audio_transcription_engine, "whisper-tiny");
  EXPECT_EQ(mid.video_quality, "balanced");
  EXPECT_EQ(mid.power_mode, "auto");
  EXPECT_FALSE(mid.use_all_monitors);
  EXPECT_EQ(mid.monitor_ids, std::vector<std::string>{"default"});

  RecordingSettings low = start();
  apply_device_tier_defaults(low, DeviceTier::Low);
  EXPECT_EQ(low.audio_transcription_engine, "whisper-tiny");
  EXPECT_EQ(low.video_quality, "low");
  EXPECT_EQ(low.power_mode, "battery_saver");
  EXPECT_FALSE(low.use_all_monitors);
  EXPECT_EQ(low.monitor_ids, std::vector<std::string>{"default"});
}
