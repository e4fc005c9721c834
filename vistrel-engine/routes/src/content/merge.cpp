// Joining video files into one MP4 with ffmpeg's concat input and stream copy.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include "vistrel/core/ffmpeg/child_gate.hpp"
#include "vistrel/core/ffmpeg/locator.hpp"
#include "vistrel/core/json_writer.hpp"
#include "vistrel/core/utf8.hpp"
#include "vistrel/core/uuid.hpp"
#include "vistrel/core/video/validate_media.hpp"
#include "vistrel/engine/api/body.hpp"
#include "vistrel/engine/api/response.hpp"
#include "vistrel/engine/video_utils/video_utils.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"

#include "../frame_data/frame_data_impl.hpp"

namespace vistrel::engine::routes::content {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vistrel_engine::routes::content";

bool has_control_bytes(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

std::expected<void, std::string> check_merge_input(const std::string& path) {
  // A newline would start a concat line of its own; other control bytes have no business here.
  // Quoted and escaped: written as it came, a newline in it would forge a log line.
  if (path.empty() || has_control_bytes(path)) return std::unexpected(fmt::format("invalid media file: {:?}", path));
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return std::unexpected(fmt::format("media file does not exist: {}", path));
  if (!S_ISREG(sb.st_mode)) return std::unexpected(fmt::format("invalid media file: {}", path));
  return {};
}

std::string concat_list_line(std::string_view path) {
  std::string escaped;
  for (char c : path) {
    if (c == '\'')
      escaped += "'\\''";
    else
      escaped.push_back(c);
  }
  // "file:" keeps a path that looks like a protocol ("http:...", "concat:...") a plain file.
  return fmt::format("file 'file:{}'\n", escaped);
}

boost::asio::awaitable<std::expected<std::string, std::string>> merge_videos(api::MergeVideosRequest request,
                                                                             std::string data_dir) {
  // Each path quoted and escaped: a newline in one would forge a log line.
  std::string listed;
  for (const auto& p : request.video_paths) listed += fmt::format("{}{:?}", listed.empty() ? "" : ", ", p);
  log::info(kTarget, "merging videos: [{}]", listed);
  const fs::path out_dir = fs::path(data_dir) / "videos";
  const fs::path output = out_dir / fmt::format("output_{}.mp4", core::random_uuid_v4());
  // Each request has a list file of its own, so concurrent merges never share one.
  const fs::path list = out_dir / fmt::format("input_list_{}.txt", core::random_uuid_v4());

  auto make_dir = [&out_dir]() -> std::expected<void, std::string> {
    std::error_code ec;
    fs::create_directories(out_dir, ec);
    if (ec) {
      log::error(kTarget, "failed to create output directory: {}", ec.message());
      return std::unexpected(fmt::format("failed to create output directory: {}", ec.message()));
    }
    return {};
  };
  VISTREL_CO_TRY_VOID(co_await runtime::spawn_blocking(make_dir));

  // One after the other: each check decodes its whole file with ffmpeg.
  std::string lines;
  for (const auto& p : request.video_paths) {
    auto check = [&p]() { return check_merge_input(p); };
    auto safe = co_await runtime::spawn_blocking(check);
    if (!safe) {
      log::error(kTarget, "invalid file in merging, skipping: {}", safe.error());
      continue;
    }
    // "./": a relative path is never read by ffmpeg as a protocol or an option.
    std::string probe_path = p.starts_with('/') ? p : "./" + p;
    auto media = co_await core::video::validate_media(std::move(probe_path));
    if (!media) {
      log::error(kTarget, "invalid file in merging, skipping: {}", media.error());
      continue;
    }
    lines += concat_list_line(p);
  }

  auto write_list = [&list, &lines]() -> std::expected<void, std::string> {
    std::ofstream f(list, std::ios::binary | std::ios::trunc);
    if (!f) return std::unexpected(std::string(std::strerror(errno)));
    f << lines;
    f.flush();
    if (!f) return std::unexpected(std::string(std::strerror(errno)));
    return {};
  };
  VISTREL_CO_TRY_VOID(co_await runtime::spawn_blocking(write_list));

  auto remove_list = [&list]() -> std::expected<void, std::string> {
    std::error_code ec;
    fs::remove(list, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
  };
  auto ffmpeg = core::ffmpeg::ffmpeg_path_cached();
  if (!ffmpeg) {
    auto ignored = co_await runtime::spawn_blocking(remove_list);
    (void)ignored;
    co_return std::unexpected(std::string("ffmpeg not found"));
  }
  core::Command cmd(ffmpeg->string());
  cmd.args({"-f", "concat", "-safe", "0", "-i", list.string(), "-c", "copy", "-y", output.string()});
  auto ran = co_await core::ffmpeg::run_ffmpeg_child(std::move(cmd));
  if (!ran) co_return std::unexpected(ran.error().to_string());
  VISTREL_CO_TRY_VOID(co_await runtime::spawn_blocking(remove_list));
  log::debug(kTarget, "ffmpeg stdout: {}", core::utf8_lossy(ran->stdout_data));
  log::debug(kTarget, "ffmpeg stderr: {}", core::utf8_lossy(ran->stderr_data));
  if (!ran->status.success())
    co_return std::unexpected(
        fmt::format("ffmpeg failed to merge videos. error: {}", core::utf8_lossy(ran->stderr_data)));
  std::error_code ec;
  bool exists = fs::exists(output, ec);
  if (ec) co_return std::unexpected(fmt::format("failed to check if output file exists: {}", ec.message()));
  if (!exists)
    co_return std::unexpected(fmt::format("ffmpeg reported success, but output file not found: {}", output.string()));
  log::info(kTarget, "videos merged successfully: {}", output.string());
  co_return core::utf8_lossy(output.string());
}

boost::asio::awaitable<Response> merge_frames_handler(Request req) {
  auto state = req.state<server::AppState>();
  auto body = co_await api::read_json_body<api::MergeVideosRequest>(req);
  if (!body) co_return body.error().into_response();
  auto merged = co_await merge_videos(std::move(*body), state->data_dir);
  if (!merged) {
    log::error(kTarget, "Failed to merge frames: {}", merged.error());
    co_return api::error_json_with_status(500, merged.error());
  }
  std::string out;
  core::JsonWriter w(out);
  w.begin_object().member("video_path", *merged).end_object();
  co_return Response::json(200, std::move(out));
}

}  // namespace vistrel::engine::routes::content
