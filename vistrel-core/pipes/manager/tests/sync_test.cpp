// Pipe sync: the local manifest, the merge of two manifests and applying its actions.
#include "vistrel/pipes/sync.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "vistrel/pipes/bookkeeping.hpp"
#include "vistrel/pipes/pipe_config.hpp"
#include "vistrel/pipes/run_log.hpp"
#include "vistrel/testing/log_capture.hpp"

#include "api_fixture.hpp"

namespace sync_test {

namespace fs = std::filesystem;
using namespace vistrel;
using namespace vistrel::pipes;
using namespace vistrel::pipes::test;
using namespace std::chrono_literals;
using vistrel::testing::ScopedLogCapture;
using K = PipeSyncActionKind;

const auto kNow = SyncClock::time_point(std::chrono::sys_days(std::chrono::year{2026} / 6 / 1) + 12h);

std::string t(SyncClock::duration offset) {
  return run_log_time_text(std::chrono::time_point_cast<std::chrono::nanoseconds>(kNow + offset));
}

PipeSyncManifest manifest(std::map<std::string, SyncedPipe> pipes, std::map<std::string, std::string> tombstones = {}) {
  PipeSyncManifest m = new_pipe_sync_manifest("dev", kNow);
  m.pipes = std::move(pipes);
  m.tombstones = std::move(tombstones);
  return m;
}

SyncedPipe pipe_at(SyncClock::duration offset, std::string by = "here") {
  return SyncedPipe{md("schedule: manual\n", by), t(offset), std::move(by)};
}

TEST(PipeSyncMerge, Table) {
  struct Case {
    std::string name;
    PipeSyncManifest local, remote;
    K action;
    std::optional<std::string> kept_by;       // the merged entry's device, when the pipe stays
    std::optional<std::string> tombstone_at;  // the merged tombstone, when it is one
  };
  const std::vector<Case> cases = {
      {"local changed after the remote deletion stays", manifest({{"p", pipe_at(-1h)}}), manifest({}, {{"p", t(-2h)}}),
       K::skipped, "here", std::nullopt},
      {"local changed before the remote deletion goes", manifest({{"p", pipe_at(-3h)}}), manifest({}, {{"p", t(-2h)}}),
       K::deleted, std::nullopt, t(-2h)},
      {"a change at the instant of a deletion survives", manifest({{"p", pipe_at(-2h)}}), manifest({}, {{"p", t(-2h)}}),
       K::skipped, "here", std::nullopt},
      {"deleted here after the remote change stays deleted", manifest({}, {{"p", t(-1h)}}),
       manifest({{"p", pipe_at(-2h, "there")}}), K::skipped, std::nullopt, t(-1h)},
      {"changed there after the local deletion comes back", manifest({}, {{"p", t(-3h)}}),
       manifest({{"p", pipe_at(-2h, "there")}}), K::imported, "there", std::nullopt},
      {"new there is imported", manifest({}), manifest({{"p", pipe_at(-2h, "there")}}), K::imported, "there",
       std::nullopt},
      {"newer there updates", manifest({{"p", pipe_at(-2h)}}), manifest({{"p", pipe_at(-1h, "there")}}), K::updated,
       "there", std::nullopt},
      {"equal times keep the local entry", manifest({{"p", pipe_at(-2h)}}), manifest({{"p", pipe_at(-2h, "there")}}),
       K::skipped, "here", std::nullopt},
      {"an unparsable time counts as the epoch", manifest({{"p", SyncedPipe{"x", "yesterday", "here"}}}),
       manifest({{"p", pipe_at(-2h, "there")}}), K::updated, "there", std::nullopt},
      {"only here is kept", manifest({{"p", pipe_at(-2h)}}), manifest({}), K::skipped, "here", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [merged, actions] = merge_pipe_sync_manifest(c.local, c.remote, "me", kNow);
    ASSERT_EQ(actions, (std::vector<PipeSyncAction>{{c.action, "p"}}));
    EXPECT_EQ(merged.last_updated_by, "me");
    EXPECT_EQ(merged.schema_version, 1);
    if (c.kept_by) {
      ASSERT_TRUE(merged.pipes.contains("p"));
      EXPECT_EQ(merged.pipes.at("p").last_modified_by, *c.kept_by);
      EXPECT_FALSE(merged.tombstones.contains("p"));
    } else {
      EXPECT_FALSE(merged.pipes.contains("p"));
    }
    if (c.tombstone_at) {
      EXPECT_EQ(merged.tombstones.at("p"), *c.tombstone_at);
    }
  }
}

TEST(PipeSyncMerge, TombstonesCarryOverForThirtyDays) {
  const auto thirty = std::chrono::seconds(2'592'000);
  const auto local =
      manifest({}, {{"old", t(-thirty)}, {"young", t(-thirty + 1s)}, {"both", t(-5h)}, {"garbled", "not a time"}});
  const auto remote = manifest({}, {{"both", t(-1h)}, {"theirs", t(-2h)}, {"ancient", t(-thirty - 1s)}});
  auto [merged, actions] = merge_pipe_sync_manifest(local, remote, "me", kNow);
  EXPECT_TRUE(actions.empty());
  EXPECT_EQ(merged.tombstones,
            (std::map<std::string, std::string>{{"young", t(-thirty + 1s)}, {"both", t(-5h)}, {"theirs", t(-2h)}}));
}

struct SyncFolder : PipesFolder {
  std::vector<std::string> apply(const PipeSyncManifest& merged, std::vector<PipeSyncAction> actions) const {
    return run(apply_synced_pipes(merged, std::move(actions), pipes));
  }
};

TEST(PipeSyncApply, ImportedOffUpdatedKeepsEnabledUnparsableLocalKept) {
  SyncFolder f;
  f.write("kept-on", md("schedule: every 1h\nenabled: true\n", "old"));
  f.write("by-override", md("enabled: true\n", "old"));
  run(save_local_override(f.pipes, "by-override", false));
  f.write("broken", "not a pipe\n");
  f.write("gone", md("schedule: manual\n"));
  run(save_local_override(f.pipes, "gone", true));
  const auto remote = [](std::string_view body) { return SyncedPipe{md("enabled: true\n", body), t(0s), "there"}; };
  const auto merged = manifest({{"new", remote("new")},
                                {"kept-on", SyncedPipe{md("enabled: false\n", "new"), t(0s), "there"}},
                                {"by-override", remote("new")},
                                {"broken", remote("new")},
                                {"raw", SyncedPipe{"no front matter\n", t(0s), "there"}}});
  auto errors = f.apply(merged, {{K::imported, "new"},
                                 {K::updated, "kept-on"},
                                 {K::updated, "by-override"},
                                 {K::updated, "broken"},
                                 {K::imported, "raw"},
                                 {K::deleted, "gone"},
                                 {K::imported, "../escape"},
                                 {K::deleted, ".."},
                                 {K::skipped, "kept-on"},
                                 {K::imported, "not-in-manifest"}});
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], "local pipe.md of 'broken' does not parse; not overwritten");
  EXPECT_NE(errors[1].find("invalid pipe name '../escape'"), std::string::npos) << errors[1];
  EXPECT_NE(errors[2].find("invalid pipe name '..'"), std::string::npos) << errors[2];

