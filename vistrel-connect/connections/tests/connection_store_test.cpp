// connections.json: its byte layout and mode, the reader's never-fail rule, and the writers: no lost
// update between tasks and processes, no torn file after a killed writer, a broken file moved aside
// rather than silently replaced by the next save.
#include "vistrel/connect/connection_store.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vistrel/core/atomic_file.hpp"
#include "vistrel/db/pool.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/secrets/secret_store.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/temp_dir.hpp"

extern char** environ;

namespace vistrel::connect {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

std::string read_file(const fs::path& path) { return core::read_whole_file(path).bytes; }

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

std::vector<fs::path> broken_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("connections.json.broken-")) out.push_back(e.path());
  }
  return out;
}

SavedConnection connection(json credentials, bool enabled = true) {
  return SavedConnection{.enabled = enabled, .credentials = std::move(credentials)};
}

class ConnectionStore : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  fs::path file() const { return connections_file_path(dir_.path()); }

  // One upsert through the locked writer.
  std::expected<void, ConnectionStoreError> upsert(runtime::Runtime& rt, std::string key, SavedConnection value) {
    ConnectionChange change = [&key, &value](ConnectionMap& map) {
      map[key] = value;
      return true;
    };
    auto r = rt.block_on(update_connections(dir_.path(), change));
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : std::unexpected(ConnectionStoreError{});
  }

  testing::TempDir dir_;
  mode_t old_umask_ = 0;
};

TEST_F(ConnectionStore, ByteLayout) {
  ASSERT_TRUE(save_connections(dir_.path(), {}).has_value());
  EXPECT_EQ(read_file(file()), "{}");
  ConnectionMap one{{"telegram", connection({{"bot_token", "1:AB"}, {"chat_id", "42"}})}};
  ASSERT_TRUE(save_connections(dir_.path(), one).has_value());
  EXPECT_EQ(read_file(file()),
            "{\n"
            "  \"telegram\": {\n"
            "    \"enabled\": true,\n"
            "    \"credentials\": {\n"
            "      \"bot_token\": \"1:AB\",\n"
            "      \"chat_id\": \"42\"\n"
            "    }\n"
            "  }\n"
            "}");
  // The secret store's form: compact, "enabled" first.
  EXPECT_EQ(saved_connection_to_json(connection({{"k", "v"}}, false)), R"({"enabled":false,"credentials":{"k":"v"}})");
  EXPECT_EQ(connection_key("gmail", std::nullopt), "gmail");
  EXPECT_EQ(connection_key("gmail", "work"), "gmail:work");
  EXPECT_EQ(connection_secret_key(connection_key("gmail", "work")), "cred:gmail:work");
}

