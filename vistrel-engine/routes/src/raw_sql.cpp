// POST /raw_sql: a client's own read query, on a read-only connection of its own.
#include "vistrel/engine/routes/raw_sql.hpp"

#include <atomic>
#include <charconv>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <sqlite3.h>
#include <strings.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "vistrel/core/json_writer.hpp"
#include "vistrel/core/utf8.hpp"
#include "vistrel/core/window_pattern.hpp"
#include "vistrel/db/json_rows.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/engine/api/body.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"

#include "common.hpp"
#include "handlers_impl.hpp"

namespace vistrel::engine::routes::content {

namespace {

constexpr std::string_view kTarget = "vistrel_engine::routes::content";
std::atomic<std::int64_t> g_deadline_ms{kRawSqlDefaultDeadline.count()};

std::string full_upper(std::string_view text) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// After the first statement only ";", white space and comments may follow.
bool only_one_statement(sqlite3* db, std::string_view sql) {
  const char* tail = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, &tail) != SQLITE_OK) {
    sqlite3_finalize(st);
    return true;  // the execution reports the error itself
  }
  sqlite3_finalize(st);
  std::string_view rest(tail, sql.size() - static_cast<std::size_t>(tail - sql.data()));
  // Preparing what follows gives no statement exactly when it holds none.
  sqlite3_stmt* next = nullptr;
  int rc = sqlite3_prepare_v2(db, rest.data(), static_cast<int>(rest.size()), &next, nullptr);
  bool none = rc == SQLITE_OK && next == nullptr;
  sqlite3_finalize(next);
  return none;
}

// Reading only: no writes, no ATTACH/DETACH, no PRAGMA given a value, no extension loading and
// nothing of the secrets table.
int authorize(int action, const char* a1, const char* a2, const char*, const char*) {
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_READ:
      return a1 && ::strcasecmp(a1, "secrets") == 0 ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_FUNCTION:
      return a2 && ::strcasecmp(a2, "load_extension") == 0 ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_PRAGMA:
      return a2 == nullptr ? SQLITE_OK : SQLITE_DENY;
    default:
      return SQLITE_DENY;
  }
}

struct Outcome {
  enum Kind { rows, rejected, timed_out, failed } kind = failed;
  std::string json;  // the row array
  std::string message;
};

// Writes rows straight into the answer, by the rules of the shared row reader: members sorted by
// name (a later column of a name wins), and a NULL rendered as that reader renders a NULL of the
// column's declared type.
class RowWriter {
 public:
  explicit RowWriter(const db::Statement& st) {
    std::map<std::string, int> by_name;
    for (int i = 0; i < st.column_count(); ++i) by_name[std::string(st.column_name(i))] = i;
    for (auto& [name, index] : by_name) {
      Column c;
      c.index = index;
      c.key.clear();
      core::json_append_string(c.key, name);
      c.key += ':';
      db::QueryColumn probe;
      probe.name = name;
      if (const char* d = sqlite3_column_decltype(st.raw(), index)) probe.declared_type = d;
      probe.value = nullptr;
      auto rendered = db::sqlite_rows_to_json_objects({db::QueryRow{probe}});
      c.null_text = core::to_json_text(rendered.front()[name]);
      columns_.push_back(std::move(c));
    }
  }

  void row(const db::Statement& st, std::string& out) const {
    out += '{';
    bool first = true;
    sqlite3_stmt* raw = st.raw();
    for (const auto& c : columns_) {
      if (!first) out += ',';
      first = false;
      out += c.key;
      switch (sqlite3_column_type(raw, c.index)) {
        case SQLITE_INTEGER:
          core::json_append_i64(out, sqlite3_column_int64(raw, c.index));
          break;
        case SQLITE_FLOAT:
          core::json_append_f64(out, sqlite3_column_double(raw, c.index));
          break;
        case SQLITE_TEXT: {
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, c.index));
          std::string_view text(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(raw, c.index)));
          core::json_append_string(out, core::is_valid_utf8(text) ? text : std::string_view{});
          break;
        }
        case SQLITE_NULL:
          out += c.null_text;
          break;
        default:  // BLOB
          out += "null";
          break;
      }
    }
    out += '}';
  }

 private:
  struct Column {
    int index = 0;
    std::string key;        // "name":
    std::string null_text;  // what a NULL of this column renders as
  };
  std::vector<Column> columns_;
};

Outcome run_query(db::Connection& c, const std::string& sql, std::chrono::milliseconds deadline) {
  Outcome out;
  if (!only_one_statement(c.raw(), sql)) {
    out.kind = Outcome::rejected;
    out.message = "Query rejected: /raw_sql runs exactly one statement.";
    return out;
  }
  // A denied function call fails as a plain error, so the denial itself is remembered.
  bool denied = false;
  c.set_authorizer([&denied](int action, const char* a1, const char* a2, const char* db, const char* trigger) {
    int verdict = authorize(action, a1, a2, db, trigger);
    if (verdict != SQLITE_OK) denied = true;
    return verdict;
  });
  auto until = std::chrono::steady_clock::now() + deadline;
  c.set_progress_handler(1000, [until] { return std::chrono::steady_clock::now() >= until; });
  auto fail = [&out, &denied](const db::DbError& e) {
    int primary = e.primary_code();
    if (primary == SQLITE_AUTH || denied) {
      out.kind = Outcome::rejected;
      out.message = fmt::format("Query rejected: {}", e.message);
    } else if (primary == SQLITE_INTERRUPT) {
      out.kind = Outcome::timed_out;
    } else {
      out.kind = Outcome::failed;
      out.message = e.to_string();
    }
  };
  auto st = c.prepare(sql);
  if (!st) {
    fail(st.error());
    return out;
  }
  RowWriter writer(*st);
  std::string json = "[";
  std::uint64_t rows = 0;
  for (;;) {
    auto r = st->step();
    if (!r) {
      fail(r.error());
      return out;
    }
    if (!*r) break;
    if (rows == MAX_LIMIT) {
      out.kind = Outcome::rejected;
      out.message = fmt::format(
          "Query rejected: more than {} rows. Use smaller queries with pagination (LIMIT + OFFSET) for large datasets.",
          MAX_LIMIT);
      return out;
    }
    if (rows++ > 0) json += ',';
    writer.row(*st, json);
  }
  json += ']';
  out.kind = Outcome::rows;
  out.json = std::move(json);
  return out;
}

