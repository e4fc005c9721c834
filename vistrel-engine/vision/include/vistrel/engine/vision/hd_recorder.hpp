#pragma once
// The HD recorder of one display: while an HD session is active it records the display as
// H.264 MP4 chunks (JPEG frames piped into ffmpeg), registers each chunk in `video_chunks` and
// writes one index row into `frames` per second of video.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/runtime/clock.hpp"
#include "vistrel/screen/monitor.hpp"

namespace vistrel::db {
class DatabaseManager;
}

namespace vistrel::engine {

class HighFpsController;

// Finds the ffmpeg program; nothing when it is not installed.
using FfmpegLookup = std::function<std::optional<std::filesystem::path>()>;
// ffmpeg on PATH (the default lookup).
std::optional<std::filesystem::path> ffmpeg_on_path();

struct HdRecorderInputs {
  screen::MonitorHandle monitor;
  std::string device_name;             // "monitor_{id}"
  std::filesystem::path snapshot_dir;  // "{data folder}/data"
  std::shared_ptr<db::DatabaseManager> db;
  std::shared_ptr<HighFpsController> controller;  // none: the task ends at once
  std::vector<std::string> ignored_windows;
  std::vector<std::string> included_windows;
  std::vector<std::string> ignored_urls;
};

struct HdRecorderOptions {
  FfmpegLookup ffmpeg_lookup = ffmpeg_on_path;
  runtime::Duration max_chunk = std::chrono::seconds(300);
  runtime::Duration idle_poll = std::chrono::milliseconds(500);
  runtime::Duration retry_delay = std::chrono::seconds(2);
  // How long ffmpeg may take to finish the file once its input is closed; then it is killed.
  std::chrono::milliseconds exit_wait{10'000};
};

// The frame rate for an HD interval: 10 for 0, 1 above 1000 ms, else 1000 / interval capped at 60.
std::uint32_t hd_fps_for_interval(std::uint64_t interval_ms);
// ffmpeg's arguments (without the program) for a chunk written to `output`.
std::vector<std::string> hd_ffmpeg_args(std::uint32_t fps, const std::filesystem::path& output);
// "{snapshot_dir}/{YYYY-MM-DD}/hd_{device}_{ms}.mp4" for the UTC time `start`.
std::filesystem::path hd_chunk_path(const std::filesystem::path& snapshot_dir, const std::string& device_name,
                                    runtime::SystemTime start);

// The task body, one per recorded display; runs until aborted (or at once ends without a controller).
boost::asio::awaitable<void> hd_recorder_loop(HdRecorderInputs inputs, HdRecorderOptions options = {});

}  // namespace vistrel::engine
