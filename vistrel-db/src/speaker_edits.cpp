// The speaker routes' lists and edits: the lists on the read pool, every edit in ImmediateTx
// transactions of its own (none goes through the write queue).
#include "vistrel/db/speaker_edits.hpp"

#include <fmt/format.h>

#include "vistrel/core/window_pattern.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/record_types.hpp"
#include "vistrel/db/speaker_queries.hpp"
#include "vistrel/db/sqlite.hpp"
#include "vistrel/db/tx.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"

#include "query_exec.hpp"
#include "query_rows.hpp"

namespace vistrel::db {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "vistrel_db::speaker_edits";

// A speaker's samples from the rows of RecentAudioPaths joined as `rap`.
#define VISTREL_AUDIO_SAMPLES                                             \
  "json_object('audio_samples', json_group_array(DISTINCT json_object(\n" \
  "                    'path', rap.file_path,\n"                          \
  "                    'transcript', rap.transcription,\n"                \
  "                    'start_time', rap.start_time,\n"                   \
  "                    'end_time', rap.end_time,\n"                       \
  "                    'timestamp', rap.abs_timestamp\n"                  \
  "                )))"

constexpr std::string_view kUnnamedHead =
    "WITH RecentAudioPaths AS (\n"
    "            SELECT DISTINCT\n"
    "                s.id as speaker_id,\n"
    "                ac.file_path,\n"
    "                at.transcription,\n"
    "                at.start_time,\n"
    "                at.end_time,\n"
    "                CAST(unixepoch(at.timestamp) AS INTEGER) as abs_timestamp\n"
    "            FROM speakers s\n"
    "            JOIN audio_transcriptions at ON s.id = at.speaker_id\n"
    "            JOIN audio_chunks ac ON at.audio_chunk_id = ac.id\n"
    "            WHERE (s.name = '' OR s.name IS NULL)\n"
    "            AND s.hallucination = 0\n"
    "            AND ac.file_path NOT LIKE 'cloud://%'";

constexpr std::string_view kUnnamedTail =
    "\n"
    "            AND at.timestamp IN (\n"
    "                SELECT timestamp\n"
    "                FROM audio_transcriptions at2\n"
    "                WHERE at2.speaker_id = s.id\n"
    "                ORDER BY timestamp DESC\n"
    "                LIMIT 3\n"
    "            )\n"
    "        )\n"
    "        SELECT\n"
    "            s.id,\n"
    "            s.name,\n"
    "            CASE\n"
    "                WHEN s.metadata = '' OR s.metadata IS NULL OR json_valid(s.metadata) = 0\n"
    "                THEN " VISTREL_AUDIO_SAMPLES
    "\n"
    "                ELSE json_patch(\n"
    "                    json(s.metadata),\n"
    "                    " VISTREL_AUDIO_SAMPLES
    "\n"
    "                )\n"
    "            END as metadata,\n"
    "            COUNT(at.id) as transcription_count\n"
    "        FROM speakers s\n"
    "        JOIN RecentAudioPaths rap ON s.id = rap.speaker_id\n"
    "        JOIN audio_transcriptions at ON s.id = at.speaker_id\n"
    "        GROUP BY s.id\n"
    "        ORDER BY transcription_count DESC\n"
    "        LIMIT ? OFFSET ?";

constexpr std::string_view kSearch =
    "WITH NamedSpeakers AS (\n"
    "            SELECT MIN(id) as id, name\n"
    "            FROM speakers\n"
    "            WHERE name LIKE ? || '%' AND hallucination = 0 AND name IS NOT NULL AND name != ''\n"
    "            GROUP BY name\n"
    "        ),\n"
    "        RecentAudioPaths AS (\n"
    "            SELECT DISTINCT\n"
    "                ns.id as speaker_id,\n"
    "                ac.file_path,\n"
    "                at2.transcription,\n"
    "                at2.start_time,\n"
    "                at2.end_time,\n"
    "                CAST(unixepoch(at2.timestamp) AS INTEGER) as abs_timestamp\n"
    "            FROM NamedSpeakers ns\n"
    "            JOIN audio_transcriptions at2 ON at2.speaker_id IN (\n"
    "                SELECT s2.id FROM speakers s2 WHERE s2.name = ns.name AND s2.hallucination = 0\n"
    "            )\n"
    "            JOIN audio_chunks ac ON at2.audio_chunk_id = ac.id\n"
    "            WHERE ac.file_path NOT LIKE 'cloud://%'\n"
    "            AND at2.timestamp IN (\n"
    "                SELECT at3.timestamp\n"
    "                FROM audio_transcriptions at3\n"
    "                JOIN speakers s3 ON at3.speaker_id = s3.id\n"
    "                WHERE s3.name = ns.name AND s3.hallucination = 0\n"
    "                ORDER BY at3.timestamp DESC\n"
    "                LIMIT 3\n"
    "            )\n"
    "        )\n"
    "        SELECT\n"
    "            ns.id,\n"
    "            ns.name,\n"
    "            CASE\n"
    "                WHEN rap.file_path IS NULL THEN COALESCE(s.metadata, '{}')\n"
    "                ELSE " VISTREL_AUDIO_SAMPLES
    "\n"
    "            END as metadata\n"
    "        FROM NamedSpeakers ns\n"
    "        JOIN speakers s ON s.id = ns.id\n"
    "        LEFT JOIN RecentAudioPaths rap ON ns.id = rap.speaker_id\n"
    "        GROUP BY ns.id, ns.name\n"
    "        ORDER BY ns.name";

#undef VISTREL_AUDIO_SAMPLES

// ---- delete ----
constexpr std::string_view kChunksOfSpeaker =
    "SELECT DISTINCT audio_chunk_id FROM audio_transcriptions WHERE speaker_id = ?";
struct DeleteStep {
  std::string_view sql;
  std::string_view label;
};
constexpr DeleteStep kDeleteSteps[] = {
    {"DELETE FROM audio_transcriptions WHERE speaker_id = ?", "audio transcriptions"},
    {"DELETE FROM speaker_embeddings WHERE speaker_id = ?", "speaker embeddings"},
    {"DELETE FROM speakers WHERE id = ?", "speaker"},
};
// The segments carry the id without a foreign key: left alone they would name a speaker that is gone.
constexpr DeleteStep kClearMeetingSegments{
    "UPDATE meeting_transcript_segments SET speaker_id = NULL WHERE speaker_id = ?", "meeting transcript segments"};
constexpr std::string_view kChunkPath = "SELECT file_path FROM audio_chunks WHERE id = ?";
constexpr std::string_view kDeleteLoneChunk =
    "DELETE FROM audio_chunks WHERE id = ? AND NOT EXISTS (SELECT 1 FROM audio_transcriptions WHERE audio_chunk_id = "
    "?)";

constexpr std::string_view kMarkHallucination = "UPDATE speakers SET hallucination = TRUE WHERE id = ?";

// ---- reassign and undo ----
constexpr std::string_view kEarlierSpeaker =
    "SELECT speaker_id FROM audio_transcriptions WHERE audio_chunk_id = ? LIMIT 1";
constexpr std::string_view kTargetByName =
    "SELECT s.id, s.name, s.metadata FROM speakers s LEFT JOIN speaker_embeddings se ON se.speaker_id = s.id WHERE "
    "s.name = ? AND s.hallucination = 0 GROUP BY s.id ORDER BY COUNT(se.id) DESC LIMIT 1";
constexpr std::string_view kInsertNamed = "INSERT INTO speakers (name) VALUES (?)";
constexpr std::string_view kChunkAssignments =
    "SELECT id, speaker_id FROM audio_transcriptions WHERE audio_chunk_id = ?";
constexpr std::string_view kMoveChunk = "UPDATE audio_transcriptions SET speaker_id = ? WHERE audio_chunk_id = ?";
constexpr std::string_view kOneEmbedding = "SELECT id FROM speaker_embeddings WHERE speaker_id = ? LIMIT 1";
constexpr std::string_view kGiveEmbedding = "UPDATE speaker_embeddings SET speaker_id = ? WHERE id = ?";
constexpr std::string_view kVoiceOverlap =
    "SELECT\n"
    "            se2.speaker_id,\n"
    "            COUNT(DISTINCT CASE WHEN vec_distance_cosine(se1.embedding, se2.embedding) < ?2 THEN se2.id END) as "
    "matching_count,\n"
    "            (SELECT COUNT(*) FROM speaker_embeddings WHERE speaker_id = se2.speaker_id) as total_count\n"
    "        FROM speaker_embeddings se1\n"
    "        JOIN speaker_embeddings se2 ON se1.speaker_id != se2.speaker_id\n"
    "        WHERE se1.speaker_id = ?1\n"
    "        AND se2.speaker_id != ?1\n"
    "        GROUP BY se2.speaker_id";
// Only speakers nobody named or flagged are absorbed: a named one is someone the user told
// apart, and a flagged one would lose its flag into the target.
constexpr std::string_view kAbsorbable =
    "SELECT 1 FROM speakers WHERE id = ? AND (name IS NULL OR name = '') AND (hallucination IS NULL OR hallucination "
    "= 0)";
constexpr std::string_view kSpeakerAssignments = "SELECT id, speaker_id FROM audio_transcriptions WHERE speaker_id = ?";
constexpr std::string_view kUnreferenced =
    "SELECT NOT EXISTS (SELECT 1 FROM audio_transcriptions WHERE speaker_id = ?1)";

constexpr std::string_view kSpeakerSequence = "SELECT seq FROM sqlite_sequence WHERE name = 'speakers'";
constexpr std::string_view kSpeakerExists = "SELECT EXISTS(SELECT 1 FROM speakers WHERE id = ?)";
constexpr std::string_view kRecreateSpeaker = "INSERT INTO speakers (id, name) VALUES (?, '')";
constexpr std::string_view kRestore = "UPDATE audio_transcriptions SET speaker_id = ? WHERE id = ?";
constexpr std::string_view kRestoreNone = "UPDATE audio_transcriptions SET speaker_id = NULL WHERE id = ?";

DbResult<SimilarSpeakerCandidate> candidate_from_row(const Statement& s) {
  SimilarSpeakerCandidate c;
  VISTREL_TRY(c.speaker_id, s.get<std::int64_t>(0));
  VISTREL_TRY(c.matching_count, s.get<std::int64_t>(1));
  VISTREL_TRY(c.total_count, s.get<std::int64_t>(2));
  return c;
}

// (transcription id, speaker id) rows, a NULL speaker as 0, appended in the order read.
DbResult<void> append_assignments(Connection& c, std::string_view sql, std::int64_t key,
                                  std::vector<SpeakerAssignment>& out) {
  VISTREL_TRY(auto st, c.cached(sql));
  st.bind_all(key);
  for (;;) {
    VISTREL_TRY(const bool row, st.step());
    if (!row) return {};
    SpeakerAssignment a;
    VISTREL_TRY(a.transcription_id, st.get<std::int64_t>(0));
    VISTREL_TRY(a.old_speaker_id, st.get<std::int64_t>(1));
    out.push_back(a);
  }
}

template <class T>
asio::awaitable<DbResult<T>> commit_with(ImmediateTx tx, DbResult<T> r) {
  if (!r) co_return r;  // the dropped transaction rolls back
  VISTREL_CO_TRY_VOID(co_await std::move(tx).commit());
  co_return r;
}

}  // namespace