TEST_F(ConnectionStore, OwnerOnlyOnCreateAndReplace) {
  runtime::Runtime* rt_ptr = nullptr;
  auto rt = runtime::Runtime::create();
  ASSERT_TRUE(rt.has_value());
  rt_ptr = rt->get();
  ASSERT_TRUE(upsert(*rt_ptr, "discord", connection({{"webhook_url", "https://x.test/h"}})).has_value());
  EXPECT_EQ(mode_of(file()), 0600u);
  ::chmod(file().c_str(), 0644);
  ASSERT_TRUE(upsert(*rt_ptr, "slack", connection(json::object())).has_value());
  EXPECT_EQ(mode_of(file()), 0600u);
  ::chmod(file().c_str(), 0666);
  ASSERT_TRUE(save_connections(dir_.path(), {}).has_value());
  EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(ConnectionStore, BadFilesReadAsNoConnections) {
  EXPECT_TRUE(load_connections(dir_.path()).empty());  // no file at all
  const std::string good_entry = R"({"enabled": true, "credentials": {"k": "v"}})";
  const std::string cases[] = {
      "[]",
      "null",
      "",
      R"({"a": )" + good_entry.substr(0, 20),
      R"({"a": {"enabled": true}})",
      R"({"a": {"credentials": {}}})",
      R"({"a": {"enabled": "yes", "credentials": {}}})",
      R"({"a": {"enabled": true, "credentials": []}})",
      R"({"a": {"enabled": true, "enabled": false, "credentials": {}}})",
      R"({"a": )" + good_entry + R"(, "b": 5})",
      R"({"a": )" + good_entry + "} x",
      R"({"a": )" + good_entry + "}{}",
      "{\"a\": {\"enabled\": true, \"credentials\": {\"k\": \"\xff\"}}}",
  };
  for (const auto& text : cases) {
    write_file(file(), text);
    EXPECT_TRUE(load_connections(dir_.path()).empty()) << text;
  }
  // White space around the object is fine; extra members are dropped at the next save; other JSON
  // kinds in the credentials survive.
  write_file(file(),
             "\n\t {\"a\": {\"note\": \"x\", \"credentials\": {\"n\": 5, \"o\": {\"p\": [1, null]}}, "
             "\"enabled\": false}}  \r\n");
  auto map = load_connections(dir_.path());
  ASSERT_EQ(map.size(), 1u);
  EXPECT_FALSE(map["a"].enabled);
  EXPECT_EQ(map["a"].credentials, json::parse(R"({"n": 5, "o": {"p": [1, null]}})"));
  ASSERT_TRUE(save_connections(dir_.path(), map).has_value());
  EXPECT_THAT(read_file(file()), Not(HasSubstr("note")));
  EXPECT_EQ(load_connections(dir_.path()), map);

  auto entry = saved_connection_from_json(R"({"enabled": true})");
  ASSERT_FALSE(entry.has_value());
  EXPECT_THAT(entry.error().message, HasSubstr("missing field `credentials`"));
  EXPECT_FALSE(saved_connection_from_json(R"({"enabled": true, "credentials": {}, "enabled": true})").has_value());
}

// The old writer erased every other connection after a hand-broken or torn file; now the file is
// kept aside, named in the log, and only then replaced.
TEST_F(ConnectionStore, BrokenFileIsMovedAsideBeforeTheWrite) {
  auto rt = runtime::Runtime::create();
  ASSERT_TRUE(rt.has_value());
  const std::string broken = R"({"telegram": {"enabled": true, "credentials": {"bot_token": "1:A"}}, "gmail": {)";
  write_file(file(), broken);
  testing::ScopedLogCapture logs;
  ASSERT_TRUE(upsert(**rt, "slack", connection(json::object())).has_value());
  auto aside = broken_files(dir_.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), broken);
  EXPECT_EQ(logs->count(log::Level::error, aside[0].filename().string()), 1u) << logs->dump();
  auto now = load_connections(dir_.path());
  ASSERT_EQ(now.size(), 1u);
  EXPECT_TRUE(now.contains("slack"));

  // A good file is never moved: the next writer adds to it.
  ASSERT_TRUE(upsert(**rt, "discord", connection(json::object())).has_value());
  EXPECT_EQ(broken_files(dir_.path()).size(), 1u);
  EXPECT_EQ(load_connections(dir_.path()).size(), 2u);

  // Something that cannot be read at all (a folder in its place) is moved aside too.
  fs::remove(file());
  fs::create_directory(file());
  ASSERT_TRUE(upsert(**rt, "zapier", connection(json::object())).has_value());
  EXPECT_EQ(load_connections(dir_.path()).size(), 1u);
  EXPECT_EQ(broken_files(dir_.path()).size(), 2u);
}

TEST_F(ConnectionStore, NoChangeLeavesTheFileAlone) {
  auto rt = runtime::Runtime::create();
  ASSERT_TRUE(rt.has_value());
  ConnectionChange none = [](ConnectionMap&) { return false; };
  ASSERT_TRUE((*rt)->block_on(update_connections(dir_.path(), none)).value().has_value());
  EXPECT_FALSE(fs::exists(file()));
  auto missing = (*rt)->block_on(update_connections(dir_.path() / "no" / "folder", [](ConnectionMap& m) {
    m["a"] = SavedConnection{};
    return true;
  }));
  ASSERT_TRUE(missing.has_value());
  ASSERT_FALSE(missing->has_value());
  EXPECT_EQ(missing->error().kind, ConnectionStoreErrorKind::io);
}

