#pragma once
// Names and times of the frame cache: the file a cached frame lives in, and the lenient
// reading of the timestamp texts that clients send for it.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vistrel::engine::video_utils {

using CacheInstant = std::chrono::sys_time<std::chrono::nanoseconds>;

// "<folder>/{microseconds since the epoch}_{video path with '/', '\' and ':' as '_'}.cache".
std::filesystem::path frame_cache_file_path(const std::filesystem::path& folder, CacheInstant instant,
                                            std::string_view video_path);

// RFC 3339 ("T", "t" or a space between date and time); failing that, the text without its
// trailing " UTC"s, spaces as "T" and "Z" appended unless it ends in "Z" or holds a "+".
// Error: "failed to parse timestamp '{input}': {why}".
std::expected<CacheInstant, std::string> parse_flexible_timestamp(std::string_view text);

}  // namespace vistrel::engine::video_utils