bool passes_absorb_ratio(const SimilarSpeakerCandidate& c) {
  return c.total_count > 0 && static_cast<double>(c.matching_count) / static_cast<double>(c.total_count) > ABSORB_RATIO;
}

std::string detail::unnamed_speakers_sql(std::size_t id_count) {
  std::string filter;
  if (id_count > 0) {
    filter = "AND s.id IN (";
    for (std::size_t i = 0; i < id_count; ++i) filter += i == 0 ? "?" : ",?";
    filter += ")";
  }
  return fmt::format("{}\n                {}{}", kUnnamedHead, filter, kUnnamedTail);
}

const detail::SpeakerEditStatements& detail::speaker_edit_statements() {
  static const SpeakerEditStatements s{kSearch,           kEarlierSpeaker, kTargetByName,       kInsertNamed,
                                       kChunkAssignments, kMoveChunk,      kOneEmbedding,       kGiveEmbedding,
                                       kVoiceOverlap,     kAbsorbable,     kSpeakerAssignments, kUnreferenced};
  return s;
}

asio::awaitable<DbResult<std::vector<Speaker>>> DatabaseManager::get_unnamed_speakers(
    std::uint32_t limit, std::uint32_t offset, std::optional<std::vector<std::int64_t>> speaker_ids) const {
  std::vector<std::int64_t> ids = speaker_ids ? std::move(*speaker_ids) : std::vector<std::int64_t>{};
  auto job = [&ids, limit, offset,
              sql = detail::unnamed_speakers_sql(ids.size())](Connection& c) -> DbResult<std::vector<Speaker>> {
    VISTREL_TRY(auto st, c.cached(sql));
    int i = 0;
    for (const auto id : ids) st.bind(++i, id);
    st.bind(++i, static_cast<std::int64_t>(limit));
    st.bind(++i, static_cast<std::int64_t>(offset));
    return fetch_all<Speaker>(st);
  };
  co_return co_await detail::run_read(read_pool(), std::move(job));
}