// With a sealed secret store the secret is the home of a connection; the file is the fallback
// reading and is cleaned on removal. Without one, the file alone.
TEST_F(ConnectionStore, WhereAConnectionLives) {
  auto rt = runtime::Runtime::create();
  ASSERT_TRUE(rt.has_value());
  db::PoolOptions o;
  o.path = (dir_.path() / "db.sqlite").string();
  o.open.create = true;
  o.max_connections = 2;
  auto pool = **(*rt)->block_on(db::ConnectionPool::create(o));
  auto store = **(*rt)->block_on(secrets::SecretStore::open(pool, std::optional(vault::Key32::random())));

  // The file holds an old entry the migration has not reached yet.
  ASSERT_TRUE(save_connections(dir_.path(), {{"telegram", connection({{"bot_token", "file"}})},
                                             {"gmail:work", connection({{"x", "file"}})}})
                  .has_value());
  {
    ConnectionManager manager(dir_.path(), store);
    auto from_file = (*rt)->block_on(manager.read_connection("telegram"));
    ASSERT_TRUE(from_file.has_value() && from_file->has_value());
    EXPECT_EQ((*from_file)->credentials["bot_token"], "file");

    auto saved = (*rt)->block_on(manager.save_connection("telegram", connection({{"bot_token", "store"}}, false)));
    ASSERT_TRUE(saved.has_value() && saved->has_value());
    auto raw = **(*rt)->block_on(store->get("cred:telegram"));
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(vault::as_text(*raw), R"({"enabled":false,"credentials":{"bot_token":"store"}})");
    // Saving wrote only the store.
    EXPECT_EQ(load_connections(dir_.path()).at("telegram").credentials["bot_token"], "file");
    auto now = (*rt)->block_on(manager.read_connection("telegram"));
    EXPECT_EQ((*now)->credentials["bot_token"], "store");

    // An unreadable secret falls back to the file.
    std::string junk = "not json";
    ASSERT_TRUE((*rt)->block_on(store->set("cred:gmail:work", vault::Bytes(junk.begin(), junk.end())))->has_value());
    auto fallback = (*rt)->block_on(manager.read_connection("gmail:work"));
    EXPECT_EQ((*fallback)->credentials["x"], "file");

    auto removed = (*rt)->block_on(manager.remove_connection("telegram"));
    ASSERT_TRUE(removed.has_value() && removed->has_value());
    EXPECT_FALSE((**(*rt)->block_on(store->get("cred:telegram"))).has_value());
    EXPECT_FALSE(load_connections(dir_.path()).contains("telegram"));
    EXPECT_TRUE(load_connections(dir_.path()).contains("gmail:work"));
    EXPECT_FALSE((*rt)->block_on(manager.read_connection("telegram"))->has_value());
  }
  {
    ConnectionManager manager(dir_.path(), nullptr);
    auto saved = (*rt)->block_on(manager.save_connection("discord", connection({{"webhook_url", "https://d.test/x"}})));
    ASSERT_TRUE(saved.has_value() && saved->has_value());
    EXPECT_EQ(load_connections(dir_.path()).size(), 2u);
    auto removed = (*rt)->block_on(manager.remove_connection("discord"));
    ASSERT_TRUE(removed.has_value() && removed->has_value());
    EXPECT_EQ(load_connections(dir_.path()).size(), 1u);
  }
  store.reset();
  pool->close();
}

// ---- writers in two processes ----

