#pragma once
// Shared helpers of the database tests and of the suites above them that seed a database:
// temp folders, log capture, schema dumps, a test runtime.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/queries.hpp"
#include "vistrel/db/sqlite.hpp"
#include "vistrel/db/transcription.hpp"
#include "vistrel/db/write_queue.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace vistrel::db::test {

// A fresh temp folder that HOME and VISTREL_DATA_DIR point into.
using vistrel::testing::TempDir;
using LogCapture = vistrel::testing::LogCapture;

// Installs a capture of every log event (until log::install(nullptr)).
inline std::shared_ptr<LogCapture> capture_logs() { return LogCapture::install(); }

// Every schema object but SQLite's own, one block per object, sorted by type and name.
inline std::string schema_dump(Connection& c) {
  auto st = c.prepare(
      "SELECT type, name, tbl_name, COALESCE(sql, '') FROM sqlite_master "
      "WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name");
  std::string out;
  while (*st->step()) {
    out += "-- " + *st->get<std::string>(0) + " " + *st->get<std::string>(1) + " on " + *st->get<std::string>(2) + "\n";
    out += *st->get<std::string>(3) + ";\n\n";
  }
  return out;
}

inline Connection open_raw(const std::string& path, bool create = true) {
  OpenOptions o;
  o.create = create;
  auto c = Connection::open(path, o);
  if (!c) throw std::runtime_error(c.error().to_string());
  return std::move(*c);
}

template <class T>
T scalar(Connection& c, std::string_view sql) {
  auto v = query_one<T>(c, sql);
  if (!v) throw std::runtime_error(v.error().to_string() + " in " + std::string(sql));
  return *v;
}

inline void exec(Connection& c, std::string_view sql) {
  auto r = c.execute_batch(sql);
  if (!r) throw std::runtime_error(r.error().to_string() + " in " + std::string(sql));
}

inline std::string source_dir() {
  const char* s = std::getenv("VISTREL_TEST_SOURCE_DIR");
  return s ? s : "/work/main";
}

// A runtime for one test; `run` blocks on a coroutine and returns its value.
class TestRuntime {
 public:
  explicit TestRuntime(std::shared_ptr<vistrel::runtime::Clock> clock = nullptr) {
    vistrel::runtime::RuntimeOptions o;
    o.worker_threads = 2;
    o.blocking_threads = 8;
    o.clock = std::move(clock);
    auto rt = vistrel::runtime::Runtime::create(std::move(o));
    if (!rt) throw std::runtime_error(rt.error().to_string());
    rt_ = std::move(*rt);
  }
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    auto r = rt_->block_on(std::move(aw));
    if (!r) throw std::runtime_error(r.error().to_string());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }
  vistrel::runtime::Runtime& rt() { return *rt_; }

 private:
  std::unique_ptr<vistrel::runtime::Runtime> rt_;
};

// Settings that keep tests quick: small pools, no delayed background check.
inline DbConfig test_config() {
  DbConfig c = db_config_for_tier("low");
  c.integrity_check_delay = std::chrono::hours(24);
  return c;
}

inline std::shared_ptr<DatabaseManager> open_db(TestRuntime& rt, const std::string& path,
                                                DbConfig cfg = test_config()) {
  auto db = rt.run(DatabaseManager::open(path, std::move(cfg)));
  if (!db) throw std::runtime_error(db.error().to_string());
  return *db;
}

// Runs `fn(Connection&)` on a read-pool connection and returns its DbResult.
template <class F>
auto on_read(TestRuntime& rt, const std::shared_ptr<DatabaseManager>& db, F fn) {
  return rt.run(db->read_pool()->with_connection(std::move(fn)));
}

}  // namespace vistrel::db::test
