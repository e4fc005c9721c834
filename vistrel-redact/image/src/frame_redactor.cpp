#include "vistrel/redact/image/frame_redactor.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/pool.hpp"
#include "vistrel/db/sqlite.hpp"
#include "vistrel/files/file_ops.hpp"
#include "vistrel/redact/pipeline.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::redact::image {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "vistrel_redact::image::frame_redactor";

constexpr std::string_view kPendingFrame =
    "SELECT id, name FROM frames WHERE name IS NOT NULL AND image_redacted_at IS NULL AND ( strftime('%s','now') - "
    "CAST(strftime('%s', timestamp) AS INTEGER) ) >= ?1 ORDER BY id DESC LIMIT 1";
constexpr std::string_view kMarkDone = "UPDATE frames SET image_redacted_at = strftime('%s','now') WHERE id = ?1";
// Skipped frames (no still image, or set aside after repeated failures) carry minus the time, so
// that they can be told apart from redacted ones and found again.
constexpr std::string_view kMarkSkipped =
    "UPDATE frames SET image_redacted_at = -CAST(strftime('%s','now') AS INTEGER) WHERE id = ?1";

RedactError runtime_error(std::string message) { return RedactError{RedactError::Runtime{std::move(message)}, {}}; }
RedactError database_error(const db::DbError& e) { return RedactError{RedactError::Database{e.to_string()}, {}}; }

std::string errno_text(int err) { return std::generic_category().message(err); }

struct PendingFrame {
  std::int64_t id = 0;
  std::string name;
};

std::expected<std::vector<std::uint8_t>, std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(errno_text(errno));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(errno_text(errno));
  return bytes;
}

// Stamps go through the write queue, ordered with every other write and still while the vault
// holds the queue.
boost::asio::awaitable<std::expected<void, RedactError>> stamp(const db::DatabaseManager& db, std::int64_t id,
                                                               std::string_view sql) {
  std::vector<db::SqlParam> params;
  params.emplace_back(id);
  auto r = co_await db.execute_queued(std::string(sql), std::move(params));
  if (!r) co_return std::unexpected(database_error(r.error()));
  co_return std::expected<void, RedactError>{};
}

}  // namespace

ImageRedactionPolicy image_redaction_policy_from_labels(const std::vector<std::string>& labels) {
  ImageRedactionPolicy policy;
  policy.categories = enabled_categories_from_labels(labels);
  return policy;
}

std::size_t black_out(RgbImage& image, std::span<const ImageDetection> detections, const ImageRedactionPolicy& policy) {
  const std::uint32_t W = image.width, H = image.height;
  std::size_t painted = 0;
  for (const auto& d : detections) {
    if (std::find(policy.categories.begin(), policy.categories.end(), d.category) == policy.categories.end()) continue;
    if (!(d.score >= policy.min_score)) continue;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    const auto col_end = static_cast<std::uint32_t>(
        std::min<std::uint64_t>({W, std::min<std::uint64_t>(kMax, std::uint64_t{d.x} + d.width)}));
    const auto row_end = static_cast<std::uint32_t>(
        std::min<std::uint64_t>({H, std::min<std::uint64_t>(kMax, std::uint64_t{d.y} + d.height)}));
    if (d.x >= W || d.y >= H || col_end <= d.x || row_end <= d.y) continue;
    for (std::uint32_t r = d.y; r < row_end; ++r) {
      std::uint8_t* row = image.pixels.data() + (static_cast<std::size_t>(r) * W + d.x) * 3;
      std::memset(row, 0, static_cast<std::size_t>(col_end - d.x) * 3);
    }
    ++painted;
  }
  return painted;
}

fs::path redact_temp_path(const fs::path& image) {
  std::string stem = image.stem().string();
  std::string ext = image.has_extension() ? image.extension().string().substr(1) : std::string();
  if (stem.empty()) stem = "frame";
  if (ext.empty()) ext = "jpg";
  return image.parent_path() / fmt::format("{}.redact-tmp.{}", stem, ext);
}

