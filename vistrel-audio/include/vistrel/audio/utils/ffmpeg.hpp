#pragma once
// Audio chunk files through the ffmpeg executable: raw f32 samples into a mono AAC-LC MP4 at
// 64 kbit/s (index in front), any audio or video file back into mono 16 kHz samples, and the
// chunk files' names. Blocking: async callers run these on the blocking pool.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/audio/error.hpp"

namespace vistrel::audio {

// The 24 arguments after the executable that encode_audio_chunk passes.
std::vector<std::string> encode_arguments(std::uint32_t sample_rate, const std::string& output_path);
struct DecodeOptions {
  // A file from outside (an upload): ffmpeg may open only this local file and read only plain
  // audio and video containers, so a playlist or concat list cannot pull in other files or URLs.
  bool untrusted_input = false;
  // Longer audio fails with kind too_long; decoding stops just past the bound.
  std::optional<std::uint32_t> max_seconds;
};

// The containers an untrusted decode may read (demuxer names).
inline constexpr std::string_view kUntrustedDecodeFormats =
    "mov,mp4,m4a,matroska,webm,wav,w64,mp3,flac,ogg,aac,aiff,caf,amr,avi,asf";

// The 9 arguments of read_audio_file_16k (more with options).
std::vector<std::string> decode_arguments(const std::string& path, const DecodeOptions& options = {});

std::expected<void, AudioError> encode_audio_chunk(std::span<const float> samples, std::uint32_t sample_rate,
                                                   const std::filesystem::path& output_path);

struct DecodedAudio {
  std::vector<float> samples;
  std::uint32_t sample_rate = 16000;
  // The input's stream as ffmpeg describes it (see decoded_stream_format): files with equal
  // descriptions can be joined without re-encoding.
  std::string stream_format;
};
// From the log of a decode: the description of the input's audio stream with its bit rate and
// disposition left out ("aac (LC) (mp4a / 0x6134706D), 16000 Hz, mono, fltp"). Empty unless
// the first input holds exactly one stream and it is audio.
std::string decoded_stream_format(std::string_view ffmpeg_log);
// A missing ffmpeg fails with kind ffmpeg_missing, every other failure with kind ffmpeg.
std::expected<DecodedAudio, AudioError> read_audio_file_16k(const std::filesystem::path& path,
                                                            const DecodeOptions& options = {});

// Each "/" and "\" becomes "_".
std::string replace_path_separators(std::string_view text);

// A capture time stamp (Unix seconds) as the instant a chunk file is named after; none past
// 9999-12-31T23:59:59Z (no calendar date; the name then takes the current time).
std::optional<std::chrono::system_clock::time_point> chunk_capture_time(std::uint64_t unix_secs);

// "<folder>/<device>_<%Y-%m-%d_%H-%M-%S>.mp4" (UTC; now when no time is given). Names have
// second resolution, so when that file exists already "_1", "_2", ... goes before ".mp4": ffmpeg
// refuses to replace a file and the segment would be lost.
std::string audio_chunk_file_path(std::string_view device, std::string_view output_folder,
                                  std::optional<std::chrono::system_clock::time_point> capture_time = std::nullopt);

}  // namespace vistrel::audio
