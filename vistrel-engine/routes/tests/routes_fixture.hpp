#pragma once
// A runtime (optionally on a virtual clock) and a migrated database for the route suites that need no server.
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/queries.hpp"
#include "vistrel/db/sqlite.hpp"
#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/db/transcription.hpp"
#include "vistrel/db/write_queue.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace vistrel::engine::routes::test {

using db::test::TestRuntime;

// A migrated database opened through DatabaseManager, plus a raw connection for seeding.
class DbFixture {
 public:
  explicit DbFixture(std::shared_ptr<runtime::Clock> clock = nullptr, std::uint32_t read_pool = 0)
      : rt_(std::move(clock)) {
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
  vistrel::testing::TempDir dir_{"vistrel-route-tail", vistrel::testing::TempDir::Env::untouched};
  TestRuntime rt_;
  std::shared_ptr<db::DatabaseManager> db_;
  db::Connection raw_;
};

}  // namespace vistrel::engine::routes::test
