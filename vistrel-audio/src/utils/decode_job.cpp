#include "vistrel/audio/utils/decode_job.hpp"

#include <exception>

#include "vistrel/core/ffmpeg/child_gate.hpp"
#include "vistrel/runtime/cancellation.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::audio {

boost::asio::awaitable<std::expected<DecodedAudio, AudioError>> decode_audio_file_blocking(std::filesystem::path path,
                                                                                           DecodeOptions options) {
  auto permit = co_await core::ffmpeg::ffmpeg_child_gate().enter();
  if (!permit) {
    co_return std::unexpected(audio_error(AudioErrorKind::ffmpeg, "ffmpeg gate: " + permit.error().to_string()));
  }
  auto job = [&] { return read_audio_file_16k(path, options); };
  std::exception_ptr fault;
  try {
    co_return co_await runtime::spawn_blocking(job);
  } catch (...) {
    if (runtime::is_cancellation(std::current_exception())) throw;
    fault = std::current_exception();
  }
  std::string what = "unknown cause";
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  co_return std::unexpected(audio_error(AudioErrorKind::io, "decode job failed: " + what));
}

}  // namespace vistrel::audio
