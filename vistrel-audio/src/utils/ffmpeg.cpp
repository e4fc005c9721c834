#include "vistrel/audio/utils/ffmpeg.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vistrel/core/ffmpeg/locator.hpp"
#include "vistrel/core/process.hpp"
#include "vistrel/core/utf8.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::audio {
namespace {

constexpr std::string_view kTarget = "vistrel_audio::utils::ffmpeg";

AudioError ffmpeg_error(std::string message) { return audio_error(AudioErrorKind::ffmpeg, std::move(message)); }

std::string utc_stamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
  return buf;
}

}  // namespace

std::vector<std::string> encode_arguments(std::uint32_t sample_rate, const std::string& output_path) {
  return {"-hide_banner",
          "-loglevel",
          "error",
          "-f",
          "f32le",
          "-ar",
          std::to_string(sample_rate),
          "-ac",
          "1",
          "-i",
          "pipe:0",
          "-c:a",
          "aac",
          "-threads",
          "1",
          "-b:a",
          "64k",
          "-profile:a",
          "aac_low",
          "-movflags",
          "+faststart",
          "-f",
          "mp4",
          output_path};
}

std::vector<std::string> decode_arguments(const std::string& path, const DecodeOptions& options) {
  std::vector<std::string> args;
  if (options.untrusted_input) {
    args = {"-nostdin", "-protocol_whitelist", "file", "-format_whitelist", std::string(kUntrustedDecodeFormats)};
  }
  args.insert(args.end(), {"-i", path, "-f", "f32le", "-ar", "16000", "-ac", "1"});
  // A tenth of a second past the bound is enough to tell "longer" from "exactly that long".
  if (options.max_seconds) args.insert(args.end(), {"-t", fmt::format("{}.1", *options.max_seconds)});
  args.push_back("pipe:1");
  return args;
}

std::expected<void, AudioError> encode_audio_chunk(std::span<const float> samples, std::uint32_t sample_rate,
                                                   const std::filesystem::path& output_path) {
  log::debug(kTarget, "Starting FFmpeg process");
  const auto ffmpeg = core::ffmpeg::ffmpeg_path_cached();
  if (!ffmpeg) {
    return std::unexpected(ffmpeg_error(
        "ffmpeg not found in PATH or bundled binaries — install ffmpeg (e.g. `apt install ffmpeg` / `brew install "
        "ffmpeg`) and restart"));
  }
  const std::string out = output_path.string();
  if (!core::is_valid_utf8(out)) {
    return std::unexpected(ffmpeg_error(fmt::format("output path is not valid UTF-8: {}", core::utf8_lossy(out))));
  }
  core::Command cmd(ffmpeg->string());
  cmd.args(encode_arguments(sample_rate, out))
      .stdin_to(core::Stdio::pipe())
      .stdout_to(core::Stdio::pipe())
      .stderr_to(core::Stdio::pipe());
  log::debug(kTarget, "FFmpeg command: {:?} {}", cmd.program(), cmd.arguments());
  // The samples go over as they are in memory: little-endian f32.
  core::RunOptions options;
  options.input.emplace(reinterpret_cast<const char*>(samples.data()), samples.size_bytes());
  // A child that stops reading (it refused the output file) ends the write; its status says why.
  // A failed write or wait still kills and reaps the child.
  auto done = core::run(cmd, options);
  if (!done) {
    const auto& e = done.error();
    if (e.kind == core::ProcessErrorKind::not_found || e.kind == core::ProcessErrorKind::spawn_failed) {
      return std::unexpected(ffmpeg_error(fmt::format("Failed to spawn FFmpeg process: {}", e.message)));
    }
    return std::unexpected(ffmpeg_error(fmt::format("FFmpeg wait failed: {}", e.message)));
  }
  const std::string out_text = core::utf8_lossy(done->stdout_data);
  const std::string err_text = core::utf8_lossy(done->stderr_data);
  const std::string status = done->status.to_string();
  log::debug(kTarget, "FFmpeg process exited with status: {}", status);
  log::debug(kTarget, "FFmpeg stdout: {}", out_text);
  log::debug(kTarget, "FFmpeg stderr: {}", err_text);
  if (!done->status.success()) {
    log::error(kTarget, "FFmpeg process failed with status: {}", status);
    log::error(kTarget, "FFmpeg stderr: {}", err_text);
    return std::unexpected(ffmpeg_error(fmt::format("FFmpeg process failed with status: {}", status)));
  }
  return {};
}

