#pragma once
// The bare sqlite3 side of the database benchmarks: a connection of its own to the file the
// manager opened, with sqlite-vec, for running the same statements without the database layer.
#include <cstdio>
#include <string>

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

}  // namespace vistrel::db::bench
