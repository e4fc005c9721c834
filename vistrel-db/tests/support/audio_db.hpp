#pragma once
// A migrated database behind a DatabaseManager, with a second plain connection for seeding
// and reading rows directly.
#include <memory>
#include <string>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/runtime/virtual_clock.hpp"

namespace vistrel::db::test {

class AudioDb {
 public:
  explicit AudioDb(std::shared_ptr<runtime::Clock> clock = nullptr) : rt_(std::move(clock)) {
    db_ = open_db(rt_, dir_.file("db.sqlite"));
    raw_ = open_raw(dir_.file("db.sqlite"), false);
  }
  ~AudioDb() { (void)rt_.run(db_->close()); }

  DatabaseManager& db() { return *db_; }
  TestRuntime& rt() { return rt_; }
  Connection& raw() { return raw_; }
  std::string path() const { return dir_.file("db.sqlite"); }

  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return rt_.run(std::move(aw));
  }
  void exec(std::string_view sql) { test::exec(raw_, sql); }
  template <class T = std::int64_t>
  T value(std::string_view sql) {
    return scalar<T>(raw_, sql);
  }

 private:
  TempDir dir_;
  TestRuntime rt_;
  std::shared_ptr<DatabaseManager> db_;
  Connection raw_;
};

}  // namespace vistrel::db::test
