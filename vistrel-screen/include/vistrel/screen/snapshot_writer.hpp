#pragma once
// Snapshot files of stored frames: bilinear down-scaling and baseline JPEG encoding
// (libjpeg-turbo with the standard tables scaled by the quality).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/sck_capture/pixel_buffer.hpp"

namespace vistrel::screen {

using sck_capture::RgbaFrame;

struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> data;  // width * height * 3 bytes
};

struct SnapshotError {
  enum class Kind { Io, Encode };
  Kind kind = Kind::Io;
  std::string path;  // the file or folder concerned, when there is one
  std::string message;
  std::string context;
  std::string to_string() const;  // "[<context>: ]<message>: <path>" or without the path
};
std::string_view kind_name(SnapshotError::Kind kind);
static_assert(runtime::ComponentError<SnapshotError>);

struct SnapshotSettings {
  std::filesystem::path folder;  // the data folder's "data" folder
  std::uint32_t max_width = 0;   // 0: no limit
  std::uint8_t quality = 80;
};

struct SnapshotWritten {
  std::filesystem::path path;
  std::uint32_t source_width = 0, source_height = 0;
  std::uint32_t width = 0, height = 0;
  std::uint8_t quality = 0;
};

RgbImage rgba_to_rgb(const RgbaFrame& image);
// Triangle-filter resampling to (width, height); the filter widens with the reduction.
// Fixed-point weights: within 2 levels of the exact filter, flat colours stay exact.
RgbImage scale_bilinear(const RgbImage& image, std::uint32_t width, std::uint32_t height);
// The size an image of (width, height) is written at under `max_width` (0: unchanged).
std::pair<std::uint32_t, std::uint32_t> snapshot_size(std::uint32_t width, std::uint32_t height,
                                                      std::uint32_t max_width);

// Baseline JPEG, three components, quality clamped to 1..100 (0 counts as 1).
std::expected<std::vector<std::uint8_t>, SnapshotError> encode_jpeg(const RgbImage& image, std::uint8_t quality);

// "<folder>/<YYYY-MM-DD>/<ms>_m<monitor>.jpg" for `captured_at` (UTC).
std::filesystem::path snapshot_path(const std::filesystem::path& folder,
                                    std::chrono::sys_time<std::chrono::nanoseconds> captured_at,
                                    std::uint32_t monitor_id);

// Creates the date folder, scales to the maximum width and writes the JPEG. When scaling, up to
// two short-lived helper threads scale bands of rows while the caller encodes finished ones.
std::expected<SnapshotWritten, SnapshotError> write_snapshot(
    const RgbaFrame& image, const SnapshotSettings& settings,
    std::chrono::sys_time<std::chrono::nanoseconds> captured_at, std::uint32_t monitor_id);

}  // namespace vistrel::screen
