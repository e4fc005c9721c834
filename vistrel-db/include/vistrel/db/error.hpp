#pragma once
// The error value of every database operation, and the tests that sort it for retries.

#include <expected>
#include <string>
#include <string_view>

#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::db {

enum class DbErrorKind {
  database,          // SQLite returned an error: `code` and `message` are SQLite's
  io,                // an operating-system error (`code` is errno when known)
  protocol,          // a text; the write queue relays a failed batch's error in this kind
  pool_timed_out,    // no connection or permit in time
  pool_closed,       // the pool or the write lock was closed
  worker_crashed,    // the write was rolled back by a fatal error of its batch
  decode,            // a column value of the wrong storage class or invalid UTF-8
  column_not_found,  // the row has no column of that name
  row_not_found,     // a query that must return a row returned none
  migration,         // a schema migration failed or was tampered with
  configuration,     // a bad setting: address, extension path, option
  suspended,         // the database is closed while the vault is locked
};

struct DbError {
  DbErrorKind kind = DbErrorKind::database;
  int code = 0;         // SQLite extended result code (database) or errno (io)
  std::string context;  // what was being done: statement, column, version, path
  std::string message;  // SQLite's message, or the text of the error

  static DbError database(int code, std::string message, std::string context = {});
  static DbError io(int err, std::string message, std::string context = {});
  static DbError protocol(std::string text);
  static DbError pool_timed_out();
  static DbError pool_closed();
  static DbError worker_crashed();
  static DbError decode(std::string column, std::string message);
  static DbError column_not_found(std::string column);
  static DbError row_not_found();
  static DbError migration(std::string message, std::string context = {});
  static DbError configuration(std::string message);
  static DbError suspended();

  // The display text (what logs and relayed errors show).
  std::string to_string() const;
  // The primary SQLite result code (code & 0xff) for database errors, else 0.
  int primary_code() const { return kind == DbErrorKind::database ? (code & 0xff) : 0; }
};

template <class T>
using DbResult = std::expected<T, DbError>;

std::string_view kind_name(DbErrorKind kind);

static_assert(runtime::ComponentError<DbError>);

// Message tests (full Unicode lower-casing, then substring search).
bool is_busy_or_locked_error(const DbError& e);
bool is_unable_to_open_db_error(const DbError& e);
bool is_nested_transaction_error(const DbError& e);
// True when the error makes the connection unusable.
bool is_fatal_db_error(const DbError& e);
// "disk i/o error", "malformed" or "not a database" in the lower-cased text.
bool has_fatal_db_message(std::string_view text);

// Recreates the missing parent folder of a database file (see the .cpp for the rules).
// Never fails its caller; the outcome shows in the file system and the log.
void ensure_db_parent_dir(std::string_view db_path, bool force);

}  // namespace vistrel::db
