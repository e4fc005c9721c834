#pragma once
// Whole-file replacement for every writer of state and credential files: a mkstemp temp file
// (0600 from its first byte) in the same folder, fsync, rename over the target, fsync of the
// folder. A reader sees the old file or the new one, never a torn one. Errors come back as
// errno values with the step that failed.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>

namespace vistrel::core {

enum class AtomicStep { create_temp, write, rename, sync_dir, lock, read };

struct AtomicWriteError {
  AtomicStep step;
  std::error_code code;
  // "rename: No such file or directory"
  std::string to_string() const;
};

std::string_view atomic_step_name(AtomicStep step) noexcept;

std::optional<AtomicWriteError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// The whole file, or the errno of the failing open/read.
struct ReadResult {
  std::string bytes;
  std::error_code error;
};
ReadResult read_whole_file(const std::filesystem::path& path);

// Read, change and replace one file with no other updater in between: within the process a
// one-permit semaphore per path, across processes (the command line is another one) an flock on
// "<file>.lock". `change` gets the current text (none when the file does not exist) and returns
// the new text, or none to leave the file as it is. It runs on the blocking pool.
using FileChange = std::function<std::optional<std::string>(std::optional<std::string> current)>;
boost::asio::awaitable<std::optional<AtomicWriteError>> update_file_locked(std::filesystem::path path,
                                                                           FileChange change);

}  // namespace vistrel::core
