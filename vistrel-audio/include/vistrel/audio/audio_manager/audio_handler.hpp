#pragma once
// The one task between every recording loop and transcription. Each segment is persisted on
// arrival (16 kHz chunk file, then its 'pending' row, three attempts), then transcribed now,
// deferred (batch mode during an audio session), skipped (live meeting transcription runs) or,
// once a session with deferred segments has ended, replaced by one batch run over the pending
// chunks. Transcription and batch runs happen on a processing task the handler owns, fed through
// a bounded queue, so slow transcription never holds up persistence; a full queue leaves the
// chunk pending for a later batch or reconciliation pass.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vistrel/audio/audio_manager/meeting_detector.hpp"
#include "vistrel/audio/core/segment_channel.hpp"
#include "vistrel/audio/metrics.hpp"
#include "vistrel/audio/speaker/prepare_segments.hpp"
#include "vistrel/audio/transcription/engine.hpp"
#include "vistrel/audio/vad/shared_vad.hpp"
#include "vistrel/core/transcription_engine.hpp"

namespace vistrel::db {
class DatabaseManager;
}

namespace vistrel::audio {

inline constexpr int kChunkInsertAttempts = 3;
inline constexpr std::chrono::milliseconds kChunkInsertWaits[] = {std::chrono::milliseconds(500),
                                                                  std::chrono::milliseconds(1000)};
inline constexpr float kInputActivityRms = 0.05F;
inline constexpr float kOutputActivityRms = 0.001F;
inline constexpr std::uint64_t kActivityWakeAfterMs = 45'000;

// The deferral cap by engine choice: Deepgram 480 s, Parakeet 45 s, OpenAI-compatible the batch
// maximum when set else 3000 s, everything else 600 s.
std::uint64_t deferral_cap_secs(core::AudioTranscriptionEngine engine, std::optional<std::uint64_t> batch_max);

// One batch run over the pending chunks with the handler's batch engine; the number of chunks it
// transcribed. The manager binds the database, the listener, the segmentation components, the
// output folder and the metrics.
using PendingChunksTranscriber = std::function<boost::asio::awaitable<std::uint64_t>(TranscriptionEngine& engine)>;

struct AudioHandlerInputs {
  AudioHandlerInputs() = default;  // not an aggregate (g++ 12 and co_await temporaries)
  AudioHandlerInputs(AudioHandlerInputs&&) = default;
  AudioHandlerInputs& operator=(AudioHandlerInputs&&) = default;

  std::optional<std::uint64_t> batch_max_duration_secs;
  // The folder of the chunk files; without one nothing is persisted and nothing transcribed.
  std::optional<std::string> output_path;
  SegmentationInputs segmentation;
  TranscriptionEngine batch_engine = DisabledEngine{};
  TranscriptionEngine session_engine = DisabledEngine{};
  std::shared_ptr<const core::AudioTranscriptionEngine> engine_choice;
  std::shared_ptr<SegmentReceiver> segments;
  std::shared_ptr<AudioMetrics> metrics;
  std::shared_ptr<db::DatabaseManager> db;
  // The live tap's second flag (live meeting transcription running).
  std::shared_ptr<std::atomic<bool>> live_transcription_active;
  std::shared_ptr<SharedVadEngine> vad;
  std::shared_ptr<ResultsSender> results;
  std::shared_ptr<MeetingDetector> meeting_detector;  // null: none
  PendingChunksTranscriber transcribe_pending;        // empty: batch runs transcribe nothing yet
  bool batch_mode = true;
  bool filter_music = false;
  // Room of the processing queue (the segment channel's capacity; 0: only while it is idle).
  std::size_t processing_queue_capacity = 1000;
};

// Ends when the segment channel is disconnected (or on abort, which also ends its processing
// task).
boost::asio::awaitable<void> run_audio_handler(AudioHandlerInputs inputs);

}  // namespace vistrel::audio
