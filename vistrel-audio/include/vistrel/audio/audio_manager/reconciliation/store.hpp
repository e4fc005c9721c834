#pragma once
// Storing one background transcription (transcript rows, status, diarization run, counters,
// notice, the merged-away chunks) and the pending cache: one private JSON file per batch
// result, written before the store and removed by it, so a failed store is retried on a later
// pass without transcribing again.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vistrel/audio/audio_manager/pending_transcription.hpp"
#include "vistrel/audio/transcription/handle_new_transcript.hpp"

namespace vistrel::db {
class DatabaseManager;
}

namespace vistrel::audio {
class AudioMetrics;
}

namespace vistrel::audio::audio_manager::reconciliation {

// What a listener hears of each stored background transcription (offsets 0 and the duration).
using TranscriptionNotice = StoredTranscript;
using TranscriptionNotifier = TranscriptListener;

struct StoreContext {
  std::shared_ptr<db::DatabaseManager> db;
  std::shared_ptr<const TranscriptionNotifier> notifier;
  std::optional<std::filesystem::path> audio_folder;  // base of the pending cache
  std::shared_ptr<AudioMetrics> metrics;
};

inline constexpr std::string_view kPendingFolderName = "pending-transcriptions";

// "<audio folder>/pending-transcriptions", made 0700 when missing. A folder that is not a real
// folder owned by this user fails "pending cache folder {} is not private"; one of ours with
// wider permissions is narrowed to 0700.
std::expected<std::filesystem::path, std::string> pending_transcriptions_dir(const std::filesystem::path& audio_folder);
// "chunk-<id>.json", written 0600 through a temp file, fsync and rename.
std::expected<std::filesystem::path, std::string> write_pending_transcription(const std::filesystem::path& audio_folder,
                                                                              const PendingTranscription& record);
void remove_pending_transcription(const std::filesystem::path& audio_folder, std::int64_t chunk_id);

// Writes the record's rows and status; on success the run, the counters, the cache file's
// removal, the notice, then the merged-away chunks: their rows deleted through the write queue
// and, only once that succeeded, their files. 1 plus the merged-away chunks deleted; the
// database error's text when the transcript could not be stored.
boost::asio::awaitable<std::expected<std::uint64_t, std::string>> store_background_transcription(
    const StoreContext& ctx, const PendingTranscription& record, std::span<const std::string> secondary_paths);

// Stores the cached results again, before a pass selects chunks. A record is stored only while
// its primary chunk waits (else the file goes); its waiting merged-away chunks are deleted with
// their files when the primary's audio has the record's length (it was rewritten), else marked
// transcribed with their audio kept. The ids (primaries and merged-away chunks) named by the
// records still in the folder afterwards: the pass leaves them out.
boost::asio::awaitable<std::set<std::int64_t>> retry_pending_transcriptions(const StoreContext& ctx);

}  // namespace vistrel::audio::audio_manager::reconciliation
