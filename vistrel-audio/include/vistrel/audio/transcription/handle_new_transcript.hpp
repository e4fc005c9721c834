#pragma once
// The last step of the audio road: each result off the results channel is trimmed against the
// same device's previous transcript, counted, stored, and reported to an optional listener.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vistrel/audio/metrics.hpp"
#include "vistrel/audio/transcription/types.hpp"
#include "vistrel/core/transcription_engine.hpp"
#include "vistrel/runtime/mpsc.hpp"

namespace vistrel::db {
class DatabaseManager;
}

namespace vistrel::audio {

// What the listener hears after each stored transcript.
struct StoredTranscript {
  std::string transcription;
  std::string device;  // "<name> (input)"
  bool is_input = true;
  std::string path;
  std::int64_t audio_chunk_id = 0;
  std::optional<std::int64_t> speaker_id;
  std::optional<double> start_time;
  std::optional<double> end_time;
  double duration = 0;
  std::uint64_t timestamp = 0;
};

using TranscriptListener = std::function<void(const StoredTranscript&)>;
using ResultsReceiver = runtime::mpsc::Receiver<TranscriptionResult>;

struct TranscriptHandlerInputs {
  // Shared with the audio manager, so a restarted handler reads the same channel.
  std::shared_ptr<ResultsReceiver> results;
  std::shared_ptr<db::DatabaseManager> db;
  std::shared_ptr<const core::AudioTranscriptionEngine> engine;
  std::string diarization_mode = "live";  // "background" in batch mode
  bool use_pii_removal = false;
  std::shared_ptr<AudioMetrics> metrics;
  std::shared_ptr<const TranscriptListener> listener;
};

// Runs until every sender of the channel is gone. An abort takes effect while waiting for a
// result; a result already taken is stored to the end.
boost::asio::awaitable<void> handle_new_transcript(TranscriptHandlerInputs inputs);

}  // namespace vistrel::audio
