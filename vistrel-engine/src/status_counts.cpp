#include "status_counts.hpp"

#include <system_error>

#include <sqlite3.h>

namespace vistrel::engine {
namespace {

// TODO(db): open through DatabaseManager with the command-line configuration once it lands.
std::int64_t count(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  std::int64_t out = 0;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    out = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return out;
}

}  // namespace

StatusCounts read_status_counts(const std::filesystem::path& db_path) {
  StatusCounts out;
  std::error_code ec;
  if (!std::filesystem::exists(db_path, ec) || ec) return out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    out.last_capture = "error reading db";
    return out;
  }
  out.frames = count(db, "SELECT COUNT(*) as cnt FROM frames");
  out.audio_transcriptions = count(db, "SELECT COUNT(*) as cnt FROM audio_transcriptions");
  out.last_capture = "never";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT timestamp FROM frames ORDER BY timestamp DESC LIMIT 1", -1, &st, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    if (auto* t = sqlite3_column_text(st, 0)) out.last_capture = reinterpret_cast<const char*>(t);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

}  // namespace vistrel::engine
