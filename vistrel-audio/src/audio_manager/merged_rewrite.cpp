#include "vistrel/audio/audio_manager/merged_rewrite.hpp"

#include <cerrno>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "vistrel/audio/utils/ffmpeg.hpp"
#include "vistrel/core/ffmpeg/child_gate.hpp"
#include "vistrel/core/ffmpeg/locator.hpp"
#include "vistrel/core/process.hpp"
#include "vistrel/core/utf8.hpp"
#include "vistrel/core/video/export_names.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::audio::audio_manager {
namespace {

constexpr std::string_view kTarget = "vistrel_audio::audio_manager::reconciliation";

std::uint64_t epoch_millis(std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

boost::asio::awaitable<std::expected<void, AudioError>> rewrite_task(std::filesystem::path chunk_path,
                                                                     std::vector<float> samples,
                                                                     std::uint32_t sample_rate) {
  // One ffmpeg child among the process's others: the permit is held until the encoder is done.
  auto permit = co_await core::ffmpeg::ffmpeg_child_gate().enter();
  if (!permit) {
    co_return std::unexpected(audio_error(AudioErrorKind::ffmpeg, "ffmpeg gate: " + permit.error().to_string()));
  }
  auto job = [&] { return rewrite_chunk_file(chunk_path, samples, sample_rate); };
  co_return co_await runtime::spawn_blocking(job);
}

}  // namespace

std::filesystem::path merged_temp_path(const std::filesystem::path& chunk_path,
                                       std::chrono::system_clock::time_point now) {
  const std::string file = chunk_path.filename().string();
  const std::string name = file.empty() || !core::is_valid_utf8(file) ? std::string("audio") : file;
  const std::string temp = fmt::format("{}.merged-{}.tmp.mp4", name, epoch_millis(now));
  if (chunk_path.has_filename()) return chunk_path.parent_path() / temp;
  return chunk_path / temp;
}

std::expected<std::filesystem::path, AudioError> encode_merged_temp(const std::filesystem::path& chunk_path,
                                                                    std::span<const float> samples,
                                                                    std::uint32_t sample_rate) {
  const auto temp = merged_temp_path(chunk_path, std::chrono::system_clock::now());
  std::error_code ignored;
  if (auto encoded = encode_audio_chunk(samples, sample_rate, temp); !encoded) {
    std::filesystem::remove(temp, ignored);
    return std::unexpected(std::move(encoded).error());
  }
  return temp;
}

std::expected<void, AudioError> commit_merged_temp(const std::filesystem::path& temp,
                                                   const std::filesystem::path& chunk_path, const RenameFn& rename) {
  // rename replaces the chunk atomically: removing it first would leave no audio at all when
  // the rename then failed.
  std::error_code ec;
  if (rename) {
    ec = rename(temp, chunk_path);
  } else {
    std::filesystem::rename(temp, chunk_path, ec);
  }
  if (!ec) return {};
  std::error_code ignored;
  std::filesystem::remove(temp, ignored);
  return std::unexpected(audio_error(
      AudioErrorKind::io,
      fmt::format("failed to replace {} with merged audio: {}", core::utf8_lossy(chunk_path.string()), ec.message())));
}

std::expected<void, AudioError> rewrite_chunk_file(const std::filesystem::path& chunk_path,
                                                   std::span<const float> samples, std::uint32_t sample_rate,
                                                   const RenameFn& rename) {
  auto temp = encode_merged_temp(chunk_path, samples, sample_rate);
  if (!temp) return std::unexpected(std::move(temp).error());
  return commit_merged_temp(*temp, chunk_path, rename);
}

std::vector<std::string> concat_arguments(const std::string& list_path, const std::string& output_path) {
  // The list names only "file:" paths; nothing else may be opened through it.
  return {"-hide_banner",        "-loglevel",  "error", "-nostdin", "-f",       "concat", "-safe", "0",
          "-protocol_whitelist", "file",       "-i",    list_path,  "-map",     "0:a:0",  "-c",    "copy",
          "-movflags",           "+faststart", "-f",    "mp4",      output_path};
}

std::expected<std::filesystem::path, AudioError> concat_merged_temp(const std::filesystem::path& chunk_path,
                                                                    const std::vector<std::filesystem::path>& inputs) {
  const auto ffmpeg = core::ffmpeg::ffmpeg_path_cached();
  if (!ffmpeg)
    return std::unexpected(audio_error(AudioErrorKind::ffmpeg, "ffmpeg not found in PATH or bundled binaries"));
  // "inpoint 0" drops each file's encoder priming (the packets its edit list skips); copied as
  // they are, they would lengthen the merged audio by a frame per chunk.
  std::string list = "ffconcat version 1.0\n";
  for (const auto& input : inputs) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(input, ec);
    const std::string text = absolute.string();
    if (ec || text.find_first_of("\r\n") != std::string::npos || !core::is_valid_utf8(text)) {
      return std::unexpected(audio_error(
          AudioErrorKind::io, fmt::format("cannot list {} for a stream copy", core::utf8_lossy(input.string()))));
    }
    list += fmt::format("file 'file:{}'\ninpoint 0\n", core::video::concat_list_quote(absolute));
  }
  const auto temp = merged_temp_path(chunk_path, std::chrono::system_clock::now());
  auto list_path = temp;
  list_path += ".ffconcat";
  const int fd = ::open(list_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(
        audio_error(AudioErrorKind::io, fmt::format("failed to create {}: {}", core::utf8_lossy(list_path.string()),
                                                    std::generic_category().message(errno))));
  }
  std::size_t written = 0;
  while (written < list.size()) {
    const auto n = ::write(fd, list.data() + written, list.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::error_code ignored;
  if (written != list.size()) {
    std::filesystem::remove(list_path, ignored);
    return std::unexpected(
        audio_error(AudioErrorKind::io, fmt::format("failed to write {}", core::utf8_lossy(list_path.string()))));
  }
  core::Command cmd(ffmpeg->string());
  cmd.args(concat_arguments(list_path.string(), temp.string()))
      .stdin_to(core::Stdio::null())
      .stdout_to(core::Stdio::pipe())
      .stderr_to(core::Stdio::pipe());
  auto done = core::run(cmd);
  std::filesystem::remove(list_path, ignored);
  std::optional<std::string> failure;
  if (!done) {
    failure = fmt::format("failed to run ffmpeg for a stream copy: {}", done.error().message);
  } else if (!done->status.success()) {
    failure = fmt::format("ffmpeg stream copy failed: {}", core::utf8_lossy(done->stderr_data));
  }
  if (failure) {
    std::filesystem::remove(temp, ignored);
    return std::unexpected(audio_error(AudioErrorKind::ffmpeg, std::move(*failure)));
  }
  return temp;
}

runtime::JoinHandle<std::expected<std::filesystem::path, AudioError>> merge_batch_temp_job(
    std::filesystem::path chunk_path, std::vector<std::filesystem::path> inputs, bool same_format,
    std::shared_ptr<const std::vector<float>> samples, std::uint32_t sample_rate) {
  auto task = [](std::filesystem::path p, std::vector<std::filesystem::path> files, bool copy,
                 std::shared_ptr<const std::vector<float>> s,
                 std::uint32_t rate) -> boost::asio::awaitable<std::expected<std::filesystem::path, AudioError>> {
    auto permit = co_await core::ffmpeg::ffmpeg_child_gate().enter();
    if (!permit) {
      co_return std::unexpected(audio_error(AudioErrorKind::ffmpeg, "ffmpeg gate: " + permit.error().to_string()));
    }
    auto job = [&]() -> std::expected<std::filesystem::path, AudioError> {
      if (copy) {
        auto copied = concat_merged_temp(p, files);
        if (copied) return copied;
        log::warn(kTarget, "merged audio: joining {} chunk files as they are failed, encoding them instead: {}",
                  files.size(), copied.error().to_string());
      }
      return encode_merged_temp(p, *s, rate);
    };
    co_return co_await runtime::spawn_blocking(job);
  };
  return runtime::spawn("merged-audio-write",
                        task(std::move(chunk_path), std::move(inputs), same_format, std::move(samples), sample_rate));
}

runtime::JoinHandle<std::expected<void, AudioError>> rewrite_chunk_with_merged_audio(std::filesystem::path chunk_path,
                                                                                     std::vector<float> samples,
                                                                                     std::uint32_t sample_rate) {
  return runtime::spawn("merged-audio-rewrite", rewrite_task(std::move(chunk_path), std::move(samples), sample_rate));
}

}  // namespace vistrel::audio::audio_manager
