#include "vistrel/audio/transcription/stt.hpp"

#include <chrono>

#include "vistrel/audio/transcription/deepgram.hpp"
#include "vistrel/audio/transcription/transcribe.hpp"
#include "vistrel/audio/utils/audio/resample.hpp"
#include "vistrel/audio/utils/ffmpeg.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::audio {
namespace {

constexpr std::string_view kTarget = "vistrel_audio::transcription::stt";
}  // namespace

boost::asio::awaitable<std::expected<SegmentTranscript, AudioError>> transcribe_segment(TranscriptionEngine& engine,
                                                                                        std::span<const float> samples,
                                                                                        std::string_view device,
                                                                                        std::uint32_t sample_rate) {
  SegmentTranscript out;
  if (auto* d = std::get_if<DeepgramEngine>(&engine)) {
    const float rms = rms_level(samples);
    if (rms < kCloudSilenceRms) {
      log::debug(kTarget, "device: {}, skipping deepgram — audio RMS {:.6f} below silence threshold", device, rms);
      co_return out;
    }
    // Named first: the configuration is an aggregate (docs/runtime.md, "GCC 12").
    auto call = transcription::deepgram_transcribe_batch(d->config, samples, sample_rate, std::string(device),
                                                         d->languages, d->vocabulary);
    auto got = co_await std::move(call);
    if (!got) co_return std::unexpected(std::move(got.error()));
    out.text = apply_vocabulary_replacements(std::move(got->text), d->vocabulary);
    out.diarization_segments = std::move(got->segments);
    for (auto& seg : out.diarization_segments)
      seg.transcription = apply_vocabulary_replacements(std::move(seg.transcription), d->vocabulary);
    out.provider = std::move(got->provider);
    co_return out;
  }
  auto text = co_await transcribe_buffer(engine, samples, device, sample_rate);
  if (!text) co_return std::unexpected(std::move(text.error()));
  out.text = std::move(*text);
  co_return out;
}

boost::asio::awaitable<std::expected<void, AudioError>> process_audio_input(const AudioInputJob& job,
                                                                            TranscriptionEngine& engine) {
  const AudioInput& input = job.input;
  const std::span<const float> raw = input.data ? std::span<const float>(*input.data) : std::span<const float>();
  std::vector<float> at16k;
  if (input.sample_rate == kTargetSampleRate) {
    at16k.assign(raw.begin(), raw.end());
  } else {
    auto resampled = resample_audio(raw, input.sample_rate);
    if (!resampled) co_return std::unexpected(std::move(resampled.error()));
    at16k = std::move(*resampled);
  }
  auto shared16k = std::make_shared<const std::vector<float>>(std::move(at16k));
  const AudioDevice device = input.device ? *input.device : AudioDevice{};
  const std::string display = format_audio_device(device);

  auto prepared = co_await prepare_segments(*shared16k, device, *job.vad, job.segmentation, job.filter_music);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  AudioMetrics& metrics = *job.metrics;
  metrics.speech_ratio_sum_milli.fetch_add(speech_ratio_milli(prepared->speech_ratio), std::memory_order_relaxed);
  (prepared->has_speech ? metrics.vad_passed : metrics.vad_rejected).fetch_add(1, std::memory_order_relaxed);
  if (!prepared->has_speech) co_return std::expected<void, AudioError>{};

  std::string path;
  if (job.persisted_path) {
    path = *job.persisted_path;
  } else {
    path = audio_chunk_file_path(display, job.output_folder, chunk_capture_time(input.capture_timestamp));
    std::expected<void, AudioError> written;
    auto write = [&written, &shared16k, &path] { written = encode_audio_chunk(*shared16k, kTargetSampleRate, path); };
    co_await runtime::spawn_blocking(std::move(write));
    if (!written) {
      // The results still name the path: the chunk row and its repair pass go by it.
      log::error(kTarget, "Error writing audio to file: {}", written.error().to_string());
      metrics.process_errors.fetch_add(1, std::memory_order_relaxed);
    }
  }

  auto shared_device = input.device ? input.device : std::make_shared<const AudioDevice>(device);
  for (auto& segment : prepared->segments) {
    auto got = co_await transcribe_segment(engine, segment.samples, display, segment.sample_rate);
    TranscriptionResult result;
    if (!got) {
      log::error(kTarget, "STT error for input {}: {}", display, got.error().to_string());
      result.error = got.error().to_string();
    } else {
      if (segment.start != 0) {
        for (auto& d : got->diarization_segments) {
          d.start_time += segment.start;
          d.end_time += segment.start;
        }
      }
      result.transcription = std::move(got->text);
      result.diarization_segments = std::move(got->diarization_segments);
      result.diarization_provider = std::move(got->provider);
      result.speaker_embedding = segment.embedding;
    }
    result.path = path;
    result.timestamp = input.capture_timestamp;
    result.start_time = segment.start;
    result.end_time = segment.end;
    result.input = AudioInput(std::make_shared<const std::vector<float>>(std::move(segment.samples)), shared_device,
                              input.capture_timestamp, segment.sample_rate, 1);
    auto sent = co_await job.results->send(std::move(result));
    if (!sent) break;
  }
  co_return std::expected<void, AudioError>{};
}

}  // namespace vistrel::audio
