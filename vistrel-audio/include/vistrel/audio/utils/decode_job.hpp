#pragma once
// read_audio_file_16k as an awaitable job: one ffmpeg child among the process's others (the
// shared gate), decoded on the blocking pool.
#include <expected>
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "vistrel/audio/error.hpp"
#include "vistrel/audio/utils/ffmpeg.hpp"

namespace vistrel::audio {

// A gate failure is kind ffmpeg; a job that threw is kind io with the exception's text.
boost::asio::awaitable<std::expected<DecodedAudio, AudioError>> decode_audio_file_blocking(std::filesystem::path path,
                                                                                           DecodeOptions options = {});

}  // namespace vistrel::audio
