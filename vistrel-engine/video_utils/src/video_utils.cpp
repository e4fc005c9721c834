#include "vistrel/engine/video_utils/video_utils.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "vistrel/core/ffmpeg/child_gate.hpp"
#include "vistrel/core/ffmpeg/locator.hpp"
#include "vistrel/core/paths.hpp"
#include "vistrel/core/process.hpp"
#include "vistrel/core/uuid.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::engine::video_utils {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "vistrel_engine::video_utils";
constexpr double kNoDuration = std::numeric_limits<double>::max();

std::mutex g_folder_mutex;
std::optional<fs::path> g_data_dir;

std::string lossy_utf8(const std::string& s) {
  // Invalid sequences become U+FFFD.
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0;
    for (std::size_t k = 1; ok && k < len; ++k) ok = cont(k);
    if (ok && len == 2 && c < 0xC2) ok = false;
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string process_error_text(const core::ProcessError& e) {
  if (e.sys_errno != 0) return os_error_text(e.sys_errno);
  return e.message;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::optional<double> parse_double(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Removes the file on scope exit unless kept (a cancelled or failed ffmpeg leaves no partial JPEG).
struct RemoveUnlessKept {
  fs::path path;
  bool keep = false;
  explicit RemoveUnlessKept(fs::path p) : path(std::move(p)) {}
  ~RemoveUnlessKept() {
    if (!keep) ::unlink(path.c_str());
  }
};

}  // namespace

std::string locate_ffprobe(const std::string& ffmpeg) {
  fs::path candidate = fs::path(ffmpeg).parent_path() / "ffprobe";
  struct stat st {};
  if (::stat(candidate.c_str(), &st) == 0) return candidate.string();
  auto out = core::run(core::Command("which").arg("ffprobe"));
  if (out && out->status.success()) {
    std::string text = lossy_utf8(out->stdout_data);
    auto b = text.find_first_not_of(" \t\r\n");
    auto e = text.find_last_not_of(" \t\r\n");
    if (b != std::string::npos) return text.substr(b, e - b + 1);
  }
  log::warn(kTarget, "ffprobe not found alongside ffmpeg ({}) or in PATH — frame extraction from MP4 will fail",
            ffmpeg);
  return candidate.string();
}

// ---- metadata cache ----

std::optional<VideoTiming> VideoMetadataCache::get(const std::string& path) const {
  std::shared_lock lk(mutex_);
  auto it = map_.find(path);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void VideoMetadataCache::insert(const std::string& path, VideoTiming timing) {
  std::unique_lock lk(mutex_);
  if (map_.size() >= kPruneAt) {
    std::size_t n = 0;
    for (auto it = map_.begin(); it != map_.end() && n < kPruneCount; ++n) it = map_.erase(it);
    log::debug(kTarget, "Video metadata cache pruned to {} entries", map_.size());
  }
  map_.insert_or_assign(path, timing);
}

std::size_t VideoMetadataCache::size() const {
  std::shared_lock lk(mutex_);
  return map_.size();
}

void VideoMetadataCache::clear() {
  std::unique_lock lk(mutex_);
  map_.clear();
}

VideoMetadataCache& video_metadata_cache() {
  static VideoMetadataCache cache;
  return cache;
}

// ---- frame folder ----

void set_frame_folder_data_dir(const fs::path& data_dir) {
  std::lock_guard lk(g_folder_mutex);
  g_data_dir = data_dir;
}

fs::path frame_folder() {
  std::lock_guard lk(g_folder_mutex);
  fs::path base = g_data_dir ? *g_data_dir : core::default_data_dir();
  return base / "tmp" / "vistrel_frames";
}

std::expected<void, std::string> ensure_private_frame_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error_text(errno));
  // O_NOFOLLOW: a link planted in place of the folder is refused, not followed.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("frame folder {} is not private", folder.string()));
  struct stat st {};
  int rc = ::fstat(fd, &st);
  ::close(fd);
  if (rc != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::unexpected(fmt::format("frame folder {} is not private", folder.string()));
  return {};
}

// ---- seek ----

double frame_seek_seconds(std::int64_t offset_index, VideoTiming timing) {
  double fps = timing.fps;
  double t = static_cast<double>(offset_index) / fps;
  // The probed duration is rounded (7 frames at 30 fps read 0.233333 s): a hair of slack keeps
  // the last frame from being counted away.
  double total = std::floor(timing.duration * fps + 0.01);
  double last = total > 0 ? (total - 1) / fps : 0.0;
  if (t > last) {
    log::debug(kTarget, "offset {}s exceeds last frame at {}s (video duration: {}s, fps: {}, frames: {}), clamping", t,
               last, timing.duration, fps, total);
    t = std::max(last, 0.0);
  }
  return t;
}

// Truncated, never rounded up: ffmpeg drops the frames before the seek point, so 0.0667 s
// written as "0.067" would serve the next frame.
std::string seek_text(double seconds) {
  const double millis = std::floor(seconds * 1000.0);
  return fmt::format("{:.3f}", millis / 1000.0);
}

// ---- probe ----

asio::awaitable<std::expected<VideoTiming, std::string>> probe_video_timing(const std::string& file_path,
                                                                            const std::string& ffmpeg) {
  if (auto hit = video_metadata_cache().get(file_path)) {
    log::debug(kTarget, "Video metadata cache HIT for {}: fps={}, duration={}", file_path, hit->fps, hit->duration);
    co_return *hit;
  }
  log::debug(kTarget, "Video metadata cache MISS for {}, calling ffprobe", file_path);
  auto locate_job = [&ffmpeg]() { return locate_ffprobe(ffmpeg); };
  std::string ffprobe = co_await runtime::spawn_blocking(std::move(locate_job));
  core::Command cmd(ffprobe);
  cmd.args({"-v", "quiet", "-print_format", "json", "-select_streams", "v:0", "-show_entries",
            "stream=r_frame_rate,avg_frame_rate:format=duration", "-show_format", file_path});
  auto out = co_await core::ffmpeg::run_ffmpeg_child(std::move(cmd));
  std::optional<std::string> failure;
  nlohmann::json doc;
  if (!out) {
    failure = process_error_text(out.error());
  } else if (!out->status.success()) {
    failure = "ffprobe failed: " + lossy_utf8(out->stderr_data);
  } else {
    std::string text = lossy_utf8(out->stdout_data);
    log::debug(kTarget, "ffprobe output: {}", text);
    try {
      doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
      failure = e.what();
    }
  }
  if (failure) {
    std::string low = lower(*failure);
    if (low.find("moov") != std::string::npos || low.find("invalid data") != std::string::npos)
      co_return std::unexpected(fmt::format("VIDEO_CORRUPTED: cannot read metadata from {} - {}", file_path, *failure));
    if (low.find("no such file") != std::string::npos || low.find("os error 2") != std::string::npos)
      co_return std::unexpected(fmt::format(
          "FFPROBE_NOT_FOUND: cannot extract frame from {} - ffprobe binary not found. Ensure ffprobe is installed "
          "alongside ffmpeg. Error: {}",
          file_path, *failure));
    log::error(kTarget, "failed to get video metadata, using defaults: {}", *failure);
    co_return VideoTiming{1.0, kNoDuration};
  }
  VideoTiming t{1.0, kNoDuration};
  if (doc.is_object()) {
    auto s = doc.find("streams");
    if (s != doc.end() && s->is_array() && !s->empty() && (*s)[0].is_object()) {
      const auto& stream = (*s)[0];
      auto rate = [&stream](const char* member) -> std::optional<double> {
        auto r = stream.find(member);
        if (r == stream.end() || !r->is_string()) return std::nullopt;
        std::vector<double> nums;
        std::string_view rest = r->get_ref<const std::string&>();
        while (true) {
          auto slash = rest.find('/');
          if (auto v = parse_double(rest.substr(0, slash))) nums.push_back(*v);
          if (slash == std::string_view::npos) break;
          rest.remove_prefix(slash + 1);
        }
        if (nums.size() != 2 || nums[1] == 0) return std::nullopt;  // 1.0, the default
        return nums[0] / nums[1];
      };
      // r_frame_rate is ffprobe's guess at a base rate: for a chunk of n frames over n - 1
      // seconds it reads 101/4 or 20/1 where the frames lie 100/99 or 20/19 apart, which
      // would serve the wrong frame. The average rate is the chunk's own; it wins when known.
      auto avg = rate("avg_frame_rate");
      if (avg && *avg > 0) {
        t.fps = *avg;
      } else if (auto r = rate("r_frame_rate")) {
        t.fps = *r;
      }
    }
    auto f = doc.find("format");
    if (f != doc.end() && f->is_object()) {
      auto d = f->find("duration");
      if (d != f->end() && d->is_string()) {
        if (auto v = parse_double(d->get_ref<const std::string&>())) t.duration = *v;
      }
    }
  }
  log::debug(kTarget, "Video FPS: {}, Duration: {}s", t.fps, t.duration);
  video_metadata_cache().insert(file_path, t);
  co_return t;
}

// ---- extraction ----

asio::awaitable<std::expected<std::string, std::string>> extract_chunk_frame(std::string file_path,
                                                                             std::string jpeg_quality,
                                                                             std::int64_t offset_index) {
  auto ffmpeg = core::ffmpeg::ffmpeg_path_cached();
  if (!ffmpeg) co_return std::unexpected(std::string("failed to find ffmpeg path"));
  struct stat st {};
  if (::stat(file_path.c_str(), &st) != 0) co_return std::unexpected("VIDEO_NOT_FOUND: " + file_path);
  auto size_job = [&file_path]() -> std::optional<std::uint64_t> {
    struct stat s {};
    if (::stat(file_path.c_str(), &s) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(s.st_size);
  };
  auto size = co_await runtime::spawn_blocking(std::move(size_job));
  if (size) {
    if (*size == 0) co_return std::unexpected("VIDEO_CORRUPTED: empty file " + file_path);
    if (*size < 1024)
      co_return std::unexpected(fmt::format("VIDEO_CORRUPTED: file too small ({} bytes) {}", *size, file_path));
  }
  std::string ffmpeg_text = ffmpeg->string();
  VISTREL_CO_TRY(auto timing, co_await probe_video_timing(file_path, ffmpeg_text));
  std::string seek = seek_text(frame_seek_seconds(offset_index, timing));

  fs::path folder = frame_folder();
  auto folder_job = [&folder]() { return ensure_private_frame_folder(folder); };
  VISTREL_CO_TRY_VOID(co_await runtime::spawn_blocking(std::move(folder_job)));
  fs::path output = folder / fmt::format("frame_{}_{}.jpg", offset_index, core::random_uuid_v4());
  log::debug(kTarget, "extracting frame from {} at offset {} and fps {} to {}", file_path, seek, timing.fps,
             output.string());

  core::Command cmd(ffmpeg_text);
  cmd.args({"-ss", seek, "-i", file_path, "-vf", "scale=iw:ih,format=yuvj420p", "-vframes", "1", "-c:v", "mjpeg",
            "-strict", "unofficial", "-pix_fmt", "yuvj420p", "-q:v", jpeg_quality, "-y", output.string()});
  {
    std::string shown = ffmpeg_text;
    for (const auto& a : cmd.arguments()) shown += " \"" + a + "\"";
    log::debug(kTarget, "ffmpeg command: {}", shown);
  }
  RemoveUnlessKept partial(output);
  auto out = co_await core::ffmpeg::run_ffmpeg_child(std::move(cmd));
  if (!out) co_return std::unexpected(process_error_text(out.error()));
  if (!out->status.success()) {
    std::string err = lossy_utf8(out->stderr_data);
    log::info(kTarget, "ffmpeg error: {}", err);
    co_return std::unexpected("ffmpeg process failed: " + err);
  }
  if (::stat(output.c_str(), &st) != 0)
    co_return std::unexpected(std::string("failed to extract frame: file not created"));
  partial.keep = true;
  if (auto h = runtime::Handle::current()) {
    auto purge = purge_stale_frame_files(folder);
    runtime::spawn(*h, "purge_stale_frame_files", std::move(purge));
  }
  co_return output.string();
}

// ---- clean-up ----

asio::awaitable<void> purge_stale_frame_files(fs::path folder, std::chrono::seconds max_age) {
  auto job = [&folder, max_age]() {
    auto cutoff = std::chrono::system_clock::now() - max_age;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
      log::error(kTarget, "Failed to cleanup old frames: {}", os_error_text(ec.value()));
      return;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      auto mtime =
          std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (mtime >= cutoff) continue;
      if (::unlink(it->path().c_str()) != 0 && errno != ENOENT)
        log::error(kTarget, "Failed to remove old frame: {}", os_error_text(errno));
    }
    if (ec) log::error(kTarget, "Failed to cleanup old frames: {}", os_error_text(ec.value()));
  };
  co_await runtime::spawn_blocking(std::move(job));
}

void purge_extracted_frames() {
  fs::path folder = frame_folder();
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(it->path().c_str());
  }
}

}  // namespace vistrel::engine::video_utils
