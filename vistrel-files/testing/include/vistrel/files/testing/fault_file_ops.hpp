#pragma once
// A FileOps wrapper for tests: it numbers every call, and fails one chosen call with an errno
// or cuts the power after a chosen call. Put it in force with files::ScopedFileOps.
//
// The power-cut model: from the cut on every call fails with EIO; power_cut_leaves() then
// turns the files into what the disk would hold: each file written since its last fsync loses
// what was written after it (a file never synced is left empty), while renames and unlinks
// stand. That is the harshest outcome for a replace-by-rename writer: the new name with
// unsynced content is exactly a torn file. Writers that overwrite in place are not modelled.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/files/file_ops.hpp"

namespace vistrel::files::testing {

enum class Call { open, mkostemp, write, fchmod, fsync, close, rename, unlink };
std::string_view call_name(Call c);

class FaultFileOps : public ForwardingFileOps {
 public:
  explicit FaultFileOps(FileOps& next = posix_file_ops()) : ForwardingFileOps(next) {}

  // Call number `index` (0-based, in the order made) fails with `err` and does nothing.
  void fail_call(std::size_t index, int err);
  // The first call of kind `c` from now on fails with `err`.
  void fail_next(Call c, int err);
  // Call `index` runs, then the power goes: every later call fails with EIO.
  void cut_power_after(std::size_t index);
  // Applies the power cut to the files (see above). Call once the writer has returned.
  void power_cut_leaves();

  // The calls made so far, in order (failed ones included).
  std::vector<Call> calls() const;

  int open(const char* path, int flags, mode_t mode) override;
  int mkostemp(char* path_template, int flags) override;
  ssize_t write(int fd, const void* data, std::size_t size) override;
  int fchmod(int fd, mode_t mode) override;
  int fsync(int fd) override;
  int close(int fd) override;
  int rename(const char* from, const char* to) override;
  int unlink(const char* path) override;

 private:
  // True when the call must fail (errno set): a chosen failure or a cut power.
  bool intercept(Call c);
  void opened(int fd, const std::string& path, int flags);

  struct Tracked {
    std::string path;
    std::uint64_t synced = 0;  // the length the disk holds for sure
    bool dirty = false;
  };

  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::optional<std::size_t> fail_index_;
  std::optional<Call> fail_kind_;
  int fail_err_ = 0;
  std::optional<std::size_t> cut_after_;
  std::map<int, std::string> fd_paths_;   // open descriptors of regular files
  std::map<std::string, Tracked> files_;  // by current path
};

// One run of a writer under a fault.
struct FaultRun {
  std::size_t index = 0;  // the call that failed, or after which the power went
  Call call = Call::open;
  bool power_cut = false;  // else the call failed with EIO
  bool reported_ok = false;
  bool before_rename = false;  // the fault came before the writer's first rename
};

// Runs `write` once cleanly to number its calls, then, for every call, once with that call
// failing and once with the power cut after it (the files already cut when `check` sees
// them). `reset` restores the starting files before each run. `write` returns whether the
// writer reported success.
void for_each_fault(const std::function<void()>& reset, const std::function<bool()>& write,
                    const std::function<void(const FaultRun&)>& check);

}  // namespace vistrel::files::testing