  const auto enabled = [&](const std::string& name) { return parse_pipe_md(f.read(name)).value().config.enabled; };
  EXPECT_FALSE(enabled("new"));
  EXPECT_TRUE(enabled("kept-on"));
  EXPECT_EQ(parse_pipe_md(f.read("kept-on"))->body, "new");
  EXPECT_FALSE(enabled("by-override"));
  EXPECT_EQ(f.read("broken"), "not a pipe\n");
  EXPECT_EQ(f.read("raw"), "no front matter\n");
  EXPECT_FALSE(fs::exists(f.pipes / "gone"));
  EXPECT_FALSE(fs::exists(f.pipes / "not-in-manifest"));
  EXPECT_FALSE(fs::exists(f.dir.path() / "escape"));
  EXPECT_TRUE(fs::exists(f.pipes));
  EXPECT_EQ(read_local_overrides(f.pipes), (LocalOverrides{{"by-override", false}}));
}

TEST(PipeSyncCollect, ListsParsablePipesWithTheirTimesAndOrphanTombstones) {
  SyncFolder f;
  const auto text = md("schedule: every 1h\n");
  f.write("good", text);
  f.write("bad", "---\nschedule: [\n---\nx\n");
  fs::create_directories(f.pipes / "no-md");
  // A whole-second time has no fraction; another keeps its digits.
  const timespec whole[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (f.pipes / "good" / "pipe.md").c_str(), whole, 0), 0);
  run(update_tombstones(f.pipes, [](TombstoneMap& m) {
    m["good"] = TombstoneEntry{"2026-01-01T00:00:00+00:00", std::nullopt};
    m["removed"] = TombstoneEntry{"2026-01-02T00:00:00+00:00", std::nullopt};
    return true;
  }));
  ScopedLogCapture logs;
  const auto m = collect_local_pipes_for_sync(f.pipes, "laptop");
  EXPECT_EQ(m.last_updated_by, "laptop");
  ASSERT_EQ(m.pipes.size(), 1u);
  EXPECT_EQ(m.pipes.at("good"), (SyncedPipe{text, "2023-11-14T22:13:20Z", "laptop"}));
  EXPECT_EQ(m.tombstones, (std::map<std::string, std::string>{{"removed", "2026-01-02T00:00:00+00:00"}}));
  EXPECT_TRUE(logs->contains("pipe sync: skipping bad \u2014 invalid frontmatter")) << logs->dump();
  EXPECT_FALSE(logs->contains("no-md")) << logs->dump();

  const auto missing = collect_local_pipes_for_sync(f.dir.path() / "absent", "laptop");
  EXPECT_TRUE(missing.pipes.empty());
  EXPECT_TRUE(missing.tombstones.empty());
}

TEST(PipeSyncEnabled, SetsTheFlagOrLeavesAnUnparsableTextAlone) {
  const auto on = set_synced_enabled(md("enabled: false\nschedule: every 1h\n"), true);
  EXPECT_TRUE(parse_pipe_md(on).value().config.enabled);
  EXPECT_EQ(set_synced_enabled("plain text", false), "plain text");
  EXPECT_EQ(pipe_sync_action_text({K::imported, "a"}), "imported: a");
  EXPECT_EQ(pipe_sync_action_text({K::deleted, "a"}), "deleted: a");
  EXPECT_EQ(pipe_sync_action_text({K::skipped, "a"}), "skipped: a");
  EXPECT_EQ(pipe_sync_action_text({K::updated, "a"}), "updated: a");
}

}  // namespace sync_test