std::expected<void, RedactError> replace_image_file(const fs::path& path, const RgbImage& image) {
  const fs::path tmp = redact_temp_path(path);
  const std::string tmp_s = tmp.string(), path_s = path.string();
  auto format = format_for_extension(path.has_extension() ? path.extension().string().substr(1) : std::string());
  if (!format) return std::unexpected(runtime_error(fmt::format("encode {}: not a still-image extension", tmp_s)));
  // The replacement keeps the original's permission bits; until then it is the owner's alone.
  mode_t mode = 0600;
  if (struct stat st{}; ::stat(path_s.c_str(), &st) == 0) mode = st.st_mode & 07777;
  auto& ops = files::file_ops();
  const int fd = ops.open(tmp_s.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(runtime_error(fmt::format("create {}: {}", tmp_s, errno_text(errno))));
  auto fail = [&](std::string_view step) {
    const int err = errno;
    ops.close(fd);
    return std::unexpected(runtime_error(fmt::format("{} {}: {}", step, tmp_s, errno_text(err))));
  };
  // A leftover temporary file keeps its old mode through O_TRUNC: narrow it before writing.
  if (ops.fchmod(fd, 0600) != 0) return fail("create");
  auto encoded = encode_rgb(image, *format, 75);
  if (!encoded) {
    ops.close(fd);
    return std::unexpected(runtime_error(fmt::format("encode {}: {}", tmp_s, encoded.error())));
  }
  constexpr std::size_t kChunk = 8192;
  for (std::size_t off = 0; off < encoded->size();) {
    const std::size_t n = std::min(kChunk, encoded->size() - off);
    const ssize_t w = ops.write(fd, encoded->data() + off, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail("flush");
    }
    off += static_cast<std::size_t>(w);
  }
  if (ops.fsync(fd) != 0) return fail("fsync");
  if (ops.fchmod(fd, mode) != 0) return fail("close");
  if (ops.close(fd) != 0) {
    return std::unexpected(runtime_error(fmt::format("close {}: {}", tmp_s, errno_text(errno))));
  }
  if (ops.rename(tmp_s.c_str(), path_s.c_str()) != 0) {
    const int err = errno;
    ops.unlink(tmp_s.c_str());
    return std::unexpected(runtime_error(fmt::format("rename {} → {}: {}", tmp_s, path_s, errno_text(err))));
  }
  files::fsync_parent_folder(path);
  return {};
}

std::string_view pending_frame_query() { return kPendingFrame; }

FrameRedactor::FrameRedactor(std::shared_ptr<db::DatabaseManager> db, std::shared_ptr<ImagePiiDetector> detector,
                             ImageRedactionPolicy policy, std::int64_t min_age_secs)
    : db_(std::move(db)), detector_(std::move(detector)), policy_(std::move(policy)), min_age_secs_(min_age_secs) {}

boost::asio::awaitable<std::expected<FrameOutcome, RedactError>> FrameRedactor::redact_next() {
  const std::int64_t min_age = min_age_secs_;
  auto select = [min_age](db::Connection& conn) -> db::DbResult<std::optional<PendingFrame>> {
    auto st = conn.cached(kPendingFrame);
    if (!st) return std::unexpected(st.error());
    st->bind_int64(1, min_age);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<PendingFrame>{};
    auto id = st->get<std::int64_t>(0);
    if (!id) return std::unexpected(id.error());
    auto name = st->get<std::string>(1);
    if (!name) return std::unexpected(name.error());
    return std::optional<PendingFrame>(PendingFrame{*id, std::move(*name)});
  };
  auto pool = db_->read_pool();
  auto picked = co_await pool->with_connection(std::move(select));
  if (!picked) co_return std::unexpected(database_error(picked.error()));
  if (!*picked) co_return FrameOutcome::nothing_pending;
  const PendingFrame frame = std::move(**picked);

  const fs::path path(frame.name);
  if (struct stat st{}; ::stat(frame.name.c_str(), &st) != 0) {
    log::debug(kTarget, "frame jpg missing — marking redacted to skip frame={} path={}", frame.id, frame.name);
    auto r = co_await stamp(*db_, frame.id, kMarkSkipped);
    if (!r) co_return std::unexpected(r.error());
    ++stats_.skipped_missing;
    co_return FrameOutcome::skipped;
  }
  if (!path.has_extension() || !format_for_extension(path.extension().string().substr(1))) {
    log::debug(kTarget,
               "frames.name is not a still-image path (likely mp4 chunk) — marking redacted to skip frame={} path={}",
               frame.id, frame.name);
    auto r = co_await stamp(*db_, frame.id, kMarkSkipped);
    if (!r) co_return std::unexpected(r.error());
    ++stats_.skipped_missing;
    co_return FrameOutcome::skipped;
  }

  // One read serves the detector and the painting, so both see the same image.
  bool bad_image = false;
  auto work = co_await process(path, frame.name, bad_image);
  if (!work) {
    // Only an image that does not read or decode is set aside: a detector, disk or database
    // fault passes, and a frame stamped meanwhile would keep its pixels for good.
    if (!bad_image) co_return std::unexpected(work.error());
    int& failures = failures_[frame.id];
    if (++failures < kMaxFrameAttempts) co_return std::unexpected(work.error());
    log::warn(kTarget, "frame {} failed {} times; leaving its image unredacted and moving on: {}", frame.id, failures,
              work.error().to_string());
    auto r = co_await stamp(*db_, frame.id, kMarkSkipped);
    if (!r) co_return std::unexpected(r.error());
    failures_.erase(frame.id);
    ++stats_.set_aside;
    co_return FrameOutcome::skipped;
  }
  failures_.erase(frame.id);
  auto r = co_await stamp(*db_, frame.id, kMarkDone);
  if (!r) co_return std::unexpected(r.error());
  ++stats_.redacted;
  co_return FrameOutcome::redacted;
}

boost::asio::awaitable<std::expected<void, RedactError>> FrameRedactor::process(const fs::path& path,
                                                                                const std::string& name,
                                                                                bool& bad_image) {
  // The bytes and pixels stay in this frame: returning them through the blocking job trips a
  // GCC 12 false positive (free-nonheap-object).
  std::vector<std::uint8_t> bytes;
  RgbImage pixels;
  std::string why;
  auto read = [&]() -> bool {
    auto r = read_file(path);
    if (!r) {
      why = std::move(r.error());
      return false;
    }
    bytes = std::move(*r);
    auto decoded = decode_rgb(bytes);
    if (!decoded) {
      why = std::move(decoded.error());
      return false;
    }
    pixels = std::move(*decoded);
    return true;
  };
  if (!co_await runtime::spawn_blocking(std::move(read))) {
    bad_image = true;
    co_return std::unexpected(runtime_error(fmt::format("open {}: {}", name, why)));
  }
  const ImageRef ref{bytes.data(), bytes.size(), name};
  auto found = co_await detector_->detect(ref);
  if (!found) co_return std::unexpected(found.error());
  auto paint = [&]() -> std::expected<void, RedactError> {
    black_out(pixels, *found, policy_);
    return replace_image_file(path, pixels);
  };
  co_return co_await runtime::spawn_blocking(std::move(paint));
}

}  // namespace vistrel::redact::image
