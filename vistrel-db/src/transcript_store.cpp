// store_transcription_result: one transcribed audio segment into audio_chunks,
// audio_transcriptions and the diarization tables.
#include "vistrel/db/transcript_store.hpp"

#include <chrono>
#include <limits>

#include "vistrel/core/pii_removal.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/speakers.hpp"
#include "vistrel/db/text.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/db/tx.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/time.hpp"

#include "query_exec.hpp"

namespace vistrel::db {

namespace {

constexpr std::string_view kTarget = "vistrel_db::transcript_store";

constexpr std::string_view kExistingChunk = "SELECT id FROM audio_chunks WHERE file_path = ?1";
// Other devices' rows around the segment's own capture time (both bounds in the stored form).
constexpr std::string_view kRecentOtherDevices =
    "SELECT transcription FROM audio_transcriptions\n"
    "WHERE device != ?1 AND timestamp >= ?2 AND timestamp <= ?3\n"
    "ORDER BY timestamp DESC\n"
    "LIMIT 50";
// Only the chunk's newest row: with two rows, rewriting all of them to one text breaks the
// unique (chunk, text) index and nothing changes.
constexpr std::string_view kRepairPrevious =
    "UPDATE audio_transcriptions SET transcription = ?1, text_length = ?2 "
    "WHERE id = (SELECT MAX(id) FROM audio_transcriptions WHERE audio_chunk_id = ?3)";

constexpr int kSqliteConstraintUnique = 2067;
constexpr int kSqliteConstraintPrimaryKey = 1555;
constexpr std::size_t kDuplicatePreviewChars = 50;

std::optional<UtcTime> capture_instant(std::uint64_t secs) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000);
  if (secs > kMax) return std::nullopt;
  return UtcTime{std::chrono::seconds(static_cast<std::int64_t>(secs))};
}

boost::asio::awaitable<DbResult<void>> repair_previous(const DatabaseManager& db, const std::string& text,
                                                       std::int64_t chunk_id) {
  VISTREL_CO_TRY(auto tx, co_await ImmediateTx::begin(db));
  auto job = [&](Connection& c) -> DbResult<void> {
    auto r = c.execute(kRepairPrevious, text, static_cast<std::int64_t>(text.size()), chunk_id);
    if (!r && r.error().kind == DbErrorKind::database &&
        (r.error().code == kSqliteConstraintUnique || r.error().code == kSqliteConstraintPrimaryKey)) {
      log::debug(kTarget, "previous transcript of audio chunk {} already stored, left as it is", chunk_id);
      return {};
    }
    VISTREL_TRY_VOID(std::move(r));
    return {};
  };
  VISTREL_CO_TRY_VOID(co_await tx.run(std::move(job)));
  co_return co_await std::move(tx).commit();
}

std::vector<DiarizationSegmentRecord> diarization_records(const TranscriptStoreInput& r,
                                                          std::optional<std::int64_t> speaker_id) {
  std::vector<DiarizationSegmentRecord> out;
  if (!r.diarization_segments.empty()) {
    out.reserve(r.diarization_segments.size());
    for (const auto& s : r.diarization_segments) {
      out.push_back(DiarizationSegmentRecord{std::nullopt, s.confidence, s.provider_speaker_label, "provider",
                                             diarization_text_metadata(s.transcription), s.start_time, s.end_time,
                                             s.overlap});
    }
    return out;
  }
  out.push_back(DiarizationSegmentRecord{
      speaker_id, std::nullopt, speaker_id ? fmt::format("speaker:{}", *speaker_id) : "unknown",
      speaker_id ? "local_embedding" : "none", std::nullopt, r.start_time, r.end_time, false});
  return out;
}

}  // namespace

std::string_view kind_name(StoreErrorKind kind) {
  switch (kind) {
    case StoreErrorKind::insert_failed:
      return "insert_failed";
  }
  return "unknown";
}

StoreError StoreError::insert_failed(DbError last) {
  StoreError e;
  e.kind = StoreErrorKind::insert_failed;
  e.message = fmt::format("audio chunk and transcription not stored after {} attempts: {}", kTranscriptInsertAttempts,
                          last.to_string());
  e.cause = std::move(last);
  return e;
}

std::string StoreError::to_string() const { return context.empty() ? message : context + ": " + message; }

std::string device_display(std::string_view name, core::DeviceType type) {
  return fmt::format("{} {}", name, type == core::DeviceType::Input ? "(input)" : "(output)");
}

