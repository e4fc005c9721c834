#pragma once
// A SQLite VFS for tests that forwards to "unix" and injects storage faults: a disk that fills
// up, syncs that fail, and a power cut that drops every write not yet synced.
//
// It registers under its own name and never as the default, so only a connection that names
// it (sqlite3_open_v2's VFS argument, a URI "vfs=", DbConfig::vfs) goes through it.
#include <cstdint>
#include <memory>
#include <string_view>

#include "vistrel/db/error.hpp"

namespace vistrel::db::fault {

inline constexpr std::string_view kFaultVfsName = "vistrel-fault";

struct FaultVfsCounters {
  std::uint64_t bytes_written = 0;  // bytes that reached a file
  std::uint64_t writes_failed = 0;
  std::uint64_t syncs = 0;  // syncs that succeeded
  std::uint64_t syncs_failed = 0;
};

class FaultVfs {
 public:
  // Registers the VFS. Fails while another FaultVfs is alive or the name is taken.
  static DbResult<std::unique_ptr<FaultVfs>> install();
  // Unregisters; every connection opened through it must be closed by then.
  ~FaultVfs();
  FaultVfs(const FaultVfs&) = delete;
  FaultVfs& operator=(const FaultVfs&) = delete;

  // From now on the disk takes `bytes` more bytes; the write that goes past them stores what
  // fits and fails with SQLITE_FULL, as do all later writes.
  void fail_writes_after(std::uint64_t bytes);
  // Every sync fails with SQLITE_IOERR_FSYNC while on; the data stays unsynced.
  void fail_syncs(bool on);
  // Ends both faults (not a crash).
  void clear_faults();

  // A power cut: every later write, sync, truncate and delete through the VFS fails with an
  // I/O error until restart(). Close the connections, then call restart().
  void crash();
  // Power back on: each file the VFS has seen returns to what its last successful sync left
  // (a file never synced to what it held when first opened), and I/O works again.
  DbResult<void> restart();

  FaultVfsCounters counters() const;

  struct State;

 private:
  explicit FaultVfs(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vistrel::db::fault
