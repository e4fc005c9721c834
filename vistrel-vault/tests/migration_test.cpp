// Lock and unlock migrations over a data folder shaped like the engine's: a full-text SQLite
// database, nested media, a link, a file that already is a vault file and decoys.
#include <filesystem>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/temp_dir.hpp"
#include "vistrel/vault/manager.hpp"
#include "vistrel/vault/testing/vault_fixture.hpp"

namespace vistrel::vault {
namespace {

using namespace vistrel::vault::testing;
using vistrel::testing::TempDir;

void sql(sqlite3* db, const char* text) {
  char* err = nullptr;
  if (sqlite3_exec(db, text, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string m = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error(m);
  }
}

// A WAL database of about `mib` MiB with an FTS index; "zebracorn" is in it.
void make_db(const fs::path& path, int mib) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sql(db, "PRAGMA journal_mode=WAL; CREATE VIRTUAL TABLE t USING fts5(body); BEGIN");
  const std::string stmt = fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
      "INSERT INTO t SELECT 'zebracorn ' || hex(randomblob(400)) FROM n",
      mib * 1024);
  sql(db, stmt.c_str());
  sql(db, "COMMIT");
  sqlite3_close(db);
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

class VaultMigration : public ::testing::Test {
 protected:
  void SetUp() override {
    logs = vistrel::testing::LogCapture::install();
    fs::create_directories(root);
    make_db(root / "db.sqlite", db_mib());
    for (int i = 0; i < 300; ++i) {
      write_text(root / "data" / fmt::format("d{}", i % 7) / fmt::format("s{}", i % 3) / fmt::format("f{}.mp4", i),
                 fmt::format("media {} {}", i, std::string(static_cast<std::size_t>(i * 37 % 5000), 'x')));
    }
    write_text(root / "backups" / "b1.sqlite", "a backup");
    write_text(root / "exports" / "e1.json", "{\"export\":1}");
    write_text(outside / "target.txt", "outside the vault");
    fs::create_symlink(outside / "target.txt", root / "data" / "link.txt");
    fs::create_directory_symlink(outside, root / "data" / "linked_dir");
    write_text(root / "data" / ".vault_journal", "a file named like the journal");
    write_text(root / "data" / "d1" / "keep.vault_tmp.txt", "not a temp");
    // A leftover temp beside its intact source: it must not block the source.
    write_text(root / "data" / "d2" / "f2.mp4.vault_tmp", "half written");
    // A file the user encrypted with the vault key earlier stays as it is.
    write_text(root / "data" / "pre.bin", "pre");
  }
  void TearDown() override { log::install(nullptr); }
  virtual int db_mib() const { return 1; }

  std::shared_ptr<VaultManager> set_up() {
    auto m = VaultManager::create(root, cheap_options());
    EXPECT_TRUE(rt.run(m->setup("pw")));
    return m;
  }

