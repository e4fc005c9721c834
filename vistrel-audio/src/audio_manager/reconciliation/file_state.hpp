#pragma once
// Whether a chunk's audio file is there, gone, or cannot be told: ENOENT with its folder present
// is a file gone; any other failure (a folder missing with an unmounted drive, a permission
// error) says nothing about the chunk, which is then left for a later pass.
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include <sys/stat.h>

namespace vistrel::audio::audio_manager::reconciliation {

enum class FileState { present, missing, unknown };

inline FileState chunk_file_state(const std::string& path, std::string* why = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return FileState::present;
  const int err = errno;
  if (why) *why = std::generic_category().message(err);
  if (err != ENOENT) return FileState::unknown;
  const auto parent = std::filesystem::path(path).parent_path();
  if (::stat(parent.empty() ? "." : parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return FileState::missing;
  if (why) *why = "its folder is missing";
  return FileState::unknown;
}

}  // namespace vistrel::audio::audio_manager::reconciliation
