#pragma once
// The fixture of the MCP suites: a runtime, a real sealed secret store over a SQLite file, a data
// folder and a registry over both.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "vistrel/connect/mcp/client.hpp"
#include "vistrel/connect/mcp/registry.hpp"
#include "vistrel/core/atomic_file.hpp"
#include "vistrel/db/pool.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/secrets/secret_store.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/temp_dir.hpp"
#include "vistrel/vault/aead.hpp"

namespace vistrel::connect::testing {

namespace fs = std::filesystem;

inline std::string fake_server() {
  const char* p = std::getenv("VISTREL_MCP_FAKE_SERVER");
  return p ? p : "fake_stdio_mcp.py";
}

inline mode_t file_mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

class McpFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);  // as the engine does
    runtime::RuntimeOptions ro;
    ro.worker_threads = 4;
    if (virtual_clock_) ro.clock = virtual_clock_;
    rt_ = std::move(*runtime::Runtime::create(ro));
    db::PoolOptions o;
    o.path = (dir_.path() / "db.sqlite").string();
    o.open.create = true;
    o.max_connections = 4;
    pool_ = **rt_->block_on(db::ConnectionPool::create(o));
    store_ = **rt_->block_on(secrets::SecretStore::open(pool_, vault::Key32::random()));
    registry_ = make_registry(store_);
  }
  void TearDown() override {
    registry_.reset();
    store_.reset();
    pool_->close();
    pool_.reset();
    rt_.reset();
  }

  McpRegistryPtr make_registry(std::shared_ptr<secrets::SecretStore> store,
                               std::shared_ptr<core::HttpClient> http = nullptr) {
    McpRegistry::Options o;
    o.data_dir = data_;
    o.http = std::move(http);
    if (store) o.secrets = [store] { return store; };
    return std::make_shared<McpRegistry>(std::move(o));
  }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return *rt_->block_on(std::move(a));
  }

  // Seconds since the epoch on the runtime's clock.
  std::int64_t now() {
    auto read = []() -> boost::asio::awaitable<std::int64_t> { co_return mcp_unix_now(); };
    return run(read());
  }
  std::optional<std::string> secret(const std::string& key) {
    auto r = run(store_->get(key));
    if (!r || !*r) return std::nullopt;
    return std::string(vault::as_text(**r));
  }
  void put_secret(const std::string& key, std::string_view value) {
    ASSERT_TRUE(run(store_->set(key, vault::Bytes(value.begin(), value.end()))));
  }
  std::string file_text() const { return core::read_whole_file(data_ / "mcp_servers.json").bytes; }
  void write_file(std::string_view text) {
    fs::create_directories(data_);
    ASSERT_FALSE(core::write_file_atomic(data_ / "mcp_servers.json", text));
  }

  static McpServerConfig http_server(std::string id, std::string url = "https://mcp.example.com/mcp") {
    McpServerConfig c;
    c.id = id;
    c.name = "Server " + id;
    c.url = std::move(url);
    c.created_at = 1700000000;
    return c;
  }
  static McpServerConfig stdio_server(std::string id, std::vector<std::string> args) {
    McpServerConfig c;
    c.id = id;
    c.name = "Stdio " + id;
    c.transport = McpTransport::stdio;
    c.command = "python3";
    std::vector<std::string> all{fake_server()};
    all.insert(all.end(), args.begin(), args.end());
    c.args = all;
    c.created_at = 1700000000;
    return c;
  }

  std::shared_ptr<runtime::VirtualClock> virtual_clock_;
  vistrel::testing::TempDir dir_{"mcp", vistrel::testing::TempDir::Env::untouched};
  fs::path data_ = dir_.path() / "data";
  vistrel::testing::ScopedLogCapture logs_;
  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<db::ConnectionPool> pool_;
  std::shared_ptr<secrets::SecretStore> store_;
  McpRegistryPtr registry_;
};

}  // namespace vistrel::connect::testing
