#pragma once
// Storing one transcribed audio segment: speaker, optional redaction, the repair of the
// previous segment's text, the cross-device duplicate check, the chunk and transcription
// insert through the write queue, and the chunk's diarization pass.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/core/device_type.hpp"
#include "vistrel/core/transcription_engine.hpp"
#include "vistrel/db/diarization.hpp"
#include "vistrel/db/error.hpp"

namespace vistrel::db {

class DatabaseManager;

// Two inserts of the same speech from different devices closer than this are one.
inline constexpr std::int64_t CROSS_DEVICE_DEDUP_WINDOW_SECS = 45;
inline constexpr int kTranscriptInsertAttempts = 3;

// What store_transcription_result reads of a transcription result.
struct TranscriptStoreInput {
  std::string file_path;                                              // the audio chunk's file
  std::vector<float> speaker_embedding;                               // empty: none computed
  std::vector<TranscriptionDiarizationSegment> diarization_segments;  // the provider's
  std::optional<std::string> transcription;
  std::optional<std::string> error;
  std::optional<std::string> diarization_provider;
  std::string device_name;
  core::DeviceType device_type = core::DeviceType::Input;
  std::uint64_t capture_time = 0;  // whole seconds since the Unix epoch
  double start_time = 0;
  double end_time = 0;
};

struct StoredTranscript {
  std::optional<std::int64_t> speaker_id;
  std::int64_t audio_chunk_id = 0;
  bool operator==(const StoredTranscript&) const = default;
};

enum class StoreErrorKind { insert_failed };
std::string_view kind_name(StoreErrorKind kind);

struct StoreError {
  StoreErrorKind kind = StoreErrorKind::insert_failed;
  std::string context;
  std::string message;
  DbError cause;  // the last attempt's error

  // Every insert attempt failed; nothing was stored.
  static StoreError insert_failed(DbError last);
  std::string to_string() const;
};

// "<name> (input)" / "<name> (output)".
std::string device_display(std::string_view name, core::DeviceType type);

// Stores `result`. Nothing stored (and no error) when it carries an error or no text; the
// (speaker, chunk) pair once the chunk is stored; StoreError after the last failed insert.
// A speaker-resolution failure stores the text without a speaker. `previous_transcript`
// replaces the stored text of chunk `previous_transcript_id` (its newest row). `mode` is the
// diarization mode ("live" or "background").
boost::asio::awaitable<std::expected<std::optional<StoredTranscript>, StoreError>> store_transcription_result(
    const DatabaseManager& db, const TranscriptStoreInput& result, core::AudioTranscriptionEngine engine,
    std::optional<std::string> previous_transcript, std::optional<std::int64_t> previous_transcript_id,
    bool use_pii_removal, std::string mode);

}  // namespace vistrel::db
