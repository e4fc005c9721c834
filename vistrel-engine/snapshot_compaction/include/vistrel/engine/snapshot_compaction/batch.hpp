#pragma once
// One batch of a device's JPEG snapshots into one verified H.265 chunk. A frame is re-pointed
// and its JPEG deleted only when the chunk provably holds it at its offset: ffmpeg exits 0, the
// chunk's packet count equals the frames written, and the frame reads back from the database
// with that offset. Every failure keeps the JPEGs of the frames it did not move.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/db/time.hpp"
#include "vistrel/runtime/cancellation.hpp"
#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::db {
class DatabaseManager;
}

namespace vistrel::engine::snapshot_compaction {

struct SnapshotEntry {
  std::string snapshot_path;
  std::int64_t frame_id = 0;
  std::string timestamp;  // as stored
};

struct CompactedFrame {
  std::string file_path;  // the chunk
  std::int64_t frame_id = 0;
  std::uint32_t offset_index = 0;
  double fps = 0;
  bool operator==(const CompactedFrame&) const = default;
};

struct BatchResult {
  std::vector<CompactedFrame> frames;     // empty when no chunk was kept
  std::vector<std::int64_t> undecodable;  // file there but not a readable JPEG: kept, skip it next time
  std::size_t handled = 0;                // entries looked at; a size change leaves the rest for later
};

enum class CompactionErrorKind { failed, io, database, stopped };
std::string_view kind_name(CompactionErrorKind k);

struct CompactionError {
  CompactionErrorKind kind = CompactionErrorKind::failed;
  std::string context;
  std::string message;
  std::string to_string() const { return context.empty() ? message : context + ": " + message; }
};

struct BatchOptions {
  std::chrono::milliseconds feed_pause{50};   // after each frame written to ffmpeg
  std::chrono::milliseconds group_pause{10};  // after each re-pointing group
  runtime::CancellationToken stop;            // kills ffmpeg and leaves no partial chunk
};

boost::asio::awaitable<std::expected<BatchResult, CompactionError>> compact_batch(
    std::shared_ptr<db::DatabaseManager> db, std::string device, std::vector<SnapshotEntry> batch,
    std::string video_quality, BatchOptions options = {});

// Entries over whole seconds between the first and last timestamp (at least 1), within
// 0.1 ... 30; 0.5 for a single entry. A timestamp that does not parse counts as `now`.
double batch_frame_rate(const std::vector<SnapshotEntry>& batch, db::UtcTime now);
// The shortest decimal that reads back as `rate`, never with an exponent.
std::string rate_text(double rate);
// [A-Za-z0-9_-] kept, everything else "_", at most 64 characters, so that the chunk's name
// stays one component of the snapshot folder.
std::string safe_device_name(std::string_view device);
// "compact_{safe device}_{millis}.mp4"
std::string chunk_file_name(std::string_view device, std::int64_t millis);
// The program ("nice") is not included; the first argument is "-n".
std::vector<std::string> encoder_arguments(const std::string& ffmpeg, double rate, std::string_view crf,
                                           const std::string& output);

}  // namespace vistrel::engine::snapshot_compaction
