#include "vistrel/engine/video_utils/frame_cache_names.hpp"

#include <fmt/format.h>

#include "vistrel/db/time.hpp"

namespace vistrel::engine::video_utils {

std::filesystem::path frame_cache_file_path(const std::filesystem::path& folder, CacheInstant instant,
                                            std::string_view video_path) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(instant.time_since_epoch()).count();
  std::string name(video_path);
  for (char& c : name) {
    if (c == '/' || c == '\\' || c == ':') c = '_';
  }
  return folder / fmt::format("{}_{}.cache", micros, name);
}

std::expected<CacheInstant, std::string> parse_flexible_timestamp(std::string_view text) {
  if (auto p = db::parse_rfc3339(text)) return p->instant;
  std::string s(text);
  constexpr std::string_view kUtc = " UTC";
  while (s.size() >= kUtc.size() && std::string_view(s).substr(s.size() - kUtc.size()) == kUtc) {
    s.resize(s.size() - kUtc.size());
  }
  for (char& c : s) {
    if (c == ' ') c = 'T';
  }
  if (!s.ends_with('Z') && s.find('+') == std::string::npos) s += 'Z';
  if (auto p = db::parse_rfc3339(s)) return p->instant;
  return std::unexpected(fmt::format("failed to parse timestamp '{}': not an RFC 3339 date-time", text));
}

}  // namespace vistrel::engine::video_utils
