#pragma once
// One frame of a video chunk as a JPEG file, with the chunk's frame rate and duration from
// ffprobe (cached per path) and the private folder the JPEGs go to.
//
// The folder is "<data folder>/tmp/vistrel_frames", mode 0700, made without following links
// and refused ("frame folder {} is not private") unless it is ours and closed to others.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace vistrel::engine::video_utils {

// ffprobe beside `ffmpeg`, else what `which ffprobe` prints, else the beside-path anyway.
std::string locate_ffprobe(const std::string& ffmpeg);

struct VideoTiming {
  double fps = 1.0;
  double duration = 0;
};

// Chunk path -> (fps, duration) of successful probes. Pruned by count: an insert that finds
// 1000 or more entries first drops 500 of them. The lock is never held across a child process.
class VideoMetadataCache {
 public:
  static constexpr std::size_t kPruneAt = 1000;
  static constexpr std::size_t kPruneCount = 500;
  VideoMetadataCache() { map_.reserve(112); }
  std::optional<VideoTiming> get(const std::string& path) const;
  void insert(const std::string& path, VideoTiming timing);
  std::size_t size() const;
  void clear();

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, VideoTiming> map_;
};
VideoMetadataCache& video_metadata_cache();

// Where extracted JPEGs go: "<data_dir>/tmp/vistrel_frames". Until set, the default data folder.
void set_frame_folder_data_dir(const std::filesystem::path& data_dir);
std::filesystem::path frame_folder();
// Creates the folder (0700, no link followed) or checks the one there; the error text otherwise.
std::expected<void, std::string> ensure_private_frame_folder(const std::filesystem::path& folder);

// The seek time of a frame: index / fps, clamped to the last frame when past the end.
double frame_seek_seconds(std::int64_t offset_index, VideoTiming timing);
// Exactly three decimals, truncated to the millisecond.
std::string seek_text(double seconds);

// Writes frame `offset_index` of the chunk as "frame_{index}_{uuid}.jpg" in the frame folder;
// the path, or an error text ("VIDEO_NOT_FOUND: ...", "VIDEO_CORRUPTED: ...",
// "FFPROBE_NOT_FOUND: ...", ...). A cancelled call ends ffmpeg and leaves no partial file.
boost::asio::awaitable<std::expected<std::string, std::string>> extract_chunk_frame(std::string file_path,
                                                                                    std::string jpeg_quality,
                                                                                    std::int64_t offset_index);
// The frame rate and duration of a chunk (cache, then ffprobe); an error text when the chunk is
// unreadable or ffprobe is missing, the fallback timing for other probe failures.
boost::asio::awaitable<std::expected<VideoTiming, std::string>> probe_video_timing(const std::string& file_path,
                                                                                   const std::string& ffmpeg);

// Removes files in `folder` last modified more than `max_age` ago.
boost::asio::awaitable<void> purge_stale_frame_files(std::filesystem::path folder,
                                                     std::chrono::seconds max_age = std::chrono::seconds(3600));
// Removes every extracted frame (shutdown, vault lock, deletion of frames). Blocking.
void purge_extracted_frames();

}  // namespace vistrel::engine::video_utils
