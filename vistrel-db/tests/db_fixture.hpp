#pragma once
// A migrated database on one connection, for the write-side tests.
#include <sqlite3.h>

#include "vistrel/db/migrate.hpp"
#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/db/write_ops.hpp"

namespace vistrel::db::test {

class MigratedDb {
 public:
  MigratedDb() {
    OpenOptions o;
    o.create = true;
    o.pragmas = ConnectionPragmas{};
    auto c = Connection::open(dir_.file("db.sqlite"), o);
    if (!c) throw std::runtime_error(c.error().to_string());
    conn_ = std::move(*c);
    auto m = run_migrations(conn_, embedded_migrations());
    if (!m) throw std::runtime_error(m.error().to_string());
  }
  Connection& conn() { return conn_; }
  const TempDir& dir() const { return dir_; }

  // Runs one op the way the write queue does: inside a savepoint, undone when it fails.
  DbResult<WriteReply> apply(const WriteOp& op) {
    exec(conn_, "SAVEPOINT op");
    auto r = execute_write_op(conn_, op);
    if (r) {
      exec(conn_, "RELEASE op");
    } else {
      exec(conn_, "ROLLBACK TO op; RELEASE op");
    }
    return r;
  }

  std::int64_t frame(std::string ts = "2024-05-01T10:00:00Z") {
    InsertSnapshotFrame f;
    f.device_name = "monitor_1";
    f.snapshot_path = "/snap.jpg";
    auto t = parse_rfc3339(ts);
    f.timestamp = t ? t->instant : UtcTime{};
    auto r = apply(f);
    if (!r) throw std::runtime_error(r.error().to_string());
    return r->id;
  }

  template <class T = std::int64_t>
  T value(std::string_view sql) {
    return scalar<T>(conn_, sql);
  }

 private:
  TempDir dir_;
  Connection conn_;
};

// Counts the element inserts SQLite runs and the rows of each bulk statement.
class StatementTrace {
 public:
  explicit StatementTrace(Connection& c) : db_(c.raw()) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementTrace::on_trace, this);
  }
  ~StatementTrace() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  std::vector<std::string> statements;

 private:
  static int on_trace(unsigned, void* self, void* p, void* x) {
    const char* text = static_cast<const char*>(x);
    if (text && std::string_view(text).starts_with("--")) return 0;  // trigger programs
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
    if (sql) static_cast<StatementTrace*>(self)->statements.emplace_back(sql);
    return 0;
  }
  sqlite3* db_;
};

}  // namespace vistrel::db::test
