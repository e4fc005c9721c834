#include "vistrel/audio/speaker/prepare_segments.hpp"

#include <algorithm>
#include <cmath>

#include "vistrel/audio/transcription/engine.hpp"
#include "vistrel/audio/utils/audio/music_detection.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::audio {
namespace {

constexpr std::string_view kTarget = "vistrel_audio::speaker::prepare_segments";

}  // namespace

std::vector<float> normalize_level(std::span<const float> samples) {
  std::vector<float> out(samples.begin(), samples.end());
  if (out.empty()) return out;
  double sum = 0;
  float peak = 0;
  for (const float s : out) {
    sum += static_cast<double>(s) * s;
    peak = std::max(peak, std::fabs(s));
  }
  const auto rms = static_cast<float>(std::sqrt(sum / static_cast<double>(out.size())));
  if (rms < kNormalizeFloor || peak < kNormalizeFloor) return out;
  const float gain = std::min(kNormalizeTargetRms / rms, kNormalizePeak / peak);
  for (auto& s : out) s *= gain;
  return out;
}

boost::asio::awaitable<std::expected<PreparedSegments, AudioError>> prepare_segments(
    std::span<const float> samples, const AudioDevice& device, SharedVadEngine& vad,
    const SegmentationInputs& segmentation, bool filter_music) {
  const std::string display = format_audio_device(device);
  std::vector<float> copy = normalize_level(samples);
  if (filter_music && copy.size() >= kMusicMinSamples) detect_music_frames(copy);

  const bool output = device.device_type == DeviceType::Output;
  if (output) {
    auto permit = co_await vad.lock.acquire();
    if (permit) vad.engine->set_speech_threshold(kOutputVadThreshold);
  }
  std::size_t frames = 0;
  std::size_t speech_frames = 0;
  for (std::size_t off = 0; off < copy.size(); off += kVadChunkSamples) {
    const std::span<const float> chunk(copy.data() + off, std::min(kVadChunkSamples, copy.size() - off));
    ++frames;
    auto permit = co_await vad.lock.acquire();
    if (!permit) continue;
    auto status = vad.engine->speech_status(chunk);
    if (status && *status == SpeechStatus::Speech) ++speech_frames;
  }
  if (output) {
    auto permit = co_await vad.lock.acquire();
    if (permit) vad.engine->set_speech_threshold(std::nullopt);
  }
  PreparedSegments out;
  out.speech_ratio = frames == 0 ? std::nanf("") : static_cast<float>(speech_frames) / static_cast<float>(frames);
  const float minimum = min_speech_ratio();
  out.has_speech = out.speech_ratio > minimum;
  log::debug(kTarget, "device: {}, speech ratio: {}, min_speech_ratio: {}, audio_frames: {}, speech_frames: {}",
             display, out.speech_ratio, minimum, copy.size(), speech_frames);
  if (!out.has_speech) co_return out;

  const bool fallback = !segmentation.model_path || !segmentation.segmenter || !segmentation.segmenter->has_extractor();
  if (fallback) {
    SpeechSegment whole;
    whole.start = 0;
    whole.end = static_cast<double>(copy.size()) / 16000.0;
    whole.samples = std::move(copy);
    whole.speaker = "unknown";
    whole.sample_rate = 16000;
    out.segments.push_back(std::move(whole));
    log::debug(kTarget, "fallback speech segment sent for {}", display);
    co_return out;
  }
  auto source = segmentation.segmenter->segment(copy, *segmentation.model_path);
  if (!source) co_return std::unexpected(std::move(source.error()));
  // All of a chunk's segments are kept before any is transcribed; a vector has no capacity to fill.
  while (auto next = (*source)->next()) {
    if (!*next) {
      log::error(kTarget, "failed to get segment: {}", next->error().to_string());
      co_return std::unexpected(std::move(next->error()));
    }
    out.segments.push_back(std::move(**next));
  }
  co_return out;
}

}  // namespace vistrel::audio
