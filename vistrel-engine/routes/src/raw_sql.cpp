// POST /raw_sql: a client's own read query, on a read-only connection of its own.
#include "vistrel/engine/routes/raw_sql.hpp"

#include "common.hpp"
#include "handlers_impl.hpp"

#include "vistrel/core/window_pattern.hpp"
#include "vistrel/db/json_rows.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/engine/api/body.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <atomic>
#include <charconv>
#include <strings.h>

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
  std::vector<nlohmann::json> objects;
  std::string message;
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
      out.message = e.display();
    }
  };
  auto st = c.prepare(sql);
  if (!st) {
    fail(st.error());
    return out;
  }
  std::vector<db::QueryRow> rows;
  for (;;) {
    auto r = st->step();
    if (!r) {
      fail(r.error());
      return out;
    }
    if (!*r) break;
    if (rows.size() == MAX_LIMIT) {
      out.kind = Outcome::rejected;
      out.message = fmt::format(
          "Query rejected: more than {} rows. Use smaller queries with pagination (LIMIT + OFFSET) for large datasets.",
          MAX_LIMIT);
      return out;
    }
    rows.push_back(db::read_query_row(*st));
  }
  out.kind = Outcome::rows;
  out.objects = db::sqlite_rows_to_json_objects(rows);
  return out;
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

  auto conn = co_await state->db->open_read_only_connection();
  if (!conn) {
    log::error(kTarget, "Failed to execute raw SQL query: {}", conn.error());
    co_return error_response(500, conn.error().display());
  }
  auto deadline = raw_sql_deadline();
  const std::string& sql = body->query;
  db::Connection& c = *conn;
  auto job = [&c, &sql, deadline] { return run_query(c, sql, deadline); };
  auto out = co_await runtime::spawn_blocking(std::move(job));
  switch (out.kind) {
    case Outcome::rejected:
      co_return error_response(400, std::move(out.message));
    case Outcome::timed_out:
      co_return error_response(
          408, fmt::format("query timed out after {}s", std::chrono::duration_cast<std::chrono::seconds>(deadline).count()));
    case Outcome::failed:
      log::error(kTarget, "Failed to execute raw SQL query: {}", out.message);
      co_return error_response(500, std::move(out.message));
    case Outcome::rows:
      break;
  }
  co_return api::json_value_into_response(nlohmann::json(std::move(out.objects)));
}

}  // namespace vistrel::engine::routes::content
