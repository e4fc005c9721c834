#include "vistrel/audio/audio_manager/merged_rewrite.hpp"

#include <system_error>

#include <fmt/format.h>

#include "vistrel/audio/utils/ffmpeg.hpp"
#include "vistrel/core/ffmpeg/child_gate.hpp"
#include "vistrel/core/utf8.hpp"

namespace vistrel::audio::audio_manager {
namespace {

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

runtime::JoinHandle<std::expected<std::filesystem::path, AudioError>> encode_merged_temp_job(
    std::filesystem::path chunk_path, std::shared_ptr<const std::vector<float>> samples, std::uint32_t sample_rate) {
  auto task = [](std::filesystem::path p, std::shared_ptr<const std::vector<float>> s,
                 std::uint32_t rate) -> boost::asio::awaitable<std::expected<std::filesystem::path, AudioError>> {
    auto permit = co_await core::ffmpeg::ffmpeg_child_gate().enter();
    if (!permit) {
      co_return std::unexpected(audio_error(AudioErrorKind::ffmpeg, "ffmpeg gate: " + permit.error().to_string()));
    }
    auto job = [&] { return encode_merged_temp(p, *s, rate); };
    co_return co_await runtime::spawn_blocking(job);
  };
  return runtime::spawn("merged-audio-encode", task(std::move(chunk_path), std::move(samples), sample_rate));
}

runtime::JoinHandle<std::expected<void, AudioError>> rewrite_chunk_with_merged_audio(std::filesystem::path chunk_path,
                                                                                     std::vector<float> samples,
                                                                                     std::uint32_t sample_rate) {
  return runtime::spawn("merged-audio-rewrite", rewrite_task(std::move(chunk_path), std::move(samples), sample_rate));
}

}  // namespace vistrel::audio::audio_manager
