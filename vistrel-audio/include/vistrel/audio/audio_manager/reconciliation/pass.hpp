#pragma once
// The reconciliation pass: pending chunks between the minimum age and seven days old, grouped
// into batches of one device, each batch transcribed as one buffer and stored on its first chunk
// (the others merged into its audio file and deleted); missing files deleted, undecodable ones
// counted as failed attempts, silent ones marked. Cached results of earlier passes are stored
// first; afterwards the speaker backfill and the meeting fill run. One pass at a time in the
// process.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/audio/audio_manager/reconciliation/batches.hpp"
#include "vistrel/audio/error.hpp"
#include "vistrel/audio/transcription/engine.hpp"
#include "vistrel/audio/transcription/handle_new_transcript.hpp"
#include "vistrel/db/diarization.hpp"

namespace vistrel::db {
class DatabaseManager;
}

namespace vistrel::audio {
class AudioMetrics;
struct SegmentationManager;
}  // namespace vistrel::audio

namespace vistrel::audio::audio_manager::reconciliation {

inline constexpr std::chrono::seconds kDefaultMinAge{600};
inline constexpr std::chrono::seconds kMaxAge{604'800};
inline constexpr std::int64_t kPassChunkLimit = 50;

struct ReconcileInputs {
  std::optional<std::uint64_t> batch_max_duration_secs;
  std::shared_ptr<db::DatabaseManager> db;
  const TranscriptionEngine* engine = nullptr;  // kept alive by the caller for the whole pass
  std::shared_ptr<const AudioTranscriptionEngine> choice;
  std::shared_ptr<const TranscriptListener> notifier;
  std::shared_ptr<SegmentationManager> speakers;
  std::optional<std::filesystem::path> audio_folder;  // without it no cache and no merging
  std::shared_ptr<AudioMetrics> metrics;
  std::chrono::seconds min_age = kDefaultMinAge;
};

// The chunks stored (primaries and merged-away ones), marked silent, and backfilled. Never fails.
boost::asio::awaitable<std::uint64_t> reconcile_untranscribed_chunks(ReconcileInputs in);

// The process-wide single-flight flag.
bool reconciliation_running() noexcept;

}  // namespace vistrel::audio::audio_manager::reconciliation
