#include "vistrel/db/json_rows.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "vistrel/core/utf8.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/runtime/error_kit.hpp"

#include "query_exec.hpp"

namespace vistrel::db {

namespace {

enum class JsonKind { integer, real, text, none };

JsonKind kind_of_declared(const std::optional<std::string>& declared) {
  if (!declared) return JsonKind::none;
  std::string t = *declared;
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (t == "int4" || t == "int8") return JsonKind::integer;
  if (t == "bool" || t == "boolean" || t == "date" || t == "time" || t == "datetime" || t == "timestamp")
    return JsonKind::none;
  auto has = [&t](std::string_view s) { return t.find(s) != std::string::npos; };
  if (has("int")) return JsonKind::integer;
  if (has("char") || has("clob") || has("text")) return JsonKind::text;
  if (has("blob")) return JsonKind::none;
  if (has("real") || has("floa") || has("doub")) return JsonKind::real;
  return JsonKind::none;
}

nlohmann::json to_json(const QueryColumn& c) {
  JsonKind kind = JsonKind::none;
  if (std::holds_alternative<std::int64_t>(c.value))
    kind = JsonKind::integer;
  else if (std::holds_alternative<double>(c.value))
    kind = JsonKind::real;
  else if (std::holds_alternative<std::string>(c.value))
    kind = JsonKind::text;
  else if (std::holds_alternative<std::nullptr_t>(c.value))
    kind = kind_of_declared(c.declared_type);
  switch (kind) {
    case JsonKind::integer:
      if (const auto* v = std::get_if<std::int64_t>(&c.value)) return *v;
      return 0;
    case JsonKind::real: {
      double d = 0.0;
      if (const auto* v = std::get_if<double>(&c.value)) d = *v;
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    case JsonKind::text:
      if (const auto* v = std::get_if<std::string>(&c.value); v && core::is_valid_utf8(*v)) return *v;
      return "";
    case JsonKind::none:
      break;
  }
  return nullptr;
}

DbResult<nlohmann::json> run_rows(Connection& c, const std::string& sql, const std::vector<Value>& params) {
  VISTREL_TRY(auto st, c.prepare(sql));
  for (std::size_t i = 0; i < params.size(); ++i) st.bind_value(static_cast<int>(i + 1), params[i]);
  VISTREL_TRY(auto rows, fetch_query_rows(st));
  nlohmann::json out = nlohmann::json::array();
  for (auto& o : sqlite_rows_to_json_objects(rows)) out.push_back(std::move(o));
  return out;
}

}  // namespace

QueryRow read_query_row(const Statement& st) {
  QueryRow row;
  const int n = st.column_count();
  row.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    QueryColumn c;
    c.name = std::string(st.column_name(i));
    if (const char* d = sqlite3_column_decltype(st.raw(), i)) c.declared_type = d;
    c.value = st.column_value(i);
    row.push_back(std::move(c));
  }
  return row;
}

DbResult<std::vector<QueryRow>> fetch_query_rows(Statement& st) {
  std::vector<QueryRow> rows;
  for (;;) {
    VISTREL_TRY(auto r, st.step());
    if (!r) return rows;
    rows.push_back(read_query_row(st));
  }
}

std::vector<nlohmann::json> sqlite_rows_to_json_objects(const std::vector<QueryRow>& rows) {
  std::vector<nlohmann::json> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    nlohmann::json obj = nlohmann::json::object();
    for (const auto& c : row) obj[c.name] = to_json(c);
    out.push_back(std::move(obj));
  }
  return out;
}

boost::asio::awaitable<DbResult<nlohmann::json>> query_rows_as_json(const DatabaseManager& db, std::string sql) {
  std::vector<Value> none;
  co_return co_await query_rows_as_json(db, std::move(sql), std::move(none));
}

boost::asio::awaitable<DbResult<nlohmann::json>> query_rows_as_json(const DatabaseManager& db, std::string sql,
                                                                    std::vector<Value> params) {
  auto job = [&sql, &params](Connection& c) { return run_rows(c, sql, params); };
  co_return co_await detail::run_read(db.read_pool(), std::move(job));
}

}  // namespace vistrel::db