asio::awaitable<DbResult<std::vector<Speaker>>> DatabaseManager::search_speakers(std::string name) const {
  auto job = [&name](Connection& c) { return query_all<Speaker>(c, kSearch, name); };
  co_return co_await detail::run_read(read_pool(), std::move(job));
}

asio::awaitable<DbResult<SpeakerDeletion>> DatabaseManager::delete_speaker(std::int64_t speaker_id) const {
  VISTREL_CO_TRY(auto tx, co_await ImmediateTx::begin(*this));
  auto job = [speaker_id](Connection& c) -> DbResult<SpeakerDeletion> {
    // Read before anything goes: these are the chunks that may be left without a speaker.
    VISTREL_TRY(const auto chunks, query_all<std::int64_t>(c, kChunksOfSpeaker, speaker_id));
    auto run_step = [&c, speaker_id](const DeleteStep& step) -> DbResult<void> {
      if (auto r = c.execute(step.sql, speaker_id); !r) {
        log::error(kTarget, "Failed to delete {} for speaker {}: {}", step.label, speaker_id, r.error());
        return std::unexpected(std::move(r.error()));
      }
      log::debug(kTarget, "Successfully deleted {} for speaker {}", step.label, speaker_id);
      return {};
    };
    for (const auto& step : kDeleteSteps) VISTREL_TRY_VOID(run_step(step));
    VISTREL_TRY_VOID(run_step(kClearMeetingSegments));
    SpeakerDeletion out;
    // The path is read in the transaction, so every chunk whose row goes loses its file too.
    auto delete_chunk = [&c](std::int64_t chunk) -> DbResult<std::optional<std::string>> {
      VISTREL_TRY(auto path, query_optional<std::string>(c, kChunkPath, chunk));
      VISTREL_TRY(const auto gone, c.execute(kDeleteLoneChunk, chunk, chunk));
      if (gone == 0) return std::optional<std::string>{};  // another speaker's words keep it
      return std::optional<std::string>{path.value_or(std::string())};
    };
    for (const auto chunk : chunks) {
      auto gone = delete_chunk(chunk);
      if (!gone) {
        log::error(kTarget, "Failed to delete audio chunk {} for speaker {}: {}", chunk, speaker_id, gone.error());
        return std::unexpected(std::move(gone.error()));
      }
      if (!*gone) continue;
      out.deleted_chunk_ids.push_back(chunk);
      // Cloud chunks and evicted ones have no file here.
      if (!(*gone)->empty() && !(*gone)->starts_with("cloud://")) out.file_paths.push_back(std::move(**gone));
    }
    return out;
  };
  auto r = co_await tx.run(std::move(job));
  if (!r) co_return r;
  if (auto committed = co_await std::move(tx).commit(); !committed) {
    log::error(kTarget, "Failed to commit speaker deletion transaction: {}", committed.error());
    co_return std::unexpected(std::move(committed.error()));
  }
  log::debug(kTarget, "Successfully committed speaker deletion transaction");
  co_return r;
}

