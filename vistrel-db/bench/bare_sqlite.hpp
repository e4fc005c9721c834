#pragma once
// The bare sqlite3 side of the database benchmarks: a connection of its own to the file the
// manager opened, with sqlite-vec, for running the same statements without the database layer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "vistrel/db/sqlite.hpp"

namespace vistrel::db::bench {

// One stored chunk, already transcribed: ?1 file path, ?2 stored time.
inline constexpr const char* kInsertTranscribedChunk =
    "INSERT INTO audio_chunks (file_path, timestamp, transcription_status) VALUES (?1, ?2, 'transcribed')";

// True for a result that is not an error; otherwise prints what failed.
inline bool sqlite_ok(int rc, sqlite3* c, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
  std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(c));
  return false;
}

// Opens `path` read-write with a 5 s busy time-out, runs `pragmas` (by default the page cache
// the manager's connections get, so both sides read from memory alike) and loads sqlite-vec
// unless it is registered already. nullptr on failure (printed).
inline sqlite3* open_bare_sqlite(const std::string& path, const char* pragmas = "PRAGMA cache_size = -64000") {
  sqlite3* c = nullptr;
  if (sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "open %s failed\n", path.c_str());
    sqlite3_close(c);
    return nullptr;
  }
  sqlite3_busy_timeout(c, 5000);
  sqlite3_exec(c, pragmas, nullptr, nullptr, nullptr);
  if (sqlite3_exec(c, "SELECT vec_version()", nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_enable_load_extension(c, 1);
    char* err = nullptr;
    if (sqlite3_load_extension(c, sqlite_vec_path().c_str(), nullptr, &err) != SQLITE_OK) {
      std::fprintf(stderr, "load sqlite-vec: %s\n", err ? err : "?");
      sqlite3_free(err);
      sqlite3_close(c);
      return nullptr;
    }
  }
  return c;
}

// The bare side of one statement: bind, step through every row reading each column, reset.
class BareStatement {
 public:
  BareStatement(sqlite3* c, std::string_view sql) : c_(c) {
    if (sqlite3_prepare_v2(c, sql.data(), static_cast<int>(sql.size()), &st_, nullptr) != SQLITE_OK) {
      fmt::print(stderr, "prepare: {}\n", sqlite3_errmsg(c));
    }
  }
  ~BareStatement() { sqlite3_finalize(st_); }
  BareStatement(const BareStatement&) = delete;
  BareStatement& operator=(const BareStatement&) = delete;

  template <class... A>
  std::size_t run(const A&... args) {
    int i = 0;
    (bind(++i, args), ...);
    std::size_t rows = 0;
    for (;;) {
      const int rc = sqlite3_step(st_);
      if (rc != SQLITE_ROW) {
        if (rc != SQLITE_DONE) fmt::print(stderr, "step: {}\n", sqlite3_errmsg(c_));
        break;
      }
      ++rows;
      for (int col = 0; col < sqlite3_column_count(st_); ++col) {
        switch (sqlite3_column_type(st_, col)) {
          case SQLITE_INTEGER:
            sink_ += static_cast<std::size_t>(sqlite3_column_int64(st_, col));
            break;
          case SQLITE_FLOAT:
            sink_ += static_cast<std::size_t>(sqlite3_column_double(st_, col));
            break;
          case SQLITE_TEXT:
            text_.assign(reinterpret_cast<const char*>(sqlite3_column_text(st_, col)),
                         static_cast<std::size_t>(sqlite3_column_bytes(st_, col)));
            sink_ += text_.size();
            break;
          case SQLITE_BLOB: {
            const auto* b = static_cast<const std::uint8_t*>(sqlite3_column_blob(st_, col));
            blob_.assign(b, b + sqlite3_column_bytes(st_, col));
            sink_ += blob_.size();
            break;
          }
          default:
            break;
        }
      }
    }
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    return rows;
  }
  std::size_t sink() const { return sink_; }

  // Every row's integer columns (NULL as none), for the statements whose values steer what runs next.
  template <class... A>
  std::vector<std::vector<std::optional<std::int64_t>>> int_rows(const A&... args) {
    int i = 0;
    (bind(++i, args), ...);
    std::vector<std::vector<std::optional<std::int64_t>>> out;
    while (sqlite3_step(st_) == SQLITE_ROW) {
      auto& row = out.emplace_back();
      for (int col = 0; col < sqlite3_column_count(st_); ++col) {
        if (sqlite3_column_type(st_, col) == SQLITE_NULL) {
          row.emplace_back();
        } else {
          row.emplace_back(sqlite3_column_int64(st_, col));
        }
      }
    }
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    return out;
  }

 private:
  void bind(int i, std::int64_t v) { sqlite3_bind_int64(st_, i, v); }
  void bind(int i, int v) { sqlite3_bind_int64(st_, i, v); }
  void bind(int i, double v) { sqlite3_bind_double(st_, i, v); }
  void bind(int i, const std::string& v) {
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  sqlite3* c_;
  sqlite3_stmt* st_ = nullptr;
  std::string text_;
  std::vector<std::uint8_t> blob_;
  std::size_t sink_ = 0;
};

}  // namespace vistrel::db::bench
