#include "vistrel/audio/core/process_tap.hpp"

#include <gtest/gtest.h>

#include "vistrel/testing/scoped_env.hpp"

namespace vistrel::audio::process_tap {
namespace {

using namespace std::chrono_literals;

TEST(ProcessTap, VersionGate) {
  struct Case {
    const char* text;
    std::optional<OsVersion> version;
    bool available;
  };
  for (const Case c : {Case{"14.4\n", OsVersion{14, 4, 0}, true},
                       {"14.3.1", OsVersion{14, 3, 1}, false},
                       {"15", std::nullopt, false},
                       {"15.0.1", OsVersion{15, 0, 1}, true},
                       {"13.x.7", OsVersion{13, 7, 0}, false},
                       {"", std::nullopt, false}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_os_version(c.text), c.version);
    EXPECT_EQ(version_has_process_tap(parse_os_version(c.text)), c.available);
  }
}

TEST(ProcessTap, ExclusionFile) {
  EXPECT_EQ(parse_excluded_bundle_ids(
                R"({"excluded_apps": ["com.a", 3, {"bundle_id": "com.zoom"}, {"bundle_id": 7}], "other": 1})"),
            std::vector<std::string>{"com.zoom"});
  EXPECT_TRUE(parse_excluded_bundle_ids("not json").empty());
  EXPECT_TRUE(parse_excluded_bundle_ids(R"({"excluded_apps": {}})").empty());
  {
    vistrel::testing::ScopedEnv path("VISTREL_AUDIO_EXCLUSIONS_PATH", "/etc/x.json");
    EXPECT_EQ(exclusions_path(), "/etc/x.json");
  }
  vistrel::testing::ScopedEnv path("VISTREL_AUDIO_EXCLUSIONS_PATH", std::nullopt);
  vistrel::testing::ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(exclusions_path(), "/home/u/.vistrel/audio-exclusions.json");
}

struct Ticks {
  SupervisorState st{.output_uid = "speakers"};
  std::chrono::steady_clock::time_point t{std::chrono::hours(1)};
  TickDecision tick(float peak, std::string uid = "speakers", Exclusions ex = {}) {
    t += 500ms;
    TickInput in{t, 10, peak, uid, ex};
    auto d = supervisor_tick(st, in);
    if (d.rebuild) rebuilt(st, in, true);
    return d;
  }
};

TEST(ProcessTap, SilenceRebuildsOnceAfterFortyFiveSeconds) {
  Ticks s;
  int rebuilds = 0;
  std::string line;
  for (int i = 0; i < 100; ++i) {  // 50 s of quiet callbacks
    auto d = s.tick(0.001f);
    rebuilds += d.rebuild;
    if (d.rebuild) line = d.log_line;
  }
  EXPECT_EQ(rebuilds, 1);
  EXPECT_TRUE(line.starts_with("Process Tap delivered only silence for 45s on 'speakers'")) << line;
  // One loud tick restarts the count.
  Ticks t;
  for (int i = 0; i < 80; ++i) t.tick(0.001f);
  t.tick(0.5f);
  for (int i = 0; i < 80; ++i) EXPECT_FALSE(t.tick(0.001f).rebuild) << i;
}

TEST(ProcessTap, OutputSwitchesRebuildAtOnceAndDriftWaitsForTheSpacing) {
  Ticks s;
  auto first = s.tick(0.5f, "airpods");
  EXPECT_TRUE(first.rebuild && first.output_switch);
  EXPECT_EQ(first.log_line, "Default output changed (speakers → airpods), respawning Process Tap");
  EXPECT_TRUE(s.tick(0.5f, "speakers").rebuild);  // another switch: no spacing needed
  Exclusions edited{{"com.zoom"}, {}, std::chrono::system_clock::time_point{std::chrono::seconds(100)}};
  int waited = 0;
  TickDecision d;
  while (!(d = s.tick(0.5f, "speakers", edited)).rebuild) ++waited;
  EXPECT_EQ(waited, 119);  // 60 s after the last rebuild, in ticks of 0.5 s
  EXPECT_EQ(d.log_line,
            "Audio exclusion drift detected (exclusions file changed (same resolved set)): 1 bundle ID(s) -> 0 "
            "AudioObjectID(s). Rebuilding Process Tap.");
}

}  // namespace
}  // namespace vistrel::audio::process_tap
