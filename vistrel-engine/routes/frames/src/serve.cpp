// Reply forms of a frame image file, and extraction of video-backed frames.
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vistrel/core/http_client.hpp"
#include "vistrel/core/pii_regions.hpp"
#include "vistrel/core/process.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/engine/routes/frames/frames.hpp"
#include "vistrel/engine/server/frame_path_cache.hpp"
#include "vistrel/engine/video_utils/image.hpp"
#include "vistrel/engine/video_utils/video_utils.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/screen/ocr.hpp"

namespace vistrel::engine::routes::frames {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "vistrel_engine::routes::frames";
constexpr std::size_t kReadPiece = 4096;
constexpr std::size_t kReadsPerPiece = 16;

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

struct OpenFile {
  explicit OpenFile(int f) : fd(f) {}
  core::UniqueFd fd;
};

asio::awaitable<std::optional<std::string>> read_piece(std::shared_ptr<OpenFile> file) {
  // Reads of 4096 bytes, up to 16 of them per trip to the blocking pool (one trip per read
  // made the pool hand-off dominate the cost of a snapshot).
  auto job = [&file]() -> std::optional<std::string> {
    std::string buf(kReadPiece * kReadsPerPiece, '\0');
    std::size_t have = 0;
    while (have < buf.size()) {
      ssize_t n = ::read(file->fd.get(), buf.data() + have, kReadPiece);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // end of file, or a read error ends the body
      have += static_cast<std::size_t>(n);
    }
    if (have == 0) return std::nullopt;
    buf.resize(have);
    return buf;
  };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

Response redaction_failed(std::string_view why) {
  return Response::json_error(500, fmt::format("PII redaction failed: {}", why));
}

std::string labels_text(const std::vector<core::PiiRegion>& regions) {
  std::string out = "[";
  for (std::size_t i = 0; i < regions.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + regions[i].label + "\"";
  }
  return out + "]";
}

// What the blocking pool hands back from decode, detection and blur.
struct RedactOutcome {
  std::optional<std::string> error;  // decode or blur failure
  std::string stage;                 // "decode" or "blur"
  std::vector<core::PiiRegion> regions;
  std::string jpeg;
};

}  // namespace

asio::awaitable<Response> serve_frame_file(std::string path) {
  auto open_job = [&path]() -> std::expected<int, int> {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      int e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      ::close(fd);
      return std::unexpected(e);
    }
    return fd;
  };
  auto opened = co_await runtime::spawn_blocking(std::move(open_job));
  if (!opened) {
    std::uint16_t status = opened.error() == ENOENT ? 404 : 500;
    co_return Response::json_error(status, "Failed to open file: " + os_error_text(opened.error()));
  }
  auto file = std::make_shared<OpenFile>(*opened);
  server::BodyProducer next = [file]() { return read_piece(file); };
  Response r = Response::stream(200, "image/jpeg", std::move(next));
  r.headers.add("cache-control", "public, max-age=604800");
  co_return r;
}