std::expected<DecodedAudio, AudioError> read_audio_file_16k(const std::filesystem::path& path,
                                                            const DecodeOptions& decode) {
  const auto ffmpeg = core::ffmpeg::ffmpeg_path_cached();
  if (!ffmpeg) {
    return std::unexpected(audio_error(AudioErrorKind::ffmpeg_missing, "ffmpeg not found in PATH or bundled binaries"));
  }
  const std::string in = path.string();
  if (!core::is_valid_utf8(in)) {
    return std::unexpected(ffmpeg_error(fmt::format("path is not valid UTF-8: {}", core::utf8_lossy(in))));
  }
  core::Command cmd(ffmpeg->string());
  cmd.args(decode_arguments(in, decode))
      .stdin_to(core::Stdio::null())
      .stdout_to(core::Stdio::pipe())
      .stderr_to(core::Stdio::pipe());
  core::RunOptions options;
  options.max_output_bytes = std::numeric_limits<std::size_t>::max();  // the whole signal, never cut
  auto done = core::run(cmd, options);
  if (!done) {
    const auto kind = done.error().kind == core::ProcessErrorKind::not_found ? AudioErrorKind::ffmpeg_missing
                                                                             : AudioErrorKind::ffmpeg;
    return std::unexpected(
        audio_error(kind, fmt::format("failed to run ffmpeg for audio decode: {}", done.error().message)));
  }
  if (!done->status.success()) {
    return std::unexpected(
        ffmpeg_error(fmt::format("ffmpeg audio decode failed: {}", core::utf8_lossy(done->stderr_data))));
  }
  const auto& bytes = done->stdout_data;
  if (bytes.size() % 4 != 0) {
    log::warn(kTarget, "ffmpeg decode of {:?} ended in a partial sample ({} bytes); dropped", in, bytes.size() % 4);
  }
  DecodedAudio out;
  out.stream_format = decoded_stream_format(done->stderr_data);
  out.samples.resize(bytes.size() / 4);
  std::memcpy(out.samples.data(), bytes.data(), out.samples.size() * 4);
  if (decode.max_seconds && out.samples.size() > static_cast<std::size_t>(*decode.max_seconds) * out.sample_rate) {
    return std::unexpected(
        audio_error(AudioErrorKind::too_long, fmt::format("audio is longer than {} s", *decode.max_seconds)));
  }
  return out;
}

std::string decoded_stream_format(std::string_view log) {
  // The first input's section: its header line, then indented lines up to the next header
  // ("Stream mapping:", "Output #0, ...").
  constexpr std::string_view kHeader = "Input #0, ";
  std::size_t at = log.starts_with(kHeader) ? 0 : log.find(fmt::format("\n{}", kHeader));
  if (at == std::string_view::npos) return {};
  at = log.find('\n', at + 1);
  int streams = 0;
  std::string_view audio;
  while (at != std::string_view::npos && at + 1 < log.size()) {
    const std::size_t start = at + 1;
    at = log.find('\n', start);
    std::string_view line = log.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || (line.front() != ' ' && line.front() != '\t')) break;
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    if (!line.starts_with("Stream #0:")) continue;
    ++streams;
    constexpr std::string_view kAudio = ": Audio: ";
    if (const auto a = line.find(kAudio); a != std::string_view::npos) audio = line.substr(a + kAudio.size());
  }
  if (streams != 1 || audio.empty()) return {};
  // Fields up to the bit rate, which differs between files of one encoder setting.
  std::string out;
  std::size_t from = 0;
  while (from <= audio.size()) {
    const auto comma = audio.find(", ", from);
    const std::string_view field = audio.substr(from, comma == std::string_view::npos ? audio.npos : comma - from);
    if (field.find(" kb/s") != std::string_view::npos) break;
    if (!out.empty()) out += ", ";
    out += field;
    if (comma == std::string_view::npos) break;
    from = comma + 2;
  }
  // A disposition such as " (default)" ends the last field when no bit rate came before it.
  if (const auto d = out.rfind(" (default)"); d != std::string::npos && d + 10 == out.size()) out.resize(d);
  return out;
}

std::string replace_path_separators(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '/' || c == '\\') c = '_';
  }
  return out;
}

std::optional<std::chrono::system_clock::time_point> chunk_capture_time(std::uint64_t unix_secs) {
  constexpr std::uint64_t kLastValidSecs = 253402300799ULL;
  if (unix_secs > kLastValidSecs) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<std::int64_t>(unix_secs)));
}

std::string audio_chunk_file_path(std::string_view device, std::string_view output_folder,
                                  std::optional<std::chrono::system_clock::time_point> capture_time) {
  const auto when = capture_time.value_or(std::chrono::system_clock::now());
  const std::string stem = fmt::format("{}_{}", replace_path_separators(device), utc_stamp(when));
  const std::filesystem::path folder{std::string(output_folder)};
  auto path = folder / (stem + ".mp4");
  std::error_code ec;
  for (int n = 1; std::filesystem::exists(path, ec); ++n) path = folder / fmt::format("{}_{}.mp4", stem, n);
  return path.string();
}

}  // namespace vistrel::audio
