#pragma once
// One stored frame image at a time: the newest frame at least `min_age` old whose image is
// pending is run through the image detector, the regions of the enabled categories are painted
// black and the file is replaced through a same-folder temporary file and a rename; then the
// frame is stamped. A frame whose file is missing or is no still image (a video chunk) is
// stamped with minus the current Unix time, as is one whose image failed to decode three times
// in a row.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/redact/image/codec.hpp"
#include "vistrel/redact/redaction.hpp"

namespace vistrel::db {
class DatabaseManager;
}

namespace vistrel::redact::image {

struct ImageRedactionPolicy {
  std::vector<RedactionCategory> categories{RedactionCategory::Secret};
  float min_score = 0.5f;
};

// The pipeline's enabled categories of the labels (Secret first; sub-types play no part) and the
// minimum score 0.5.
ImageRedactionPolicy image_redaction_policy_from_labels(const std::vector<std::string>& labels);

// Paints the detections the policy keeps black, clipped to the image; the number painted.
std::size_t black_out(RgbImage& image, std::span<const ImageDetection> detections, const ImageRedactionPolicy& policy);

// "{stem}.redact-tmp.{ext}" beside the image ("frame" / "jpg" when missing).
std::filesystem::path redact_temp_path(const std::filesystem::path& image);

// Encodes the image by the extension of `path` and replaces the file: a temporary file made 0600,
// written, synced, given the original file's mode and renamed over it. Runtime errors carry
// "create {}: {}", "encode {}: {}", "flush {}: {}", "close {}: {}", "fsync {}: {}",
// "rename {} → {}: {}"; a failed rename removes the temporary file.
std::expected<void, RedactError> replace_image_file(const std::filesystem::path& path, const RgbImage& image);

// The SELECT of the pending frame (the age bound is ?1).
std::string_view pending_frame_query();

enum class FrameOutcome : std::uint8_t { nothing_pending, redacted, skipped };

struct FrameRedactorStats {
  std::uint64_t redacted = 0;
  std::uint64_t skipped_missing = 0;  // missing files and non-still paths
  std::uint64_t set_aside = 0;        // frames that failed kMaxFrameAttempts times
};

inline constexpr int kMaxFrameAttempts = 3;

class FrameRedactor {
 public:
  FrameRedactor(std::shared_ptr<db::DatabaseManager> db, std::shared_ptr<ImagePiiDetector> detector,
                ImageRedactionPolicy policy, std::int64_t min_age_secs = 60);

  // Handles the newest pending frame. An error leaves it pending, except when its image has failed
  // to read or decode three times in a row: then it is stamped negative (with a warning) so that
  // older frames are reached. Detector, disk and database faults never set a frame aside.
  boost::asio::awaitable<std::expected<FrameOutcome, RedactError>> redact_next();

  const FrameRedactorStats& stats() const { return stats_; }

 private:
  // Read, decode, detect, paint and replace one image file; `bad_image` tells a file that does
  // not read or decode from every other failure.
  boost::asio::awaitable<std::expected<void, RedactError>> process(const std::filesystem::path& path,
                                                                   const std::string& name, bool& bad_image);
  std::shared_ptr<db::DatabaseManager> db_;
  std::shared_ptr<ImagePiiDetector> detector_;
  ImageRedactionPolicy policy_;
  std::int64_t min_age_secs_;
  std::map<std::int64_t, int> failures_;  // frame id -> failures in a row
  FrameRedactorStats stats_;
};

}  // namespace vistrel::redact::image