asio::awaitable<DbResult<void>> DatabaseManager::mark_speaker_as_hallucination(std::int64_t speaker_id) const {
  VISTREL_CO_TRY(auto tx, co_await ImmediateTx::begin(*this));
  auto job = [speaker_id](Connection& c) -> DbResult<void> {
    VISTREL_TRY_VOID(c.execute(kMarkHallucination, speaker_id));
    return {};
  };
  auto r = co_await tx.run(std::move(job));
  co_return co_await commit_with(std::move(tx), std::move(r));
}

asio::awaitable<DbResult<SpeakerReassignment>> DatabaseManager::reassign_speaker(std::int64_t audio_chunk_id,
                                                                                 std::string new_speaker_name,
                                                                                 bool propagate_similar) const {
  if (core::trim_unicode_whitespace(new_speaker_name).empty()) {
    co_return std::unexpected(DbError::protocol("new_speaker_name must not be empty"));
  }
  SpeakerReassignment out;
  std::optional<std::int64_t> earlier;
  {
    VISTREL_CO_TRY(auto tx, co_await ImmediateTx::begin(*this));
    auto first = [&](Connection& c) -> DbResult<void> {
      VISTREL_TRY(auto found, query_optional<std::optional<std::int64_t>>(c, kEarlierSpeaker, audio_chunk_id));
      if (!found) {
        DbError e = DbError::row_not_found();
        e.context = fmt::format("transcriptions of audio chunk {}", audio_chunk_id);
        return std::unexpected(std::move(e));
      }
      earlier = *found;
      VISTREL_TRY(const auto target, query_optional<Speaker>(c, kTargetByName, new_speaker_name));
      if (target) {
        out.new_speaker_id = target->id;
      } else {
        VISTREL_TRY_VOID(c.execute(kInsertNamed, new_speaker_name));
        out.new_speaker_id = c.last_insert_rowid();
      }
      VISTREL_TRY_VOID(append_assignments(c, kChunkAssignments, audio_chunk_id, out.old_assignments));
      VISTREL_TRY(const auto moved, c.execute(kMoveChunk, out.new_speaker_id, audio_chunk_id));
      out.transcriptions_updated = static_cast<std::uint64_t>(moved);
      if (earlier) {
        VISTREL_TRY(const auto voice, query_optional<std::int64_t>(c, kOneEmbedding, *earlier));
        if (voice) {
          VISTREL_TRY_VOID(c.execute(kGiveEmbedding, out.new_speaker_id, *voice));
          out.embeddings_moved = 1;
        }
      }
      return {};
    };
    auto r = co_await tx.run(std::move(first));
    VISTREL_CO_TRY_VOID(co_await commit_with(std::move(tx), std::move(r)));
  }
  out.new_speaker_name = std::move(new_speaker_name);
  const std::int64_t target = out.new_speaker_id;

  if (propagate_similar) {
    auto overlap = [target](Connection& c) -> DbResult<std::vector<SimilarSpeakerCandidate>> {
      VISTREL_TRY(auto st, c.cached(kVoiceOverlap));
      st.bind_all(target, ABSORB_DISTANCE);
      VISTREL_TRY(auto rows, detail::collect<SimilarSpeakerCandidate>(st, candidate_from_row));
      std::erase_if(rows, [](const SimilarSpeakerCandidate& row) { return !passes_absorb_ratio(row); });
      return rows;
    };
    VISTREL_CO_TRY(const auto near, co_await detail::run_read(read_pool(), std::move(overlap)));
    if (!near.empty()) {
      VISTREL_CO_TRY(auto tx, co_await ImmediateTx::begin(*this));
      auto absorb = [&](Connection& c) -> DbResult<void> {
        std::vector<std::int64_t> absorbed;
        for (const auto& cand : near) {
          VISTREL_TRY(const auto ok, query_optional<std::int64_t>(c, kAbsorbable, cand.speaker_id));
          if (ok) absorbed.push_back(cand.speaker_id);
        }
        if (absorbed.empty()) return {};
        log::info(kTarget, "speaker reassign: absorbing {} speakers into {} ({})", absorbed.size(), target,
                  out.new_speaker_name);
        // An absorption is a merge into the target: the merge's moves take the transcriptions, the
        // voices and whatever else names the speaker (deleting it would null, erase or strand those).
        const auto& merge = detail::speaker_query_statements();
        for (const auto id : absorbed) {
          VISTREL_TRY_VOID(append_assignments(c, kSpeakerAssignments, id, out.old_assignments));
          VISTREL_TRY(const auto voices, query_one<std::int64_t>(c, merge.count_embeddings, id));
          out.embeddings_moved += static_cast<std::uint64_t>(voices);
          for (const auto sql : merge.merge_moves) VISTREL_TRY_VOID(c.execute(sql, target, id));
          VISTREL_TRY_VOID(c.execute(merge.delete_speaker, id));
        }
        return {};
      };
      auto r = co_await tx.run(std::move(absorb));
      VISTREL_CO_TRY_VOID(co_await commit_with(std::move(tx), std::move(r)));
    }
  }

  if (earlier && *earlier != target) {
    // Checked in the transaction that deletes, so a voice or words attached meanwhile keep it.
    VISTREL_CO_TRY(auto tx, co_await ImmediateTx::begin(*this));
    auto cleanup = [id = *earlier](Connection& c) -> DbResult<void> {
      const auto& sql = detail::speaker_query_statements();
      VISTREL_TRY(const auto voices, query_one<std::int64_t>(c, sql.count_embeddings, id));
      if (voices > 0) return {};
      VISTREL_TRY(const auto unreferenced, query_one<bool>(c, kUnreferenced, id));
      if (unreferenced) VISTREL_TRY_VOID(c.execute(sql.delete_speaker, id));
      return {};
    };
    auto r = co_await tx.run(std::move(cleanup));
    VISTREL_CO_TRY_VOID(co_await commit_with(std::move(tx), std::move(r)));
  }
  co_return out;
}

