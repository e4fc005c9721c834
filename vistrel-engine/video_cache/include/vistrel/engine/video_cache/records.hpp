#pragma once
// The records of the frame cache's index ("cache_index.bin") and their byte layout: little-endian
// fixed-width integers, texts and lists as a u64 length then the items, optionals as a 0/1 byte,
// date-times as i64 microseconds since the epoch; a u64 record count first, no header.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/db/record_types.hpp"
#include "vistrel/db/time.hpp"

namespace vistrel::engine::video_cache {

using db::UtcTime;

struct FrameCacheConfig {
  // Declared, so that it is no aggregate: g++ 12 destroys an aggregate argument of a co_await twice.
  FrameCacheConfig() = default;
  std::filesystem::path cache_dir;  // <user cache folder>/vistrel/frames
  double max_cache_size_gb = 10.0;  // GiB
  std::uint64_t frame_retention_days = 7;
  std::uint8_t compression_level = 35;  // recorded in every record, not used otherwise
};

struct CachedFrameMetadata {
  std::string file_path;  // the OCR entry's video_file_path
  std::string app_name;
  std::string window_name;
  std::string transcription;  // every audio entry's transcription, joined by single spaces
  std::string ocr_text;
  std::optional<std::string> browser_url;
  bool operator==(const CachedFrameMetadata&) const = default;
};

// The one variant of the encoding (index 0): the compression level.
struct CachedFrameEncoding {
  std::uint8_t level = 0;
  bool operator==(const CachedFrameEncoding&) const = default;
};

struct CachedFrame {
  UtcTime timestamp{};
  std::string video_path;
  std::string checksum;  // SHA-256 of the frame bytes, 64 lower-case hex digits
  CachedFrameMetadata metadata;
  std::uint64_t size_bytes = 0;
  CachedFrameEncoding encoding;
  std::string video_file_path;
  UtcTime cached_at{};
  std::vector<db::AudioEntry> audio_entries;
  bool operator==(const CachedFrame&) const = default;
};

// The whole index; its length is computed first and the buffer allocated once.
std::string encode_frame_cache_index(const std::vector<const CachedFrame*>& records);
std::string encode_frame_cache_index(const std::vector<CachedFrame>& records);
// Counts in the data are not trusted for allocation beyond about 1 MiB; a damaged count fails
// at the end of the data. Errors: "unexpected end of data", "invalid option tag {}", "invalid
// bool value {}", "invalid encoding variant {}", "invalid UTF-8 in text",
// "value is not a legal timestamp: {}".
std::expected<std::vector<CachedFrame>, std::string> decode_frame_cache_index(std::string_view bytes);

// SHA-256 as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace vistrel::engine::video_cache
