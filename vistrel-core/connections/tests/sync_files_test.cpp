#include "vistrel/connections/sync_files.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "vistrel/core/atomic_file.hpp"
#include "vistrel/core/process.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/temp_dir.hpp"

using namespace vistrel;
using namespace vistrel::connections;
namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& p) { return core::read_whole_file(p).bytes; }
void write_text(const fs::path& p, std::string_view text) { ASSERT_FALSE(core::write_file_atomic(p, text)); }

class SyncFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    rt_ = std::move(*runtime::Runtime::create());
  }
  void TearDown() override {
    rt_.reset();
    ::umask(old_umask_);
  }
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    if constexpr (std::is_void_v<T>) {
      ASSERT_TRUE(rt_->block_on(std::move(a)));
    } else {
      return *rt_->block_on(std::move(a));
    }
  }
  fs::path tombstones() const { return dir_.path() / ".connection_sync_tombstones.json"; }
  fs::path highwater() const { return dir_.path() / ".oauth_gen_highwater.json"; }

  vistrel::testing::TempDir dir_{"sync-files"};
  std::unique_ptr<runtime::Runtime> rt_;
  mode_t old_umask_ = 0;
};

TEST_F(SyncFilesTest, DeleteRecordsTimeAndSaveAgainClearsIt) {
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
  run(connection_tombstone_add(dir_.path(), "gmail:work"));
  run(connection_tombstone_add(dir_.path(), "notion"));
  auto map = load_connection_tombstones(dir_.path());
  ASSERT_EQ(map.size(), 2u);
  auto when = db::parse_rfc3339(map.at("gmail:work"));
  ASSERT_TRUE(when) << map.at("gmail:work");
  EXPECT_TRUE(map.at("gmail:work").ends_with("+00:00"));
  EXPECT_GE(when->instant, before);
  EXPECT_LE(when->instant, std::chrono::system_clock::now());

  struct stat st {};
  ASSERT_EQ(::stat(tombstones().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Two-space indented object.
  EXPECT_TRUE(read_text(tombstones()).starts_with("{\n  \"gmail:work\": \"")) << read_text(tombstones());

  // A second delete replaces the time.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  run(connection_tombstone_add(dir_.path(), "notion"));
  EXPECT_NE(load_connection_tombstones(dir_.path()).at("notion"), map.at("notion"));

  run(connection_tombstone_clear(dir_.path(), "gmail:work"));
  map = load_connection_tombstones(dir_.path());
  EXPECT_EQ(map.size(), 1u);
  EXPECT_TRUE(map.contains("notion"));
}

TEST_F(SyncFilesTest, ClearingAnAbsentKeyWritesNothing) {
  // No file: none is made.
  run(connection_tombstone_clear(dir_.path(), "slack"));
  run(clear_applied_tombstones(dir_.path(), {"slack", "gmail"}));
  EXPECT_FALSE(fs::exists(tombstones()));

  run(connection_tombstone_add(dir_.path(), "gmail"));
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat(tombstones().c_str(), &a), 0);
  run(connection_tombstone_clear(dir_.path(), "slack"));
  run(clear_applied_tombstones(dir_.path(), {"slack", "jira"}));
  ASSERT_EQ(::stat(tombstones().c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);  // not even replaced
  EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec);

  // An applied pull removes every present key of its list in one write.
  run(connection_tombstone_add(dir_.path(), "jira"));
  run(clear_applied_tombstones(dir_.path(), {"slack", "jira", "gmail"}));
  EXPECT_TRUE(load_connection_tombstones(dir_.path()).empty());
}

TEST_F(SyncFilesTest, HighwaterOnlyRises) {
  run(oauth_gen_highwater_update(dir_.path(), "gmail", 0));
  EXPECT_FALSE(fs::exists(highwater()));
  EXPECT_EQ(oauth_gen_highwater_get(dir_.path(), "gmail"), 0u);

  run(oauth_gen_highwater_update(dir_.path(), "gmail", 3));
  run(oauth_gen_highwater_update(dir_.path(), "gmail", 2));
  run(oauth_gen_highwater_update(dir_.path(), "gmail:work", UINT64_MAX));
  EXPECT_EQ(oauth_gen_highwater_get(dir_.path(), "gmail"), 3u);
  EXPECT_EQ(oauth_gen_highwater_get(dir_.path(), "gmail:work"), UINT64_MAX);
  EXPECT_EQ(oauth_gen_highwater_get(dir_.path(), "slack"), 0u);
  EXPECT_EQ(read_text(highwater()), "{\n  \"gmail\": 3,\n  \"gmail:work\": 18446744073709551615\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(highwater().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An equal value is no change: the file is not replaced.
  struct stat after {};
  run(oauth_gen_highwater_update(dir_.path(), "gmail", 3));
  ASSERT_EQ(::stat(highwater().c_str(), &after), 0);
  EXPECT_EQ(st.st_ino, after.st_ino);
}

TEST_F(SyncFilesTest, DamagedFilesReadEmpty) {
  struct Case {
    std::string_view text;
    bool tombstones_ok;  // reads as a tombstone map
    bool highwater_ok;   // reads as a high-water map
  };
  const Case cases[] = {
      {"[]", false, false},
      {"[\"gmail\"]", false, false},
      {"not json", false, false},
      {"", false, false},
      {"{\"a\": \"t\", \"a\": \"u\"}", false, false},  // a repeated key
      {"{\"a\": 1}", false, true},
      {"{\"a\": -1}", false, false},
      {"{\"a\": \"3\"}", true, false},
      {"{\"a\": 1.5}", false, false},
      {"{}", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    vistrel::testing::ScopedLogCapture logs;
    write_text(tombstones(), c.text);
    write_text(highwater(), c.text);
    const auto t = load_connection_tombstones(dir_.path());
    const auto h = load_oauth_gen_highwater(dir_.path());
    EXPECT_EQ(t.size(), c.tombstones_ok && c.text != "{}" ? 1u : 0u);
    EXPECT_EQ(h.size(), c.highwater_ok && c.text != "{}" ? 1u : 0u);
    const auto corrupt =
        logs->find(log::Level::error, "connection sync: tombstones file corrupt " + tombstones().string() + ": ");
    EXPECT_EQ(corrupt.size(), c.tombstones_ok ? 0u : 1u) << logs->dump();
    EXPECT_EQ(logs->lines().size(), corrupt.size()) << logs->dump();  // the high-water file logs nothing
  }
}

TEST_F(SyncFilesTest, CorruptTombstoneFileIsRewrittenWholeByTheNextChange) {
  write_text(tombstones(), "[\"gmail\"]");
  vistrel::testing::ScopedLogCapture logs;
  run(connection_tombstone_clear(dir_.path(), "gmail"));  // absent: nothing written
  EXPECT_EQ(read_text(tombstones()), "[\"gmail\"]");
  run(connection_tombstone_add(dir_.path(), "slack"));
  const auto map = load_connection_tombstones(dir_.path());
  ASSERT_EQ(map.size(), 1u);
  EXPECT_TRUE(map.contains("slack"));
  EXPECT_EQ(logs->count("tombstones file corrupt"), 2u) << logs->dump();
}

TEST_F(SyncFilesTest, FailuresAreLoggedOrReturned) {
  const fs::path gone = dir_.path() / "missing";
  vistrel::testing::ScopedLogCapture logs;
  auto saved = run(save_connection_tombstones(gone, {{"a", "2024-01-01T00:00:00+00:00"}}));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(),
            "lock " + (gone / ".connection_sync_tombstones.json").string() + ": No such file or directory");
  run(connection_tombstone_add(gone, "gmail"));
  run(oauth_gen_highwater_update(gone, "gmail", 4));
  EXPECT_EQ(logs->count(log::Level::warn, "connection sync: failed to record tombstone for gmail: lock "), 1u);
  EXPECT_EQ(logs->count(log::Level::warn, "connection sync: failed to persist oauth gen high-water for gmail: lock "),
            1u)
      << logs->dump();

  // save replaces the map whole, a corrupt file included.
  write_text(tombstones(), "[1]");
  ASSERT_TRUE(run(save_connection_tombstones(dir_.path(), {{"a", "2024-01-01T00:00:00+00:00"}})));
  EXPECT_EQ(read_text(tombstones()), "{\n  \"a\": \"2024-01-01T00:00:00+00:00\"\n}\n");
}

boost::asio::awaitable<void> churn(fs::path dir, std::string prefix, int n) {
  for (int i = 0; i < n; ++i) {
    const std::string key = prefix + "-" + std::to_string(i);
    co_await connection_tombstone_add(dir, key);
    if (i % 2 == 0) co_await connection_tombstone_clear(dir, key);
    co_await oauth_gen_highwater_update(dir, "gen", static_cast<std::uint64_t>(i + 1));
  }
}

TEST_F(SyncFilesTest, ConcurrentTasksAndASecondProcessLoseNoChange) {
  constexpr int kPerWriter = 100;
  auto child = core::spawn(core::Command(SYNC_WRITER_PATH)
                               .args({dir_.path().string(), "churn", "proc", std::to_string(kPerWriter)})
                               .stderr_to(core::Stdio::inherit()));
  ASSERT_TRUE(child) << child.error().to_string();
  std::vector<runtime::JoinHandle<void>> tasks;
  for (int t = 0; t < 8; ++t)
    tasks.push_back(rt_->spawn("churn", churn(dir_.path(), "task" + std::to_string(t), kPerWriter)));
  for (auto& task : tasks) ASSERT_TRUE(run(task.join()));
  auto status = child->wait();
  ASSERT_TRUE(status);
  ASSERT_EQ(status->code, 0);

  TombstoneMap expected;
  const auto map = load_connection_tombstones(dir_.path());
  std::vector<std::string> prefixes{"proc"};
  for (int t = 0; t < 8; ++t) prefixes.push_back("task" + std::to_string(t));
  for (const auto& p : prefixes)
    for (int i = 1; i < kPerWriter; i += 2) EXPECT_TRUE(map.contains(p + "-" + std::to_string(i))) << p << i;
  EXPECT_EQ(map.size(), prefixes.size() * kPerWriter / 2);
  EXPECT_EQ(oauth_gen_highwater_get(dir_.path(), "gen"), static_cast<std::uint64_t>(kPerWriter));
}

TEST_F(SyncFilesTest, WriterKilledMidWayLeavesAReadableFile) {
  auto child = core::spawn(core::Command(SYNC_WRITER_PATH).args({dir_.path().string(), "forever", "k"}));
  ASSERT_TRUE(child) << child.error().to_string();
  // Let it write a while, then kill it wherever it is.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (load_connection_tombstones(dir_.path()).size() < 40 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(child->kill());
  ASSERT_TRUE(child->wait());

  vistrel::testing::ScopedLogCapture logs;
  const auto map = load_connection_tombstones(dir_.path());
  EXPECT_GE(map.size(), 40u);
  EXPECT_EQ(logs->count("corrupt"), 0u) << logs->dump();
  // The keys form an unbroken run: no change was half applied.
  for (std::size_t i = 0; i < map.size(); ++i) EXPECT_TRUE(map.contains("k-" + std::to_string(i))) << i;
  // The next change goes through (the killed writer's lock is gone with it).
  run(connection_tombstone_add(dir_.path(), "after"));
  EXPECT_EQ(load_connection_tombstones(dir_.path()).size(), map.size() + 1);
}

}  // namespace
