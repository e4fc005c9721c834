#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

namespace vistrel::engine {

struct StatusCounts {
  std::int64_t frames = 0;
  std::int64_t audio_transcriptions = 0;
  std::string last_capture = "no data";
};

// Never fails: problems show as "no data", "error reading db" or "never".
StatusCounts read_status_counts(const std::filesystem::path& db_path);

}  // namespace vistrel::engine
