#include "vistrel/audio/audio_manager/merged_rewrite.hpp"

namespace vistrel::audio::audio_manager {

std::filesystem::path merged_temp_path(const std::filesystem::path& chunk_path, std::chrono::system_clock::time_point) {
  return chunk_path;
}

std::expected<void, AudioError> rewrite_chunk_file(const std::filesystem::path&, std::span<const float>,
                                                   std::uint32_t) {
  return std::unexpected(audio_error(AudioErrorKind::io, "not built yet"));
}

namespace {

boost::asio::awaitable<std::expected<void, AudioError>> rewrite_task(std::filesystem::path chunk_path,
                                                                     std::vector<float> samples,
                                                                     std::uint32_t sample_rate) {
  auto job = [&] { return rewrite_chunk_file(chunk_path, samples, sample_rate); };
  co_return co_await runtime::spawn_blocking(job);
}

}  // namespace

runtime::JoinHandle<std::expected<void, AudioError>> rewrite_chunk_with_merged_audio(std::filesystem::path chunk_path,
                                                                                     std::vector<float> samples,
                                                                                     std::uint32_t sample_rate) {
  return runtime::spawn("merged-audio-rewrite", rewrite_task(std::move(chunk_path), std::move(samples), sample_rate));
}

}  // namespace vistrel::audio::audio_manager