asio::awaitable<Response> serve_redacted_frame(std::int64_t frame_id, std::string path,
                                               std::shared_ptr<AppState> state) {
  auto read_job = [&path]() -> std::expected<std::string, int> {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    core::UniqueFd guard(fd);
    std::string data;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(errno);
      if (n == 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
  };
  auto bytes = co_await runtime::spawn_blocking(std::move(read_job));
  if (!bytes) {
    std::string e = os_error_text(bytes.error());
    log::error(kTarget, "Failed to read frame file for PII redaction: {}", e);
    co_return redaction_failed(e);
  }
  if (!state || !state->db) {
    log::error(kTarget, "Failed to get OCR data for frame {}: {}", frame_id, "no database");
    co_return redaction_failed("no database");
  }
  auto text = co_await state->db->get_frame_text_json(frame_id);
  if (!text) {
    std::string e = text.error().to_string();
    log::error(kTarget, "Failed to get OCR data for frame {}: {}", frame_id, e);
    co_return redaction_failed(e);
  }
  if (!*text) {
    log::debug(kTarget, "No OCR data for frame {}, serving unredacted", frame_id);
    co_return co_await serve_frame_file(std::move(path));
  }
  auto words = screen::json_parse_ocr_word_list(**text);
  if (!words) {
    std::string e = words.error().to_string();
    log::debug(kTarget, "Failed to parse OCR text_json: {}", e);
    co_return redaction_failed(e);
  }
  auto work = [&bytes, &words]() -> RedactOutcome {
    RedactOutcome o;
    auto img = video_utils::decode_image(*bytes);
    if (!img) {
      o.error = img.error();
      o.stage = "decode";
      return o;
    }
    o.regions = core::find_pii_regions(*words, img->width, img->height);
    if (o.regions.empty()) return o;
    video_utils::blur_regions(*img, o.regions);
    auto jpeg = video_utils::encode_jpeg(*img, 85);
    if (!jpeg) {
      o.error = jpeg.error();
      o.stage = "blur";
      return o;
    }
    o.jpeg = std::move(*jpeg);
    return o;
  };
  RedactOutcome out = co_await runtime::spawn_blocking(std::move(work));
  if (out.error && out.stage == "decode") {
    log::error(kTarget, "Failed to load image for PII detection: {}", *out.error);
    co_return redaction_failed(*out.error);
  }
  if (out.regions.empty()) {
    log::debug(kTarget, "No PII detected in frame {}", frame_id);
    co_return co_await serve_frame_file(std::move(path));
  }
  log::debug(kTarget, "Detected {} PII regions in frame {}: {}", out.regions.size(), frame_id,
             labels_text(out.regions));
  if (out.error) {
    log::error(kTarget, "Failed to redact PII from frame {}: {}", frame_id, *out.error);
    co_return redaction_failed(*out.error);
  }
  Response r = Response::bytes_with(200, "image/jpeg", std::move(out.jpeg));
  r.headers.add("cache-control", "no-cache");
  r.headers.add("x-pii-redacted", "true");
  r.headers.add("x-pii-regions-count", std::to_string(out.regions.size()));
  co_return r;
}

std::string_view jpeg_qscale_for(std::string_view video_quality) {
  if (video_quality == "max") return "2";
  if (video_quality == "high") return "4";
  if (video_quality == "low") return "18";
  return "10";
}

asio::awaitable<std::expected<Response, std::string>> extract_and_serve_frame(std::string file_path,
                                                                              std::int64_t frame_id,
                                                                              std::int64_t offset_index,
                                                                              std::shared_ptr<AppState> state,
                                                                              bool redact_pii) {
  if (!state || !state->frame_extraction_permits)
    co_return std::unexpected(std::string("frame extraction semaphore closed"));
  auto permit = co_await state->frame_extraction_permits->acquire();
  if (!permit) co_return std::unexpected(std::string("frame extraction semaphore closed"));
  if (!state->data_dir.empty()) video_utils::set_frame_folder_data_dir(state->data_dir);
  std::string quality(jpeg_qscale_for(state->video_quality));
  VISTREL_CO_TRY(auto extracted, co_await video_utils::extract_chunk_frame(file_path, quality, offset_index));
  if (redact_pii) {
    Response r = co_await serve_redacted_frame(frame_id, extracted, state);
    if (r.status != 200) co_return std::unexpected("PII redaction failed: " + core::reason_phrase(r.status));
    co_return r;
  }
  if (state->frame_source_cache) {
    if (auto g = state->frame_source_cache->try_lock()) g->put(frame_id, extracted, state->frame_source_cache->now());
  }
  Response r = co_await serve_frame_file(extracted);
  if (r.status != 200) co_return std::unexpected("Failed to serve file: " + core::reason_phrase(r.status));
  co_return r;
}

}  // namespace vistrel::engine::routes::frames
