#pragma once
// Replaces a file whole: a mkstemp temp file (0600 from its first byte) in the same folder,
// fsync, rename over the target, fsync of the folder. Errors come back as errno values with
// the step that failed.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vistrel::secrets::detail {

enum class AtomicStep { create_temp, write, rename, sync_dir };

struct AtomicWriteError {
  AtomicStep step;
  std::error_code code;
};

std::optional<AtomicWriteError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// The whole file, or the errno of the failing open/read.
struct ReadResult {
  std::string bytes;
  std::error_code error;
};
ReadResult read_whole_file(const std::filesystem::path& path);

}  // namespace vistrel::secrets::detail
