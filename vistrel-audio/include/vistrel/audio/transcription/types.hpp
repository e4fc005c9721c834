#pragma once
// The records of the audio road: one recorded segment, one prepared speaker segment, and one
// transcribed (or failed) segment on its way to the store.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vistrel/audio/core/device.hpp"
#include "vistrel/db/diarization.hpp"

namespace vistrel::audio {

// One segment from a recording loop: shared mono samples and device.
struct AudioInput {
  std::shared_ptr<const std::vector<float>> data;
  std::shared_ptr<const AudioDevice> device;
  std::uint64_t capture_timestamp = 0;  // Unix seconds
  std::uint32_t sample_rate = 16000;
  std::uint16_t channels = 1;

  AudioInput() = default;
  AudioInput(std::shared_ptr<const std::vector<float>> samples, std::shared_ptr<const AudioDevice> dev,
             std::uint64_t timestamp, std::uint32_t rate, std::uint16_t channel_count = 1)
      : data(std::move(samples)),
        device(std::move(dev)),
        capture_timestamp(timestamp),
        sample_rate(rate),
        channels(channel_count) {}
};

// One speaker segment of a chunk, 16 kHz mono.
struct SpeechSegment {
  double start = 0;  // seconds from the chunk's start
  double end = 0;
  std::vector<float> samples;
  std::string speaker;
  std::vector<float> embedding;  // empty for the fallback segment
  std::uint32_t sample_rate = 16000;
};

// One transcribed or failed speech segment. Travels through a channel, hence the constructor.
struct TranscriptionResult {
  AudioInput input;  // the segment's own samples at 16 kHz
  std::optional<std::string> transcription;
  std::string path;  // the chunk's audio file
  std::uint64_t timestamp = 0;
  std::optional<std::string> error;
  std::vector<float> speaker_embedding;
  double start_time = 0;
  double end_time = 0;
  std::vector<db::TranscriptionDiarizationSegment> diarization_segments;
  std::optional<std::string> diarization_provider;

  TranscriptionResult() = default;
};

}  // namespace vistrel::audio
