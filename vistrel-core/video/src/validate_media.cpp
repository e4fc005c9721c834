#include "vistrel/core/video/validate_media.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "vistrel/core/ffmpeg/child_gate.hpp"
#include "vistrel/core/ffmpeg/locator.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::core::video {

boost::asio::awaitable<std::expected<void, std::string>> validate_media(std::string path) {
  auto probe = [&path]() -> std::expected<bool, std::string> {
    std::error_code ec;
    bool there = std::filesystem::exists(path, ec);
    if (ec) return std::unexpected(ec.message());
    return there;
  };
  std::expected<bool, std::string> exists = std::unexpected(std::string("background task failed"));
  try {
    exists = co_await runtime::spawn_blocking(std::move(probe));
  } catch (...) {
    co_return std::unexpected(std::string("background task failed"));
  }
  VISTREL_CO_TRY(const bool found, std::move(exists));
  if (!found) co_return std::unexpected(fmt::format("media file does not exist: {}", path));

  auto ffmpeg = ffmpeg::ffmpeg_path_cached();
  if (!ffmpeg) co_return std::unexpected(std::string("failed to find ffmpeg path"));
  Command cmd(ffmpeg->string());
  cmd.args({"-v", "error", "-i", path, "-f", "null", "-"});
  auto out = co_await ffmpeg::run_ffmpeg_child(std::move(cmd));
  if (!out) co_return std::unexpected(out.error().message);
  if (!out->status.success()) co_return std::unexpected(fmt::format("invalid media file: {}", path));
  co_return std::expected<void, std::string>{};
}

}  // namespace vistrel::core::video
