// insert_diarization_run: the one writer of diarization_runs, diarization_segments and
// speaker_identity_evidence.
#include "vistrel/db/diarization.hpp"

#include "vistrel/core/json_writer.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/db/tx.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::db {

namespace {

constexpr std::string_view kTarget = "vistrel_db::diarization";

// created_at is bound in the stored time form (the column default writes another one).
constexpr std::string_view kInsertRun =
    "INSERT INTO diarization_runs (audio_chunk_id, mode, provider, model, metadata, created_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view kInsertSegment =
    "INSERT INTO diarization_segments (\n"
    "diarization_run_id, audio_chunk_id, provider_speaker_label,\n"
    "speaker_id, source, start_time, end_time, confidence, overlap, metadata\n"
    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
constexpr std::string_view kInsertEvidence =
    "INSERT INTO speaker_identity_evidence (\n"
    "speaker_id, diarization_segment_id, audio_chunk_id,\n"
    "start_time, end_time, source, confidence, approved, metadata, created_at\n"
    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

}  // namespace

std::string diarization_text_metadata(std::string_view text) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object().member("text", text).end_object();
  return out;
}

boost::asio::awaitable<DbResult<std::optional<std::int64_t>>> insert_diarization_run(
    const DatabaseManager& db, std::int64_t audio_chunk_id, std::string mode, std::string provider,
    std::optional<std::string> model, std::optional<std::string> metadata,
    std::vector<DiarizationSegmentRecord> segments) {
  if (segments.empty()) co_return std::optional<std::int64_t>{};
  const std::string now = now_db_timestamp();
  VISTREL_CO_TRY(auto tx, co_await ImmediateTx::begin(db));
  auto job = [&](Connection& c) -> DbResult<std::int64_t> {
    VISTREL_TRY_VOID(c.execute(kInsertRun, audio_chunk_id, mode, provider, model, metadata, now));
    const std::int64_t run_id = c.last_insert_rowid();
    for (const auto& s : segments) {
      if (!(s.end_time > s.start_time)) {  // also false for NaN
        log::debug(kTarget, "skipping invalid diarization segment for chunk {}: {:.3f}..{:.3f}", audio_chunk_id,
                   s.start_time, s.end_time);
        continue;
      }
      VISTREL_TRY_VOID(c.execute(kInsertSegment, run_id, audio_chunk_id, s.provider_speaker_label, s.speaker_id,
                                 s.source, s.start_time, s.end_time, s.confidence, s.overlap, s.metadata));
      const std::int64_t segment_id = c.last_insert_rowid();
      if (s.speaker_id) {
        VISTREL_TRY_VOID(c.execute(kInsertEvidence, *s.speaker_id, segment_id, audio_chunk_id, s.start_time, s.end_time,
                                   s.source, s.confidence, s.source == "manual", s.metadata, now));
      }
    }
    return run_id;
  };
  VISTREL_CO_TRY(auto run_id, co_await tx.run(std::move(job)));
  VISTREL_CO_TRY_VOID(co_await std::move(tx).commit());
  co_return std::optional<std::int64_t>{run_id};
}

}  // namespace vistrel::db
