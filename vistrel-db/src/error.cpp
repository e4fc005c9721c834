#include "vistrel/db/error.hpp"

#include <filesystem>
#include <system_error>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "vistrel/runtime/log.hpp"

namespace vistrel::db {

namespace {
constexpr std::string_view kQueueTarget = "vistrel_db::write_queue";

std::string lower(std::string_view s) {
  // ASCII fast path; anything else goes through ICU's full lower-casing.
  bool ascii = true;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::string out(s);
    for (auto& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool db_message_contains(const DbError& e, std::initializer_list<std::string_view> needles) {
  if (e.kind != DbErrorKind::database) return false;
  auto m = lower(e.message);
  for (auto n : needles) {
    if (m.find(n) != std::string::npos) return true;
  }
  return false;
}
}  // namespace

DbError DbError::database(int code, std::string message, std::string context) {
  return {DbErrorKind::database, code, std::move(context), std::move(message)};
}
DbError DbError::io(int err, std::string message, std::string context) {
  return {DbErrorKind::io, err, std::move(context), std::move(message)};
}
DbError DbError::protocol(std::string text) { return {DbErrorKind::protocol, 0, {}, std::move(text)}; }
DbError DbError::pool_timed_out() {
  return {DbErrorKind::pool_timed_out, 0, {}, "pool timed out while waiting for an open connection"};
}
DbError DbError::pool_closed() {
  return {DbErrorKind::pool_closed, 0, {}, "attempted to acquire a connection on a closed pool"};
}
DbError DbError::worker_crashed() {
  return {DbErrorKind::worker_crashed, 0, {}, "the write was rolled back because its batch failed"};
}
DbError DbError::decode(std::string column, std::string message) {
  return {DbErrorKind::decode, 0, std::move(column), std::move(message)};
}
DbError DbError::column_not_found(std::string column) {
  return {DbErrorKind::column_not_found, 0, std::move(column), "no column found for name"};
}
DbError DbError::row_not_found() {
  return {DbErrorKind::row_not_found, 0, {}, "no rows returned by a query that expected to return at least one row"};
}
DbError DbError::migration(std::string message, std::string context) {
  return {DbErrorKind::migration, 0, std::move(context), std::move(message)};
}
DbError DbError::configuration(std::string message) { return {DbErrorKind::configuration, 0, {}, std::move(message)}; }
DbError DbError::suspended() { return {DbErrorKind::suspended, 0, {}, "database is closed while the vault is locked"}; }

std::string_view kind_name(DbErrorKind kind) {
  switch (kind) {
    case DbErrorKind::database:
      return "database";
    case DbErrorKind::io:
      return "io";
    case DbErrorKind::protocol:
      return "protocol";
    case DbErrorKind::pool_timed_out:
      return "pool_timed_out";
    case DbErrorKind::pool_closed:
      return "pool_closed";
    case DbErrorKind::worker_crashed:
      return "worker_crashed";
    case DbErrorKind::decode:
      return "decode";
    case DbErrorKind::column_not_found:
      return "column_not_found";
    case DbErrorKind::row_not_found:
      return "row_not_found";
    case DbErrorKind::migration:
      return "migration";
    case DbErrorKind::configuration:
      return "configuration";
    case DbErrorKind::suspended:
      return "suspended";
  }
  return "unknown";
}

std::string DbError::to_string() const {
  switch (kind) {
    case DbErrorKind::database:
      return context.empty() ? fmt::format("{} (code {})", message, code)
                             : fmt::format("{} (code {}) in {}", message, code, context);
    case DbErrorKind::io:
      return context.empty() ? fmt::format("I/O error: {}", message)
                             : fmt::format("I/O error on {}: {}", context, message);
    case DbErrorKind::decode:
      return fmt::format("error decoding column \"{}\": {}", context, message);
    case DbErrorKind::column_not_found:
      return fmt::format("no column found for name: {}", context);
    case DbErrorKind::migration:
      return context.empty() ? fmt::format("migration error: {}", message)
                             : fmt::format("migration error ({}): {}", context, message);
    case DbErrorKind::configuration:
      return fmt::format("configuration error: {}", message);
    default:
      return message;
  }
}

bool has_fatal_db_message(std::string_view text) {
  auto m = lower(text);
  return m.find("disk i/o error") != std::string::npos || m.find("malformed") != std::string::npos ||
         m.find("not a database") != std::string::npos;
}

bool is_busy_or_locked_error(const DbError& e) {
  return db_message_contains(e, {"database is locked", "database table is locked", "busy"});
}

bool is_unable_to_open_db_error(const DbError& e) { return db_message_contains(e, {"unable to open database file"}); }

bool is_nested_transaction_error(const DbError& e) {
  return db_message_contains(e, {"cannot start a transaction within a transaction"});
}

bool is_fatal_db_error(const DbError& e) {
  switch (e.kind) {
    case DbErrorKind::pool_timed_out:
    case DbErrorKind::pool_closed:
    case DbErrorKind::io:
      return true;
    case DbErrorKind::database:
    case DbErrorKind::protocol:
      return has_fatal_db_message(e.message);
    default:
      return false;
  }
}

void ensure_db_parent_dir(std::string_view db_path, bool force) {
  namespace fs = std::filesystem;
  if (db_path.find(":memory:") != std::string_view::npos) return;
  fs::path parent = fs::path(db_path).parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  if (fs::exists(parent, ec)) return;
  if (!force) {
    fs::path grand = parent.parent_path();
    if (!grand.empty() && !fs::exists(grand, ec)) {
      log::warn(kQueueTarget, "db: parent tree of {} is gone (likely unmounted volume); not recreating",
                parent.string());
      return;
    }
  }
  ec.clear();
  fs::create_directories(parent, ec);
  if (ec) {
    log::warn(kQueueTarget, "db: failed to create parent dir {}: {}", parent.string(), ec.message());
  } else {
    log::warn(kQueueTarget, "db: created missing parent dir {}", parent.string());
  }
}

}  // namespace vistrel::db