// The child side: not a test of its own, run by the tests below through the same binary.
TEST(DISABLED_ConnectionStoreChild, Writer) {
  const char* dir = std::getenv("VISTREL_STORE_CHILD_DIR");
  const char* count_text = std::getenv("VISTREL_STORE_CHILD_COUNT");
  ASSERT_NE(dir, nullptr);
  ASSERT_NE(count_text, nullptr);
  const long count = std::atol(count_text);  // < 0: until killed
  auto rt = runtime::Runtime::create();
  ASSERT_TRUE(rt.has_value());
  const std::string padding(2000, 'p');
  for (long i = 0; count < 0 || i < count; ++i) {
    const std::string key = "child-" + std::to_string(count < 0 ? i % 50 : i);
    ConnectionChange change = [&](ConnectionMap& map) {
      map[key] = SavedConnection{.enabled = true, .credentials = {{"i", std::to_string(i)}, {"pad", padding}}};
      return true;
    };
    auto r = (*rt)->block_on(update_connections(dir, change));
    ASSERT_TRUE(r.has_value() && r->has_value());
  }
}

pid_t spawn_child_writer(const fs::path& dir, long count) {
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=DISABLED_ConnectionStoreChild.Writer";
  std::string also = "--gtest_also_run_disabled_tests";
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back("VISTREL_STORE_CHILD_DIR=" + dir.string());
  env_text.push_back("VISTREL_STORE_CHILD_COUNT=" + std::to_string(count));
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  char* argv[] = {exe.data(), filter.data(), also.data(), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  return pid;
}

int wait_child(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

TEST_F(ConnectionStore, TasksAndAnotherProcessLoseNoUpdate) {
  auto rt = runtime::Runtime::create(runtime::RuntimeOptions{.worker_threads = 4});
  ASSERT_TRUE(rt.has_value());
  pid_t child = spawn_child_writer(dir_.path(), 60);
  // 8 tasks of 5 upserts each, beside the child's 60.
  auto writers = [](fs::path dir) -> boost::asio::awaitable<bool> {
    std::vector<runtime::JoinHandle<bool>> handles;
    for (int t = 0; t < 8; ++t) {
      auto task = [](fs::path d, int t) -> boost::asio::awaitable<bool> {
        for (int i = 0; i < 5; ++i) {
          std::string key = "task-" + std::to_string(t) + "-" + std::to_string(i);
          ConnectionChange change = [&key](ConnectionMap& map) {
            map[key] = SavedConnection{.enabled = true, .credentials = json::object()};
            return true;
          };
          auto r = co_await update_connections(d, change);
          if (!r) co_return false;
        }
        co_return true;
      };
      handles.push_back(runtime::spawn("writer", task(dir, t)));
    }
    bool ok = true;
    for (auto& h : handles) {
      auto r = co_await h.join();
      ok = ok && r.has_value() && *r;
    }
    co_return ok;
  };
  auto ok = (*rt)->block_on(writers(dir_.path()));
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(*ok);
  int status = wait_child(child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto map = parse_connections(read_file(file()));
  ASSERT_TRUE(map.has_value()) << map.error().to_string();
  EXPECT_EQ(map->size(), 100u);
  EXPECT_TRUE(broken_files(dir_.path()).empty());
}

TEST_F(ConnectionStore, KilledWriterLeavesNoTornFile) {
  for (int round = 0; round < 3; ++round) {
    pid_t child = spawn_child_writer(dir_.path(), -1);
    // Let it write a while, then kill it in the middle of whatever it is doing.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(file()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + 37 * round));
    ::kill(child, SIGKILL);
    int status = wait_child(child);
    EXPECT_TRUE(WIFSIGNALED(status));
    auto map = parse_connections(read_file(file()));
    ASSERT_TRUE(map.has_value()) << "round " << round << ": " << map.error().to_string();
    EXPECT_FALSE(map->empty());
  }
  EXPECT_TRUE(broken_files(dir_.path()).empty());
}

}  // namespace
}  // namespace vistrel::connect