asio::awaitable<DbResult<SpeakerUndo>> DatabaseManager::undo_speaker_reassign(
    std::vector<SpeakerAssignment> assignments) const {
  if (assignments.empty()) co_return SpeakerUndo{};
  VISTREL_CO_TRY(auto tx, co_await ImmediateTx::begin(*this));
  auto job = [&assignments](Connection& c) -> DbResult<SpeakerUndo> {
    SpeakerUndo out;
    // An id above the sequence was never handed out: recreating it would move the sequence
    // there (at the largest id, every later speaker insert would fail).
    VISTREL_TRY(const auto seq, query_optional<std::int64_t>(c, kSpeakerSequence));
    for (const auto& a : assignments) {
      if (a.old_speaker_id < 0 || a.old_speaker_id > seq.value_or(0)) {
        out.never_a_speaker_id = a.old_speaker_id;
        return out;
      }
    }
    for (const auto& a : assignments) {
      std::int64_t n = 0;
      if (a.old_speaker_id == 0) {
        VISTREL_TRY(n, c.execute(kRestoreNone, a.transcription_id));
      } else {
        VISTREL_TRY(const auto exists, query_one<bool>(c, kSpeakerExists, a.old_speaker_id));
        if (!exists) VISTREL_TRY_VOID(c.execute(kRecreateSpeaker, a.old_speaker_id));
        VISTREL_TRY(n, c.execute(kRestore, a.old_speaker_id, a.transcription_id));
      }
      out.restored += static_cast<std::uint64_t>(n);
    }
    return out;
  };
  auto r = co_await tx.run(std::move(job));
  co_return co_await commit_with(std::move(tx), std::move(r));
}

}  // namespace vistrel::db
