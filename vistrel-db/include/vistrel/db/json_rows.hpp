#pragma once
// Result rows as generic JSON objects (column name to value), for answers that are the raw
// result of a query: the raw-SQL route and the activity summary's aggregates.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "vistrel/db/error.hpp"
#include "vistrel/db/sqlite.hpp"

namespace vistrel::db {

class DatabaseManager;

// One column of a fetched row: its name, its declared type (absent for expressions) and its value.
struct QueryColumn {
  std::string name;
  std::optional<std::string> declared_type;
  Value value;
};
using QueryRow = std::vector<QueryColumn>;

// Reads the current row of a stepped statement.
QueryRow read_query_row(const Statement& st);
// Steps the statement to its end; the first error fails.
DbResult<std::vector<QueryRow>> fetch_query_rows(Statement& st);

// One JSON object per row, in row order. Keys come out sorted (a later column of the same name
// wins). A NULL takes the type its declared column type implies (0, "" or 0.0, or null); a BLOB,
// an untyped NULL and a non-finite REAL are null; text that is not UTF-8 is "".
std::vector<nlohmann::json> sqlite_rows_to_json_objects(const std::vector<QueryRow>& rows);

// Runs one statement on the read pool and returns its rows as a JSON array. The bound form binds
// `params` as ?1..?n; outside values always go there, never into the text.
boost::asio::awaitable<DbResult<nlohmann::json>> query_rows_as_json(const DatabaseManager& db, std::string sql);
boost::asio::awaitable<DbResult<nlohmann::json>> query_rows_as_json(const DatabaseManager& db, std::string sql,
                                                                    std::vector<Value> params);

}  // namespace vistrel::db
