#pragma once
// One recorded segment to transcripts: 16 kHz, prepared speech segments, the chunk file, then
// one result per segment on the results channel.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/audio/error.hpp"
#include "vistrel/audio/metrics.hpp"
#include "vistrel/audio/speaker/prepare_segments.hpp"
#include "vistrel/audio/transcription/engine.hpp"
#include "vistrel/audio/transcription/types.hpp"
#include "vistrel/runtime/mpsc.hpp"

namespace vistrel::audio {

using ResultsSender = runtime::mpsc::Sender<TranscriptionResult>;

struct SegmentTranscript {
  std::string text;
  std::vector<db::TranscriptionDiarizationSegment> diarization_segments;
  std::optional<std::string> provider;
};

// The cloud engine keeps its speaker segments (vocabulary applied to them too); every other
// engine goes through transcribe_buffer.
boost::asio::awaitable<std::expected<SegmentTranscript, AudioError>> transcribe_segment(TranscriptionEngine& engine,
                                                                                        std::span<const float> samples,
                                                                                        std::string_view device,
                                                                                        std::uint32_t sample_rate);

struct AudioInputJob {
  AudioInput input;
  SegmentationInputs segmentation;
  std::optional<std::string> persisted_path;  // the chunk file the audio handler already wrote
  std::shared_ptr<SharedVadEngine> vad;
  std::string output_folder;
  std::shared_ptr<ResultsSender> results;
  std::shared_ptr<AudioMetrics> metrics;
  bool filter_music = false;
};

// Success also when the results channel went away (the remaining segments are dropped).
boost::asio::awaitable<std::expected<void, AudioError>> process_audio_input(const AudioInputJob& job,
                                                                            TranscriptionEngine& engine);

}  // namespace vistrel::audio