boost::asio::awaitable<std::expected<std::optional<StoredTranscript>, StoreError>> store_transcription_result(
    const DatabaseManager& db, const TranscriptStoreInput& result, core::AudioTranscriptionEngine engine,
    std::optional<std::string> previous_transcript, std::optional<std::int64_t> previous_transcript_id,
    bool use_pii_removal, std::string mode) {
  using Out = std::optional<StoredTranscript>;
  if (result.error || !result.transcription) {
    log::error(kTarget, "Error in audio recording: {}. Not inserting audio result", result.error.value_or(""));
    co_return Out{};
  }

  std::optional<std::int64_t> speaker_id;
  if (result.speaker_embedding.empty()) {
    log::debug(kTarget, "empty speaker embedding; storing transcript without speaker");
  } else {
    auto speaker = co_await resolve_speaker(db, result.speaker_embedding);
    if (speaker) {
      log::debug(kTarget, "detected speaker id={}", speaker->id);
      speaker_id = speaker->id;
    } else {
      log::warn(kTarget, "speaker resolution failed, storing transcript without speaker: {}", speaker.error());
    }
  }

  const std::string text =
      use_pii_removal ? core::pii_removal::remove_passwords(*result.transcription) : *result.transcription;
  const std::string engine_name(core::display_name(engine));
  const std::string device = device_display(result.device_name, result.device_type);
  const bool is_input = result.device_type == core::DeviceType::Input;
  log::debug(kTarget, "device {} inserting audio chunk", device);

  if (previous_transcript_id && previous_transcript) {
    const std::string prev =
        use_pii_removal ? core::pii_removal::remove_passwords(*previous_transcript) : *previous_transcript;
    const std::string trimmed(trim_white_space(prev));
    if (!trimmed.empty()) {
      if (auto r = co_await repair_previous(db, trimmed, *previous_transcript_id); !r) {
        log::debug(kTarget,
                   "Failed to update transcription for {}: audio_chunk_id {} (likely benign UNIQUE constraint)", device,
                   r.error());
      }
    }
  }

  const std::optional<UtcTime> timestamp = capture_instant(result.capture_time);
  const std::string trimmed_text(trim_white_space(text));
  // The window around the segment's capture (now when the capture time is out of range).
  const UtcTime centre =
      timestamp ? *timestamp : std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const std::string window_from = format_db_timestamp(centre - std::chrono::seconds(CROSS_DEVICE_DEDUP_WINDOW_SECS));
  const std::string window_to = format_db_timestamp(centre + std::chrono::seconds(CROSS_DEVICE_DEDUP_WINDOW_SECS));

  std::optional<std::int64_t> chunk_id;
  DbError last_error;
  for (int attempt = 1; attempt <= kTranscriptInsertAttempts; ++attempt) {
    auto lookup = [&](Connection& c) { return query_optional<std::int64_t>(c, kExistingChunk, result.file_path); };
    auto existing = co_await detail::run_read(db.read_pool(), std::move(lookup));
    DbResult<WriteReply> reply = std::unexpected(DbError{});
    if (!existing) {
      reply = std::unexpected(std::move(existing.error()));
    } else {
      bool duplicate = false;
      DbResult<void> checked{};
      if (!trimmed_text.empty()) {
        auto recent_job = [&](Connection& c) {
          return query_all<std::string>(c, kRecentOtherDevices, result.device_name, window_from, window_to);
        };
        auto recent = co_await detail::run_read(db.read_pool(), std::move(recent_job));
        if (!recent) {
          checked = std::unexpected(std::move(recent.error()));
        } else {
          for (const auto& other : *recent) {
            if (texts_are_similar(trimmed_text, other)) {
              log::debug(kTarget, "Skipping duplicate transcription (cross-device): {}",
                         take_chars(trimmed_text, 0, kDuplicatePreviewChars));
              duplicate = true;
              break;
            }
          }
        }
      }
      if (!checked) {
        reply = std::unexpected(std::move(checked.error()));
      } else {
        InsertAudioChunkWithTranscription insert;
        insert.speaker_id = speaker_id;
        insert.start_time = result.start_time;
        insert.end_time = result.end_time;
        insert.file_path = result.file_path;
        insert.transcription = text;
        insert.transcription_engine = engine_name;
        insert.device = result.device_name;
        insert.offset_index = 0;
        insert.audio_chunk_id = existing->value_or(0);
        insert.timestamp = timestamp;
        insert.is_input_device = is_input;
        insert.mark_transcribed_only = duplicate;
        WriteOp op(std::move(insert));
        reply = co_await db.submit(std::move(op));
      }
    }
    if (reply) {
      chunk_id = reply->id;
      break;
    }
    last_error = std::move(reply.error());
    if (attempt < kTranscriptInsertAttempts) {
      log::warn(kTarget, "Failed to insert audio chunk+transcription for device {} (attempt {}/{}): {}, retrying...",
                device, attempt, kTranscriptInsertAttempts, last_error);
      co_await runtime::sleep_for(std::chrono::milliseconds(500 * attempt));
    }
  }
  if (!chunk_id) {
    log::error(kTarget, log::Fields{{"device", device}, {"error", last_error.to_string()}},
               "Failed to insert audio chunk+transcription after 3 retries");
    co_return std::unexpected(StoreError::insert_failed(std::move(last_error)));
  }
  log::debug(kTarget, "Inserted audio chunk+transcription for device {} using {}", device, engine_name);

  const std::string provider = result.diarization_provider
                                   ? *result.diarization_provider
                                   : (result.speaker_embedding.empty() ? std::string("none") : std::string("local"));
  auto records = diarization_records(result, speaker_id);
  auto run =
      co_await insert_diarization_run(db, *chunk_id, mode, provider, engine_name, std::nullopt, std::move(records));
  if (!run) log::warn(kTarget, "failed to insert diarization segments for audio chunk {}: {}", *chunk_id, run.error());

  co_return Out{StoredTranscript{speaker_id, *chunk_id}};
}

}  // namespace vistrel::db
