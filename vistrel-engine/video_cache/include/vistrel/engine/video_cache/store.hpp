#pragma once
// The frame cache's state and file work, driven by one owner at a time (the cache task runs
// each call on the blocking pool). Folder 0700, frame files and the index 0600; the index is
// replaced whole (temp, fsync, rename).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vistrel/engine/video_cache/records.hpp"
#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::engine::video_cache {

enum class FrameCacheErrorKind { no_home, io, invalid_key, timestamp, suspended, closed };
std::string_view kind_name(FrameCacheErrorKind kind);

struct FrameCacheError {
  FrameCacheErrorKind kind = FrameCacheErrorKind::io;
  std::string context;
  std::string message;
  std::string to_string() const { return context.empty() ? message : context + ": " + message; }
};
static_assert(runtime::ComponentError<FrameCacheError>);

// "$XDG_CACHE_HOME" when absolute, else "$HOME/.cache" (HOME set and not empty, else the user
// database's home), then "vistrel/frames". `no_home` when neither gives a folder.
std::expected<std::filesystem::path, FrameCacheError> default_frame_cache_dir();
FrameCacheConfig frame_cache_config(std::filesystem::path cache_dir);

struct CachedFrameHit {
  std::string bytes;
  CachedFrameMetadata metadata;
  UtcTime timestamp{};
  std::string video_path;
};

using FrameCacheKey = std::pair<UtcTime, std::string>;  // time, then the path byte by byte

class FrameCacheStore {
 public:
  // `sample`: whether a lookup whose length matches verifies its checksum (one in a hundred).
  explicit FrameCacheStore(FrameCacheConfig config, std::function<bool()> sample = {});

  const FrameCacheConfig& config() const { return config_; }
  std::filesystem::path index_path() const { return config_.cache_dir / "cache_index.bin"; }
  std::size_t size() const { return index_.size(); }
  std::uint64_t total_size() const { return total_size_; }
  std::uint64_t cap_bytes() const;

  // Creation: the folder, then the index loaded, or the empty index written when none exists.
  std::expected<void, FrameCacheError> open();
  void load();
  std::expected<void, FrameCacheError> save() const;

  std::expected<std::optional<CachedFrameHit>, FrameCacheError> get(std::string_view key) const;
  std::expected<void, FrameCacheError> store(std::string_view key, std::string_view bytes,
                                             std::vector<db::AudioEntry> audio, const db::OCREntry& ocr, UtcTime now);
  // Entries older than the retention, or every entry when the cache was over its cap.
  std::expected<void, FrameCacheError> cleanup(UtcTime now);
  // Every entry and every file of the folder gone, the empty index written.
  std::expected<void, FrameCacheError> purge();

 private:
  struct Entry {
    CachedFrame record;
    std::filesystem::path file;
    std::uint64_t counted = 0;  // what this entry added to total_size
  };
  void insert(FrameCacheKey key, Entry entry);

  FrameCacheConfig config_;
  std::function<bool()> sample_;
  std::map<FrameCacheKey, Entry> index_;
  std::uint64_t total_size_ = 0;
};

}  // namespace vistrel::engine::video_cache
