// vault-tool SIGKILLed in the middle of a lock or an unlock (just before a file's rename, so its
// complete temp output is left behind): a fresh manager reads locked, and one unlock restores
// every file byte for byte with a sound database and nothing of the migration left over.
#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "vistrel/core/process.hpp"
#include "vistrel/testing/temp_dir.hpp"
#include "vistrel/vault/manager.hpp"
#include "vistrel/vault/testing/vault_fixture.hpp"

namespace vistrel::vault {
namespace {

using namespace vistrel::vault::testing;
using vistrel::testing::TempDir;

constexpr int kMedia = 12;

core::Output tool(const std::string& command, const fs::path& dir, std::optional<int> kill_at = std::nullopt) {
  core::Command c(VAULT_TOOL_PATH);
  c.arg(command).arg(dir.string());
  if (kill_at) c.env_set("VISTREL_VAULT_TOOL_KILL_AT", std::to_string(*kill_at));
  core::RunOptions o;
  o.input = "kill test password\n";
  o.timeout = std::chrono::seconds(60);
  auto r = core::run(c, o);
  if (!r) throw std::runtime_error(r.error().to_string());
  return *r;
}

std::string integrity(const fs::path& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr);
  std::string out = sqlite3_step(st) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "?";
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

void make_folder(const fs::path& root) {
  fs::create_directories(root);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((root / "db.sqlite").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE VIRTUAL TABLE t USING fts5(body); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT "
                         "i + 1 FROM n WHERE i < 3000) INSERT INTO t SELECT 'kill ' || hex(randomblob(200)) FROM n",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  for (int i = 0; i < kMedia; ++i) {
    write_text(root / "data" / fmt::format("m{}", i % 3) / fmt::format("f{}.mp4", i),
               fmt::format("media {} {}", i, std::string(static_cast<std::size_t>(70'000 + i), 'v')));
  }
}

TEST(VaultKill, AnInterruptedMigrationReadsLockedAndOneUnlockRestoresAll) {
  // Renames of a lock: 1 the marker, 2 db.sqlite, then one per media file. Of an unlock:
  // 1 db.sqlite, then one per media file.
  struct Point {
    const char* name;
    bool lock;
    int rename;
  };
  const Point points[] = {
      {"lock: database step", true, 2},        {"lock: file 1", true, 3},
      {"lock: half", true, 2 + kMedia / 2},    {"lock: last", true, 2 + kMedia},
      {"unlock: database step", false, 1},     {"unlock: file 1", false, 2},
      {"unlock: half", false, 1 + kMedia / 2}, {"unlock: last", false, 1 + kMedia},
  };
  for (const auto& p : points) {
    TempDir dir;
    const fs::path root = dir.path() / "data-folder";
    make_folder(root);
    {
      Rt rt;
      auto m = VaultManager::create(root);
      ASSERT_TRUE(rt.run(m->setup("kill test password")));
    }
    const auto before = manifest(root);
    if (!p.lock) {
      ASSERT_TRUE(tool("lock", root).status.success()) << p.name;
    }

    auto killed = tool(p.lock ? "lock" : "unlock", root, p.rename);
    ASSERT_EQ(killed.status.signal, SIGKILL) << p.name << ": " << killed.status.to_string() << killed.stderr_data;
    auto fresh = VaultManager::create(root);
    EXPECT_EQ(vault_state_name(fresh->status()), "locked") << p.name;
    fresh.reset();

    auto unlocked = tool("unlock", root);
    EXPECT_TRUE(unlocked.status.success()) << p.name << ": " << unlocked.stderr_data;
    EXPECT_EQ(unlocked.stdout_data, "state unlocked\n") << p.name;
    EXPECT_TRUE(manifest(root) == before) << p.name << ": every file byte for byte";
    EXPECT_EQ(integrity(root / "db.sqlite"), "ok") << p.name;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      EXPECT_FALSE(e.path().filename().string().ends_with(".vault_tmp")) << p.name << ": " << e.path();
    }
    EXPECT_FALSE(fs::exists(root / ".vault_journal")) << p.name;
    EXPECT_FALSE(fs::exists(root / ".vault_locked")) << p.name;
  }
}

}  // namespace
}  // namespace vistrel::vault