// Idle read-only connections of the route, kept for the database that opened them, so a query
// does not pay for opening one. They carry no hooks while idle.
class IdleConnections {
 public:
  std::optional<db::Connection> take(const std::shared_ptr<db::DatabaseManager>& owner) {
    std::lock_guard lk(mu_);
    std::erase_if(idle_, [](const Entry& e) { return e.owner.expired(); });
    for (auto it = idle_.begin(); it != idle_.end(); ++it)
      if (it->owner.lock() == owner) {
        db::Connection c = std::move(it->conn);
        idle_.erase(it);
        return c;
      }
    return std::nullopt;
  }
  void give_back(const std::shared_ptr<db::DatabaseManager>& owner, db::Connection c) {
    if (owner->is_closed() || c.in_transaction()) return;
    c.set_authorizer(nullptr);
    c.set_progress_handler(0, nullptr);
    std::lock_guard lk(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(Entry{owner, std::move(c)});
  }

 private:
  static constexpr std::size_t kMaxIdle = 4;
  struct Entry {
    std::weak_ptr<db::DatabaseManager> owner;
    db::Connection conn;
  };
  std::mutex mu_;
  std::vector<Entry> idle_;
};

IdleConnections& idle_connections() {
  static IdleConnections pool;
  return pool;
}

}  // namespace

void set_raw_sql_deadline(std::chrono::milliseconds deadline) { g_deadline_ms.store(deadline.count()); }
std::chrono::milliseconds raw_sql_deadline() { return std::chrono::milliseconds(g_deadline_ms.load()); }

std::optional<std::string> check_raw_sql(std::string_view query) {
  std::string joined;
  bool first = true;
  std::size_t at = 0;
  while (at <= query.size()) {
    std::size_t nl = query.find('\n', at);
    std::string_view line = query.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = core::trim_unicode_whitespace(line);
    if (!line.starts_with("--")) {
      if (!first) joined += ' ';
      joined += line;
      first = false;
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  std::string upper = full_upper(joined);
  // Only the beginning is tested, so trimming both ends is the same as trimming the front.
  std::string_view head = core::trim_unicode_whitespace(upper);
  if (!head.starts_with("SELECT") && !head.starts_with("WITH") && !head.starts_with("EXPLAIN"))
    return "Query rejected: /raw_sql only allows SELECT, WITH, and EXPLAIN queries. Use the dedicated API endpoints "
           "for writes.";
  auto last = upper.rfind("LIMIT");
  if (last == std::string::npos)
    return fmt::format(
        "Query rejected: SELECT without LIMIT. Add 'LIMIT n' (max {}) to your query. Example: SELECT * FROM frames "
        "WHERE timestamp > '2024-01-01' LIMIT 100",
        MAX_LIMIT);
  std::string_view after = core::trim_unicode_whitespace(std::string_view(upper).substr(last + 5));
  std::size_t digits = 0;
  while (digits < after.size() && after[digits] >= '0' && after[digits] <= '9') ++digits;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(after.data(), after.data() + digits, n);
  if (digits == 0 || ec != std::errc{}) return std::nullopt;
  if (n > MAX_LIMIT)
    return fmt::format(
        "Query rejected: LIMIT {} is too large. Maximum allowed is {}. Use smaller queries with pagination (LIMIT + "
        "OFFSET) for large datasets.",
        n, MAX_LIMIT);
  return std::nullopt;
}

boost::asio::awaitable<Response> execute_raw_sql(Request req) {
  auto state = req.state<server::AppState>();
  auto body = co_await api::read_json_body<api::RawSqlQuery>(req);
  if (!body) co_return body.error().into_response();
  if (auto refused = check_raw_sql(body->query)) co_return error_response(400, std::move(*refused));

  std::optional<db::Connection> conn = idle_connections().take(state->db);
  if (!conn) {
    auto opened = co_await state->db->open_read_only_connection();
    if (!opened) {
      log::error(kTarget, "Failed to execute raw SQL query: {}", opened.error());
      co_return error_response(500, opened.error().to_string());
    }
    conn = std::move(*opened);
  }
  auto deadline = raw_sql_deadline();
  const std::string& sql = body->query;
  db::Connection& c = *conn;
  auto job = [&c, &sql, deadline] { return run_query(c, sql, deadline); };
  auto out = co_await runtime::spawn_blocking(std::move(job));
  idle_connections().give_back(state->db, std::move(*conn));
  switch (out.kind) {
    case Outcome::rejected:
      co_return error_response(400, std::move(out.message));
    case Outcome::timed_out:
      co_return error_response(408, fmt::format("query timed out after {}s",
                                                std::chrono::duration_cast<std::chrono::seconds>(deadline).count()));
    case Outcome::failed:
      log::error(kTarget, "Failed to execute raw SQL query: {}", out.message);
      co_return error_response(500, std::move(out.message));
    case Outcome::rows:
      break;
  }
  co_return Response::json(200, std::move(out.json));
}

}  // namespace vistrel::engine::routes::content
