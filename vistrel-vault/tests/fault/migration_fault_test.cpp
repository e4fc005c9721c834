// A lock is all or nothing: a file that cannot be encrypted undoes the pass, and when the undo
// fails as well the vault reads locked, names the plain files, and an unlock repairs them.
#include <atomic>
#include <map>
#include <mutex>

#include <errno.h>
#include <gtest/gtest.h>

#include "vistrel/files/file_ops.hpp"
#include "vistrel/testing/temp_dir.hpp"
#include "vistrel/vault/manager.hpp"
#include "vistrel/vault/testing/vault_fixture.hpp"

namespace vistrel::vault {
namespace {

using namespace vistrel::vault::testing;
using vistrel::testing::TempDir;

// Fails the n-th creation of a file's temp output (1 = its encryption, 2 = the undo's decryption).
class FailTempOpen : public files::ForwardingFileOps {
 public:
  void fail(const fs::path& file, int nth) { rules_[vault_temp_path(file).string()] = nth; }
  int open(const char* path, int flags, mode_t mode) override {
    {
      std::lock_guard lk(mu_);
      auto it = rules_.find(path);
      if (it != rules_.end() && ++seen_[path] == it->second) {
        errno = EACCES;
        return -1;
      }
    }
    return ForwardingFileOps::open(path, flags, mode);
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> rules_;
  std::map<std::string, int> seen_;
};

class VaultLockFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(root / "db.sqlite", "SQLite format 3 database body");
    for (int i = 0; i < 40; ++i)
      write_text(root / "data" / fmt::format("d{}", i % 4) / fmt::format("f{}", i), fmt::format("media {}", i));
    m = VaultManager::create(root, cheap_options());
    ASSERT_TRUE(rt.run(m->setup("pw")));
    m->set_database(make_participant(
        "database",
        [this]() -> boost::asio::awaitable<std::expected<void, std::string>> {
          ++db_stops;
          co_return std::expected<void, std::string>{};
        },
        [this]() -> boost::asio::awaitable<std::expected<void, std::string>> {
          ++db_starts;
          co_return std::expected<void, std::string>{};
        }));
    files = list_covered_files(root);
    before = manifest(root);
  }
  void lock() {
    ASSERT_TRUE(rt.run(m->lock("pw")));
    rt.run(m->wait_idle());
  }

  TempDir dir;
  fs::path root = dir.path() / "vistrel";
  Rt rt;
  std::shared_ptr<VaultManager> m;
  std::vector<fs::path> files;
  std::map<std::string, std::string> before;
  std::atomic<int> db_stops{0}, db_starts{0};
};

TEST_F(VaultLockFaults, AFailedFileUndoesTheLock) {
  const fs::path bad = files[30];
  FailTempOpen ops;
  ops.fail(bad, 1);
  {
    files::ScopedFileOps scope(ops);
    lock();
  }
  EXPECT_EQ(vault_state_name(m->status()), "unlocked");
  EXPECT_EQ(m->last_error(), fmt::format("lock failed on 1 files (first: {}: io error: {}); every file was restored",
                                         bad.string(), std::generic_category().message(EACCES)));
  EXPECT_TRUE(manifest(root) == before) << "byte-identical";
  EXPECT_FALSE(fs::exists(root / ".vault_locked"));
  EXPECT_FALSE(fs::exists(root / ".vault_journal"));
  EXPECT_EQ(db_stops, 1);
  EXPECT_EQ(db_starts, 1) << "the database was reopened";

  lock();  // the fault is gone: the next lock goes through
  EXPECT_EQ(vault_state_name(m->status()), "locked");
  EXPECT_EQ(m->last_error(), std::nullopt);
}

TEST_F(VaultLockFaults, AFailedUndoStaysLockedListsThePlainFilesAndAnUnlockRepairs) {
  const fs::path bad = files[30];
  const fs::path stuck = files[5];  // encrypted, then its undo fails
  FailTempOpen ops;
  ops.fail(bad, 1);
  ops.fail(stuck, 2);
  {
    files::ScopedFileOps scope(ops);
    lock();
  }
  EXPECT_EQ(vault_state_name(m->status()), "locked");
  const std::string err = m->last_error().value_or("");
  EXPECT_NE(err.find("could not be undone"), std::string::npos) << err;
  EXPECT_NE(err.find(bad.string()), std::string::npos) << "the plain files are listed: " << err;
  EXPECT_EQ(err.find(stuck.string() + ","), std::string::npos) << "the still encrypted one is not: " << err;
  EXPECT_TRUE(has_magic(stuck));
  EXPECT_FALSE(has_magic(bad));
  EXPECT_EQ(db_starts, 0) << "locked: the database stays closed";

  ASSERT_TRUE(rt.run(m->unlock("pw")));
  rt.run(m->wait_idle());
  EXPECT_EQ(vault_state_name(m->status()), "unlocked");
  EXPECT_EQ(m->last_error(), std::nullopt);
  EXPECT_TRUE(manifest(root) == before);
  EXPECT_EQ(db_starts, 1);
}

}  // namespace
}  // namespace vistrel::vault
