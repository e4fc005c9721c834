#include "vistrel/db/transcription.hpp"

#include "vistrel/db/manager.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/db/text.hpp"
#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::db {

namespace {

constexpr std::string_view kDeleteRows = "DELETE FROM audio_transcriptions WHERE audio_chunk_id = ?1";
constexpr std::string_view kInsertRow =
    "INSERT OR IGNORE INTO audio_transcriptions (audio_chunk_id, transcription, text_length, offset_index, "
    "timestamp, transcription_engine, device, is_input_device, start_time, end_time, speaker_id) VALUES (?1, ?2, ?3, "
    "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";
constexpr std::string_view kTranscribed =
    "UPDATE audio_chunks SET transcription_status = 'transcribed', transcription_attempts = transcription_attempts + "
    "1, last_transcription_attempt_at = ?1, transcription_failure_reason = NULL WHERE id = ?2";
constexpr std::string_view kStatus =
    "UPDATE audio_chunks SET transcription_status = ?1, transcription_attempts = transcription_attempts + 1, "
    "last_transcription_attempt_at = ?2, transcription_failure_reason = NULL WHERE id = ?3";
constexpr std::string_view kFailed =
    "UPDATE audio_chunks SET transcription_attempts = transcription_attempts + 1, last_transcription_attempt_at = "
    "?1, transcription_failure_reason = ?2, transcription_status = CASE WHEN transcription_attempts + 1 >= ?3 THEN "
    "'failed' ELSE transcription_status END WHERE id = ?4";
constexpr std::string_view kFailedPermanently =
    "UPDATE audio_chunks SET transcription_status = 'failed', transcription_attempts = transcription_attempts + 1, "
    "last_transcription_attempt_at = ?1, transcription_failure_reason = ?2 WHERE id = ?3";

}  // namespace

boost::asio::awaitable<DbResult<void>> DatabaseManager::update_transcription_result(
    std::int64_t audio_chunk_id, TranscriptionOutcome outcome, std::string transcription_engine, std::string device,
    bool is_input_device, UtcTime timestamp) const {
  const std::string now = now_db_timestamp();
  const std::string chunk_time = format_db_timestamp(timestamp);

  std::vector<TranscriptPiece> kept;
  bool multi = false;
  if (auto* t = std::get_if<TranscriptionOutcome::Transcribed>(&outcome.value)) {
    for (auto& p : t->pieces) {
      auto trimmed = trim_white_space(p.text);
      if (trimmed.empty()) continue;
      kept.push_back(TranscriptPiece{p.speaker_id, std::string(trimmed), p.start_time, p.end_time});
    }
    // No text at all: the attempt counts as silence; existing rows stay.
    if (kept.empty()) outcome.value = TranscriptionOutcome::Silent{};
    multi = !kept.empty();
  }

  // Every outcome runs on the write pool under the write lock, so only one write
  // transaction is ever open.
  VISTREL_CO_TRY(auto tx, co_await ImmediateTx::begin(*this));
  auto job = [&](Connection& c) -> DbResult<void> {
    auto ok = [](DbResult<std::int64_t> r) -> DbResult<void> {
      VISTREL_TRY_VOID(std::move(r));
      return {};
    };
    if (multi) {
      VISTREL_TRY_VOID(c.execute(kDeleteRows, audio_chunk_id));
      std::int64_t i = 0;
      for (const auto& p : kept) {
        VISTREL_TRY_VOID(c.execute(kInsertRow, audio_chunk_id, p.text, static_cast<std::int64_t>(p.text.size()), i,
                                   chunk_time, transcription_engine, device, is_input_device, p.start_time, p.end_time,
                                   p.speaker_id));
        ++i;  // advances also for an ignored duplicate
      }
      return ok(c.execute(kTranscribed, now, audio_chunk_id));
    }
    return std::visit(
        [&](const auto& o) -> DbResult<void> {
          using O = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<O, TranscriptionOutcome::Silent>) {
            return ok(c.execute(kStatus, std::string_view("silent"), now, audio_chunk_id));
          } else if constexpr (std::is_same_v<O, TranscriptionOutcome::MarkTranscribed>) {
            return ok(c.execute(kStatus, std::string_view("transcribed"), now, audio_chunk_id));
          } else if constexpr (std::is_same_v<O, TranscriptionOutcome::Failed>) {
            return ok(c.execute(kFailed, now, o.reason, MAX_TRANSCRIPTION_ATTEMPTS, audio_chunk_id));
          } else if constexpr (std::is_same_v<O, TranscriptionOutcome::FailedPermanently>) {
            return ok(c.execute(kFailedPermanently, now, o.reason, audio_chunk_id));
          } else {
            return {};  // Transcribed with text is handled above
          }
        },
        outcome.value);
  };
  VISTREL_CO_TRY_VOID(co_await tx.run(std::move(job)));
  co_return co_await std::move(tx).commit();
}

}  // namespace vistrel::db
