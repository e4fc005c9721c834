// The pipes folder's bookkeeping files (tombstones, local overrides, favourites), the content
// hash and the atomic pipe.md writer.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vistrel/core/atomic_file.hpp"
#include "vistrel/core/process.hpp"
#include "vistrel/files/file_ops.hpp"
#include "vistrel/pipes/bookkeeping.hpp"
#include "vistrel/pipes/favorites.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/temp_dir.hpp"

#include "test_runtime.hpp"

namespace bookkeeping_files_test {

namespace fs = std::filesystem;
using namespace vistrel;
using namespace vistrel::pipes;
using log::Level;
using vistrel::testing::ScopedLogCapture;
using vistrel::testing::TempDir;

using vistrel::pipes::test::rt;
using vistrel::pipes::test::run;

void put(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}
std::string get(const fs::path& p) { return core::read_whole_file(p).bytes; }

// Every name in `dir` that starts with `prefix`.
std::vector<std::string> names_starting(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto n = e.path().filename().string();
    if (n.starts_with(prefix)) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PipeContentHash, Fnv1a64AsSixteenHexDigits) {
  EXPECT_EQ(pipe_content_hash(""), "cbf29ce484222325");
  EXPECT_EQ(pipe_content_hash("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(pipe_content_hash("foobar"), "85944171f73967e8");
  EXPECT_NE(pipe_content_hash("pipe.md"), pipe_content_hash("pipe.me"));
  // Leading zeros are kept (a value below 2^60 still has 16 digits).
  for (std::string_view t : {"", "a", "b", "x\n", "\xff"}) EXPECT_EQ(pipe_content_hash(t).size(), 16u) << t;
}

TEST(Tombstones, StrictReader) {
  struct Case {
    const char* text;
    bool ok;
    std::size_t entries;
  };
  const Case cases[] = {
      {"{}", true, 0},
      {R"({"a":{"deleted_at":"2026-01-01T00:00:00+00:00"}})", true, 1},
      {R"({"a":{"deleted_at":"t","content_hash":"0011223344556677","x":1}})", true, 1},  // unknown member ignored
      {R"({"a":{"deleted_at":"t","content_hash":null}})", true, 1},
      {"[]", false, 0},
      {"{", false, 0},
      {R"({"a":{"content_hash":"00"}})", false, 0},                      // no deleted_at
      {R"({"a":{"deleted_at":"t","deleted_at":"u"}})", false, 0},        // a member twice
      {R"({"a":{"deleted_at":5}})", false, 0},                           // wrong type
      {R"({"a":{"deleted_at":"t"},"a":{"deleted_at":"u"}})", false, 0},  // a pipe twice
      {R"({"a":"2026"})", false, 0},
  };
  for (const auto& c : cases) {
    auto map = parse_tombstones(c.text);
    ASSERT_EQ(map.has_value(), c.ok) << c.text << (map ? "" : " -> " + map.error());
    if (map) {
      EXPECT_EQ(map->size(), c.entries) << c.text;
    }
  }
  TombstoneMap m{{"b", {"2026-03-01T10:00:00.5+00:00", "af63dc4c8601ec8c"}}, {"a", {"2026-03-01T09:00:00+00:00", {}}}};
  const std::string text = serialize_tombstones(m);
  EXPECT_EQ(text,
            "{\n  \"a\": {\n    \"deleted_at\": \"2026-03-01T09:00:00+00:00\"\n  },\n  \"b\": {\n    \"deleted_at\": "
            "\"2026-03-01T10:00:00.5+00:00\",\n    \"content_hash\": \"af63dc4c8601ec8c\"\n  }\n}");
  EXPECT_EQ(parse_tombstones(text), m);
  EXPECT_EQ(serialize_tombstones({}), "{}");
}

TEST(LocalOverrides, StrictReader) {
  EXPECT_EQ(parse_local_overrides(R"({"a":true,"b":false})"), (LocalOverrides{{"a", true}, {"b", false}}));
  for (const char* bad : {"[]", R"({"a":"true"})", R"({"a":1})", R"({"a":true,"a":false})", "{} x", ""})
    EXPECT_FALSE(parse_local_overrides(bad).has_value()) << bad;
}

TEST(Favorites, StrictReader) {
  EXPECT_EQ(parse_favorites(R"({"favorites":["a","b"],"other":{"x":1}})"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(parse_favorites(R"({"favorites":[]})"), std::vector<std::string>{});
  for (const char* bad : {"[]", "{}", R"({"favorites":"a"})", R"({"favorites":[1]})", R"({"favorites":[null]})",
                          R"({"favorites":["a"],"favorites":["b"]})", R"({"favorites":["a"]} [])"})
    EXPECT_FALSE(parse_favorites(bad).has_value()) << bad;
}

TEST(Bookkeeping, MissingIsSilentCorruptWarnsOncePerRead) {
  TempDir dir("bk");
  ScopedLogCapture logs({.min_level = Level::debug});
  EXPECT_TRUE(read_tombstones(dir.path()).empty());
  EXPECT_TRUE(read_local_overrides(dir.path()).empty());
  EXPECT_TRUE(read_favorites(dir.path()).empty());
  EXPECT_TRUE(logs->lines().empty()) << logs->dump();

  put(dir.path() / ".tombstones.json", "[1,2]");
  put(dir.path() / ".local-overrides.json", "{\"a\":");
  put(dir.path() / "favorites.json", R"({"other":[]})");
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(read_tombstones(dir.path()).empty());
    EXPECT_TRUE(read_local_overrides(dir.path()).empty());
    EXPECT_TRUE(read_favorites(dir.path()).empty());
  }
  EXPECT_EQ(logs->count(Level::warn, "tombstones file corrupt, ignoring: "), 2u) << logs->dump();
  EXPECT_EQ(logs->count(Level::warn, "local overrides file corrupt, ignoring: "), 2u);
  EXPECT_EQ(logs->count(Level::warn, "favorites.json at " + dir.file("favorites.json") +
                                         " is malformed, treating as empty: missing field `favorites`"),
            2u)
      << logs->dump();

  // Bytes that are not UTF-8 read as an empty list without a word.
  logs->clear();
  put(dir.path() / "favorites.json", "{\"favorites\":[\"\xff\"]}");
  EXPECT_TRUE(read_favorites(dir.path()).empty());
  EXPECT_TRUE(logs->lines().empty()) << logs->dump();
}

// The next write of each file moves a corrupt one aside first, then holds that write's entries only.
TEST(Bookkeeping, CorruptFileIsMovedAsideAtTheNextWrite) {
  TempDir dir("bk");
  struct Case {
    const char* file;
    const char* corrupt;
    std::function<void()> write;
    const char* expected;
  };
  const fs::path d = dir.path();
  const Case cases[] = {
      {".tombstones.json", "[\"array\"]",
       [&] {
         ASSERT_TRUE(run(write_tombstones(d, {{"x", {"2026-01-01T00:00:00+00:00", {}}}})));
       },
       "{\n  \"x\": {\n    \"deleted_at\": \"2026-01-01T00:00:00+00:00\"\n  }\n}"},
      {".local-overrides.json", "{broken", [&] { ASSERT_TRUE(run(save_local_override(d, "p", false))); },
       "{\n  \"p\": false\n}"},
      {"favorites.json", "[\"a\"]", [&] { ASSERT_TRUE(run(mark_favorite(d, "f", true))); },
       "{\n  \"favorites\": [\n    \"f\"\n  ]\n}"},
      {"favorites.json", "{\"favorites\":[\"\xfe\"]}", [&] { ASSERT_TRUE(run(mark_favorite(d, "g", true))); },
       "{\n  \"favorites\": [\n    \"g\"\n  ]\n}"},
  };
  for (const auto& c : cases) {
    for (const auto& stale : names_starting(d, std::string(c.file) + ".corrupt-")) fs::remove(d / stale);
    put(d / c.file, c.corrupt);
    ScopedLogCapture logs;
    c.write();
    EXPECT_EQ(get(d / c.file), c.expected) << c.file;
    auto aside = names_starting(d, std::string(c.file) + ".corrupt-");
    ASSERT_EQ(aside.size(), 1u) << c.file;
    EXPECT_EQ(get(d / aside[0]), c.corrupt) << c.file;
    // The stamp is UTC (the suite runs in Europe/Berlin).
    const auto utc_now = fmt::format("{:%Y%m%dT%H}", fmt::gmtime(std::time(nullptr)));
    EXPECT_EQ(aside[0].substr(std::string(c.file).size() + 9, utc_now.size()), utc_now) << aside[0];
    EXPECT_EQ(logs->count(Level::warn, "moved corrupt " + (d / c.file).string() + " aside to "), 1u) << logs->dump();
    // A sound file is not moved at the following write.
    c.write();
    EXPECT_EQ(names_starting(d, std::string(c.file) + ".corrupt-").size(), 1u) << c.file;
  }
}

TEST(LocalOverrides, SaveAddsThenReplacesAndTombstoneRemovalWritesOnlyWhenPresent) {
  TempDir dir("bk");
  const fs::path d = dir.path();
  ASSERT_TRUE(run(save_local_override(d, "a", true)));
  ASSERT_TRUE(run(save_local_override(d, "b", true)));
  ASSERT_TRUE(run(save_local_override(d, "a", false)));
  EXPECT_EQ(get(d / ".local-overrides.json"), "{\n  \"a\": false,\n  \"b\": true\n}");
  EXPECT_EQ(read_local_overrides(d), (LocalOverrides{{"a", false}, {"b", true}}));

  ASSERT_TRUE(run(remove_tombstone(d, "never")));
  EXPECT_FALSE(fs::exists(d / ".tombstones.json"));  // nothing to remove: nothing written
  ASSERT_TRUE(run(write_tombstones(d, {{"gone", {"t1", "h"}}, {"kept", {"t2", {}}}})));
  ASSERT_TRUE(run(remove_tombstone(d, "gone")));
  EXPECT_EQ(read_tombstones(d), (TombstoneMap{{"kept", {"t2", {}}}}));

  // A name that is not one folder name touches nothing.
  for (const char* bad : {"", "..", "a/b"}) {
    auto r = run(save_local_override(d, bad, true));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string(), fmt::format("invalid pipe name '{}': it must be one folder name", bad));
    EXPECT_FALSE(run(remove_tombstone(d, bad)));
    EXPECT_FALSE(run(mark_favorite(d, bad, true)));
  }
  EXPECT_EQ(read_local_overrides(d).size(), 2u);
}

// Concurrent cycles of one process all land (the scheduler's one-off override, sync and the routes
// write outside any manager lock).
TEST(LocalOverrides, ConcurrentSavesAreAllKept) {
  TempDir dir("bk");
  const fs::path d = dir.path();
  auto save_all = [](fs::path d) -> boost::asio::awaitable<int> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<runtime::JoinHandle<PipeRegistryResult<void>>> tasks;
    for (int i = 0; i < 20; ++i) {
      std::string name = "p" + std::to_string(i);
      tasks.push_back(runtime::spawn(ex, "save", save_local_override(d, std::move(name), i % 2 == 0)));
    }
    int ok = 0;
    for (auto& t : tasks) {
      auto r = co_await t.join();
      if (r && *r) ++ok;
    }
    co_return ok;
  };
  EXPECT_EQ(run(save_all(d)), 20);
  auto map = read_local_overrides(d);
  EXPECT_EQ(map.size(), 20u);
  EXPECT_EQ(map["p4"], true);
  EXPECT_EQ(map["p5"], false);
}

TEST(Favorites, MarksKeepOrderAndEveryMarkRewritesTheFile) {
  TempDir dir("fav");
  const fs::path d = dir.path();
  const fs::path file = d / "favorites.json";
  EXPECT_EQ(dedupe_names({"a", "b", "a", "c", "b"}), (std::vector<std::string>{"a", "b", "c"}));

  auto first = run(mark_favorite(d, "daily", true));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::vector<std::string>{"daily"});
  EXPECT_EQ(get(file), "{\n  \"favorites\": [\n    \"daily\"\n  ]\n}");

  // Duplicates read once and are written once.
  put(file, R"({"favorites":["a","b","a"],"extra":1})");
  EXPECT_EQ(read_favorites(d), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(run(mark_favorite(d, "a", true)));  // already marked: order unchanged, still rewritten
  EXPECT_EQ(get(file), "{\n  \"favorites\": [\n    \"a\",\n    \"b\"\n  ]\n}");

  put(file, R"({"favorites":["a","b"]})");  // compact: a rewrite shows as the pretty form
  ASSERT_TRUE(run(mark_favorite(d, "zzz", false)));
  EXPECT_EQ(get(file), "{\n  \"favorites\": [\n    \"a\",\n    \"b\"\n  ]\n}");
  ASSERT_TRUE(run(mark_favorite(d, "c", true)));
  ASSERT_TRUE(run(mark_favorite(d, "a", false)));
  EXPECT_EQ(read_favorites(d), (std::vector<std::string>{"b", "c"}));

  ASSERT_TRUE(run(write_favorites(d, {"x", "y", "x"})));
  EXPECT_EQ(read_favorites(d), (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(run(write_favorites(d, {})));
  EXPECT_EQ(get(file), "{\n  \"favorites\": []\n}");
}

// Fails the chosen calls of the atomic writer; every other call goes through.
struct FailingOps : files::ForwardingFileOps {
  bool fail_rename = false;
  bool temp_names_taken = false;
  std::string last_temp;  // the temporary file's name as created
  int rename(const char* from, const char* to) override {
    if (!fail_rename) return ForwardingFileOps::rename(from, to);
    errno = EXDEV;
    return -1;
  }
  int mkostemp(char* path_template, int flags) override {
    if (!temp_names_taken) {
      const int fd = ForwardingFileOps::mkostemp(path_template, flags);
      last_temp = fs::path(path_template).filename().string();
      return fd;
    }
    errno = EEXIST;
    return -1;
  }
};

TEST(Favorites, WriteErrorsNameTheStepAndKeepTheOldFile) {
  TempDir dir("fav");
  const fs::path d = dir.path();
  ASSERT_TRUE(run(mark_favorite(d, "kept", true)));
  const std::string before = get(d / "favorites.json");
  {
    FailingOps ops;
    ops.fail_rename = true;
    files::ScopedFileOps scoped(ops);
    auto r = run(mark_favorite(d, "lost", true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), fmt::format("renaming {} \u2192 {}", (d / ".favorites.json.tmp").string(),
                                                 (d / "favorites.json").string()));
    EXPECT_EQ(r.error().cause, std::errc::cross_device_link);
  }
  EXPECT_EQ(get(d / "favorites.json"), before);
  EXPECT_TRUE(names_starting(d, ".favorites.json.tmp").empty());

  put(d / "not-a-folder", "x");
  auto r = run(write_favorites(d / "not-a-folder", {"a"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "creating parent dir for " + (d / "not-a-folder" / "favorites.json").string());
  EXPECT_TRUE(r.error().cause);
}

TEST(AtomicPipeFile, ErrorsLeaveTheTargetAndNoTemporaryFile) {
  TempDir dir("atomic");
  const fs::path target = dir.path() / "pipe.md";
  ASSERT_TRUE(write_pipe_file_atomic(target, "old"));
  {
    FailingOps ops;
    ops.fail_rename = true;
    files::ScopedFileOps scoped(ops);
    auto r = write_pipe_file_atomic(target, "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "failed to persist temporary file: " + std::make_error_code(std::errc::cross_device_link).message());
    // The temporary file sits beside the target: its name, ".tmp-" and six letters or digits.
    ASSERT_EQ(ops.last_temp.size(), std::string(".pipe.md.tmp-").size() + 6) << ops.last_temp;
    EXPECT_TRUE(ops.last_temp.starts_with(".pipe.md.tmp-")) << ops.last_temp;
    EXPECT_TRUE(std::all_of(ops.last_temp.end() - 6, ops.last_temp.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c));
    })) << ops.last_temp;
  }
  {
    FailingOps ops;
    ops.temp_names_taken = true;
    files::ScopedFileOps scoped(ops);
    auto r = write_pipe_file_atomic(target, "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "too many temporary files exist");
  }
  EXPECT_EQ(get(target), "old");
  EXPECT_EQ(names_starting(dir.path(), ".").size(), 0u);  // no temporary file left
  for (const char* no_parent : {"", "/"}) {
    auto r = write_pipe_file_atomic(no_parent, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), fmt::format("cannot determine parent dir of {}", no_parent));
  }
}

// Two writers race on one target while a reader watches: every read and the end state is one
// whole content, never a mixture, and no temporary file stays behind.
TEST(AtomicPipeFile, ConcurrentWritersLeaveOneWholeContent) {
  TempDir dir("atomic");
  const fs::path target = dir.path() / "pipe.md";
  const std::string a(256 * 1024, 'a');
  const std::string b(128 * 1024, 'b');
  ASSERT_TRUE(write_pipe_file_atomic(target, a));
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  auto writer = [&](const std::string& content) {
    for (int i = 0; i < 40; ++i)
      if (!write_pipe_file_atomic(target, content)) ++failures;
  };
  std::thread reader([&] {
    while (!done) {
      auto text = get(target);
      if (text != a && text != b) ++failures;
    }
  });
  std::thread wa(writer, std::cref(a));
  std::thread wb(writer, std::cref(b));
  wa.join();
  wb.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string end = get(target);
  EXPECT_TRUE(end == a || end == b);
  EXPECT_EQ(names_starting(dir.path(), ".").size(), 0u);
}

constexpr const char* kMarksDirEnv = "VISTREL_FAVORITE_MARKS_DIR";

boost::asio::awaitable<int> mark_all(fs::path dir, std::string prefix, int n) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<runtime::JoinHandle<PipeRegistryResult<std::vector<std::string>>>> tasks;
  for (int i = 0; i < n; ++i) {
    std::string name = prefix + std::to_string(i);
    tasks.push_back(runtime::spawn(ex, "mark", mark_favorite(dir, std::move(name), true)));
  }
  int ok = 0;
  for (auto& t : tasks) {
    auto r = co_await t.join();
    if (r && *r) ++ok;
  }
  co_return ok;
}

bool wait_for_file(const fs::path& p) {
  for (int i = 0; i < 2000 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return fs::exists(p);
}

// The other process of TwentyMarksFromTwoProcessesAllArrive (started by it, never by CTest).
TEST(FavoriteMarks, DISABLED_OtherProcess) {
  const char* dir = std::getenv(kMarksDirEnv);
  ASSERT_NE(dir, nullptr);
  put(fs::path(dir) / "ready", "");
  ASSERT_TRUE(wait_for_file(fs::path(dir) / "go"));
  EXPECT_EQ(run(mark_all(fs::path(dir) / "pipes", "child-", 10)), 10);
}

TEST(FavoriteMarks, TwentyMarksFromTwoProcessesAllArrive) {
  TempDir dir("marks");
  const fs::path pipes = dir.path() / "pipes";
  fs::create_directories(pipes);
  auto child = core::spawn(core::Command("/proc/self/exe")
                               .arg("--gtest_also_run_disabled_tests")
                               .arg("--gtest_filter=FavoriteMarks.DISABLED_OtherProcess")
                               .env_set(kMarksDirEnv, dir.path().string())
                               .stdout_to(core::Stdio::null()));
  ASSERT_TRUE(child) << child.error().to_string();
  ASSERT_TRUE(wait_for_file(dir.path() / "ready"));
  put(dir.path() / "go", "");
  EXPECT_EQ(run(mark_all(pipes, "parent-", 10)), 10);
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->to_string();

  auto names = read_favorites(pipes);
  std::set<std::string> got(names.begin(), names.end());
  EXPECT_EQ(names.size(), 20u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(got.contains("parent-" + std::to_string(i))) << i;
    EXPECT_TRUE(got.contains("child-" + std::to_string(i))) << i;
  }
}

}  // namespace bookkeeping_files_test