  TempDir dir;
  fs::path root = dir.path() / "vistrel";
  fs::path outside = dir.path() / "outside";
  std::shared_ptr<vistrel::testing::LogCapture> logs;
  Rt rt;
};

// The full-size round trip: a 64 MiB database.
class VaultMigrationFull : public VaultMigration {
 protected:
  int db_mib() const override { return 64; }
};

TEST_F(VaultMigrationFull, LockEncryptsEveryCoveredFileAndUnlockRestoresThemByteForByte) {
  auto m = set_up();
  fs::remove(root / "data" / "d2" / "f2.mp4.vault_tmp");
  auto before = manifest(root);
  write_text(root / "data" / "d2" / "f2.mp4.vault_tmp", "half written");

  auto rx = rt.run(m->lock("pw"));
  ASSERT_TRUE(rx);
  rt.run(m->wait_idle());
  ASSERT_EQ(vault_state_name(m->status()), "locked") << m->last_error().value_or("");
  EXPECT_EQ(m->last_error(), std::nullopt);
  const MigrationProgress p = rx->borrow();
  EXPECT_EQ(p.files_done, p.files_total);
  EXPECT_EQ(p.bytes_done, p.bytes_total);
  EXPECT_GE(p.files_total, 304u);

  EXPECT_FALSE(fs::exists(root / "data" / "d2" / "f2.mp4.vault_tmp")) << "a leftover temp is cleared first";
  EXPECT_EQ(read_text(root / ".vault_locked"), "locked");
  EXPECT_FALSE(fs::exists(root / ".vault_journal"));
  for (const auto& f : list_covered_files(root)) EXPECT_TRUE(has_magic(f)) << f;
  EXPECT_FALSE(fs::exists(root / "db.sqlite-wal") && !has_magic(root / "db.sqlite-wal"));
  EXPECT_EQ(read_text(outside / "target.txt"), "outside the vault") << "links are not followed";
  EXPECT_TRUE(fs::is_symlink(root / "data" / "link.txt"));
  EXPECT_EQ(read_text(root / "data" / ".vault_journal"), "a file named like the journal");
  EXPECT_TRUE(has_magic(root / "data" / "d1" / "keep.vault_tmp.txt"));
  EXPECT_TRUE(logs->contains("vault lock: encrypting"));
  EXPECT_TRUE(logs->contains("vault locked"));

  auto fresh = VaultManager::create(root, cheap_options());
  EXPECT_EQ(vault_state_name(fresh->status()), "locked");
  ASSERT_TRUE(rt.run(fresh->unlock("pw")));
  rt.run(fresh->wait_idle());
  ASSERT_EQ(vault_state_name(fresh->status()), "unlocked");
  EXPECT_EQ(fresh->last_error(), std::nullopt);
  auto after = manifest(root);
  EXPECT_EQ(after.size(), before.size());
  EXPECT_TRUE(after == before) << "every file byte-identical";
  EXPECT_EQ(integrity(root / "db.sqlite"), "ok");
  EXPECT_FALSE(fs::exists(root / ".vault_locked"));
  EXPECT_FALSE(fs::exists(root / ".vault_journal"));
}

TEST_F(VaultMigration, ALockCutShortAfterItsMarkerReadsLockedAndOneUnlockFinishesIt) {
  auto m = set_up();
  auto files = list_covered_files(root);
  // A kill right after the marker: a lock journal that already names files, all still plain.
  std::string journal = std::string(kJournalLockHeader) + "\n";
  for (std::size_t i = 0; i < 10; ++i) journal += files[i].string() + "\n";
  write_text(root / ".vault_locked", "locked");
  write_text(root / ".vault_journal", journal);
  auto before = manifest(root);

  auto fresh = VaultManager::create(root, cheap_options());
  EXPECT_EQ(vault_state_name(fresh->status()), "locked");
  EXPECT_FALSE(fs::exists(root / "data" / "d2" / "f2.mp4.vault_tmp")) << "start-up clears leftover temps";
  EXPECT_EQ(fresh->last_error(),
            fmt::format("vault lock was interrupted; {} files are not encrypted \u2014 unlock, then lock again",
                        files.size()));
  ASSERT_TRUE(rt.run(fresh->unlock("pw")));
  rt.run(fresh->wait_idle());
  EXPECT_EQ(vault_state_name(fresh->status()), "unlocked");
  EXPECT_EQ(fresh->last_error(), std::nullopt);
  EXPECT_TRUE(logs->contains("discarding the journal of an interrupted lock"));
  before.erase("data/d2/f2.mp4.vault_tmp");
  before.erase(".vault_locked");
  before.erase(".vault_journal");
  EXPECT_TRUE(manifest(root) == before);
  EXPECT_FALSE(fs::exists(root / ".vault_locked"));
  EXPECT_FALSE(fs::exists(root / ".vault_journal"));
}

TEST_F(VaultMigration, ParticipantsStopNewestFirstAndAFailedStopAbortsBeforeAnyFileChanges) {
  auto m = set_up();
  std::vector<std::string> events;
  std::mutex mu;
  bool fail_b = true;
  auto add = [&](std::string name) {
    auto step = [&, name](std::string what) -> ParticipantStep {
      return [&, name, what]() -> boost::asio::awaitable<std::expected<void, std::string>> {
        {
          std::lock_guard lk(mu);
          events.push_back(what + " " + name);
        }
        if (what == "stop" && name == "b" && fail_b) co_return std::unexpected(std::string("busy"));
        co_return std::expected<void, std::string>{};
      };
    };
    auto p = make_participant(name, step("stop"), step("start"));
    if (name == "database") {
      m->set_database(p);
    } else {
      m->add_participant(p);
    }
  };
  add("database");
  add("a");
  add("b");
  add("c");
  auto before = manifest(root);

  ASSERT_TRUE(rt.run(m->lock("pw")));
  rt.run(m->wait_idle());
  EXPECT_EQ(vault_state_name(m->status()), "unlocked");
  EXPECT_EQ(m->last_error(), "lock aborted: stopping b failed: busy");
  EXPECT_EQ(events, (std::vector<std::string>{"stop c", "stop b", "start c"}));
  EXPECT_TRUE(manifest(root) == before) << "nothing was touched";
  EXPECT_FALSE(fs::exists(root / ".vault_locked"));

  events.clear();
  fail_b = false;
  ASSERT_TRUE(rt.run(m->lock("pw")));
  rt.run(m->wait_idle());
  EXPECT_EQ(vault_state_name(m->status()), "locked");
  EXPECT_EQ(m->last_error(), std::nullopt) << "cleared when a migration starts";
  EXPECT_EQ(events, (std::vector<std::string>{"stop c", "stop b", "stop a", "stop database"}));
  events.clear();
  ASSERT_TRUE(rt.run(m->unlock("pw")));
  rt.run(m->wait_idle());
  EXPECT_EQ(events, (std::vector<std::string>{"start database", "start a", "start b", "start c"}));
}

}  // namespace
}  // namespace vistrel::vault
