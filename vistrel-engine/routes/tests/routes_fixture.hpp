#pragma once
// A runtime (optionally on a virtual clock) and a migrated database for the route suites that need no server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/sqlite.hpp"
#include "vistrel/db/queries.hpp"
#include "vistrel/db/transcription.hpp"
#include "vistrel/db/write_queue.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/virtual_clock.hpp"

namespace vistrel::engine::routes::test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vistrel-route-tail-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

class TestRuntime {
 public:
  explicit TestRuntime(std::shared_ptr<runtime::Clock> clock = nullptr) {
    runtime::RuntimeOptions o;
    o.worker_threads = 2;
    o.blocking_threads = 8;
    o.clock = std::move(clock);
    auto rt = runtime::Runtime::create(std::move(o));
    if (!rt) throw std::runtime_error(rt.error().to_string());
    rt_ = std::move(*rt);
  }
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    auto r = rt_->block_on(std::move(aw));
    if (!r) throw std::runtime_error(r.error().to_string());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }
  runtime::Runtime& rt() { return *rt_; }

 private:
  std::unique_ptr<runtime::Runtime> rt_;
};

// A migrated database opened through DatabaseManager, plus a raw connection for seeding.
class DbFixture {
 public:
  explicit DbFixture(std::shared_ptr<runtime::Clock> clock = nullptr, std::uint32_t read_pool = 0) : rt_(std::move(clock)) {
    db::DbConfig c = db::db_config_for_tier("low");
    c.integrity_check_delay = std::chrono::hours(24);
    if (read_pool) {
      c.read_pool_max = read_pool;
      c.read_pool_min = 1;
    }
    auto d = rt_.run(db::DatabaseManager::open(dir_.file("db.sqlite"), std::move(c)));
    if (!d) throw std::runtime_error(d.error().to_string());
    db_ = *d;
    db::OpenOptions o;
    auto raw = db::Connection::open(dir_.file("db.sqlite"), o);
    if (!raw) throw std::runtime_error(raw.error().to_string());
    raw_ = std::move(*raw);
  }
  ~DbFixture() {
    if (db_) rt_.run(db_->close());
  }
  void sql(std::string_view s) {
    auto r = raw_.execute_batch(s);
    if (!r) throw std::runtime_error(r.error().to_string() + " in " + std::string(s));
  }
  TestRuntime& rt() { return rt_; }
  std::shared_ptr<db::DatabaseManager> db() { return db_; }

 private:
  TempDir dir_;
  TestRuntime rt_;
  std::shared_ptr<db::DatabaseManager> db_;
  db::Connection raw_;
};

// Captures log events while alive.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Events>()) { log::install(sink_); }
  ~LogCapture() { log::install(nullptr); }
  std::size_t count(std::string_view needle, std::optional<log::Level> level = std::nullopt) const {
    std::lock_guard lk(sink_->mu);
    std::size_t n = 0;
    for (const auto& e : sink_->events)
      if (e.second.find(needle) != std::string::npos && (!level || e.first == *level)) ++n;
    return n;
  }
  void clear() {
    std::lock_guard lk(sink_->mu);
    sink_->events.clear();
  }

 private:
  struct Events : log::Sink {
    bool enabled(log::Level, std::string_view) const override { return true; }
    void write(log::Level level, std::string_view, std::string_view message) override {
      std::lock_guard lk(mu);
      events.push_back({level, std::string(message)});
    }
    std::mutex mu;
    std::vector<std::pair<log::Level, std::string>> events;
  };
  std::shared_ptr<Events> sink_;
};

}  // namespace vistrel::engine::routes::test
