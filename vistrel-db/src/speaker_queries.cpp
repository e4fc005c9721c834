// The speaker identity queries: reads on the read pool, writes in one ImmediateTx each.
#include "vistrel/db/speaker_queries.hpp"

#include <fmt/format.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/tx.hpp"
#include "vistrel/runtime/error_kit.hpp"

#include "query_exec.hpp"
#include "query_rows.hpp"

namespace vistrel::db {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kDominantUnnamedInput =
    "SELECT at.speaker_id FROM audio_transcriptions at INNER JOIN speakers s ON at.speaker_id = s.id "
    "WHERE at.is_input_device = 1 AND at.speaker_id IS NOT NULL AND (s.name IS NULL OR s.name = '') "
    "AND (s.hallucination IS NULL OR s.hallucination = 0) "
    "GROUP BY at.speaker_id HAVING COUNT(*) >= ?1 ORDER BY COUNT(*) DESC LIMIT 1";

constexpr std::string_view kActivityBetween =
    "SELECT at.speaker_id, COALESCE(s.name, '') as speaker_name, at.is_input_device, "
    "CAST(COUNT(*) AS INTEGER) as transcription_count FROM audio_transcriptions at "
    "INNER JOIN speakers s ON at.speaker_id = s.id WHERE at.speaker_id IS NOT NULL AND at.timestamp >= ?1 "
    "AND at.timestamp <= ?2 AND (s.hallucination IS NULL OR s.hallucination = 0) "
    "GROUP BY at.speaker_id, at.is_input_device ORDER BY transcription_count DESC";

// A speaker qualifies with a stored embedding within ?2 of the reference (the first stored
// embedding of ?1) and a local transcription among its three most recent ones. The samples are
// built only for the rows returned; a speaker's distance is that of its nearest embedding.
constexpr std::string_view kSimilarSpeakers =
    "WITH speaker_embedding AS (SELECT embedding FROM speaker_embeddings WHERE speaker_id = ?1 LIMIT 1), "
    "similar AS ("
    "SELECT s.id AS id, MIN(vec_distance_cosine(se.embedding, ref.embedding)) AS distance "
    "FROM speaker_embeddings se JOIN speakers s ON se.speaker_id = s.id CROSS JOIN speaker_embedding ref "
    "WHERE vec_distance_cosine(se.embedding, ref.embedding) < ?2 AND se.speaker_id != ?1 AND s.hallucination = 0 "
    "AND EXISTS (SELECT 1 FROM audio_transcriptions at JOIN audio_chunks ac ON at.audio_chunk_id = ac.id "
    "WHERE at.speaker_id = s.id AND ac.file_path NOT LIKE 'cloud://%' AND at.timestamp IN "
    "(SELECT timestamp FROM audio_transcriptions WHERE speaker_id = s.id ORDER BY timestamp DESC LIMIT 3)) "
    "GROUP BY s.id ORDER BY distance ASC LIMIT ?3), "
    "found AS (SELECT s.id AS id, s.name AS name, s.metadata AS stored, similar.distance AS distance, "
    "json_object('audio_samples', (SELECT json_group_array(json_object('path', rap.file_path, 'transcript', "
    "rap.transcription, 'start_time', rap.start_time, 'end_time', rap.end_time, 'timestamp', rap.abs_timestamp)) "
    "FROM (SELECT DISTINCT ac.file_path, at.transcription, at.start_time, at.end_time, "
    "CAST(unixepoch(at.timestamp) AS INTEGER) AS abs_timestamp FROM audio_transcriptions at JOIN audio_chunks ac "
    "ON at.audio_chunk_id = ac.id WHERE at.speaker_id = similar.id AND ac.file_path NOT LIKE 'cloud://%' AND "
    "at.timestamp IN (SELECT timestamp FROM audio_transcriptions WHERE speaker_id = similar.id ORDER BY timestamp "
    "DESC LIMIT 3)) rap)) AS samples FROM similar JOIN speakers s ON s.id = similar.id) "
    "SELECT id, name, CASE WHEN stored IS NULL OR stored = '' OR json_valid(stored) = 0 THEN samples "
    "ELSE json_patch(json(stored), samples) END AS metadata FROM found ORDER BY distance ASC";

constexpr std::string_view kUpdateName = "UPDATE speakers SET name = ?1 WHERE id = ?2";
constexpr std::string_view kUpdateMetadata = "UPDATE speakers SET metadata = ?1 WHERE id = ?2";
constexpr std::string_view kSetMetadataKey =
    "UPDATE speakers SET metadata = json_set(CASE WHEN metadata IS NOT NULL AND metadata != '' AND "
    "json_valid(metadata) AND json_type(metadata) = 'object' THEN metadata ELSE '{}' END, ?1, json(?2)) "
    "WHERE id = ?3";

constexpr std::string_view kSpeakerExists = "SELECT id FROM speakers WHERE id = ?1";
constexpr std::string_view kMoveTranscriptions = "UPDATE audio_transcriptions SET speaker_id = ? WHERE speaker_id = ?";
constexpr std::string_view kMoveEmbeddings = "UPDATE speaker_embeddings SET speaker_id = ? WHERE speaker_id = ?";
// Left alone these would be nulled, deleted or left pointing at the dropped id.
constexpr std::string_view kMoveDiarization = "UPDATE diarization_segments SET speaker_id = ? WHERE speaker_id = ?";
constexpr std::string_view kMoveEvidence = "UPDATE speaker_identity_evidence SET speaker_id = ? WHERE speaker_id = ?";
constexpr std::string_view kMoveMeetingSegments =
    "UPDATE meeting_transcript_segments SET speaker_id = ? WHERE speaker_id = ?";
constexpr std::string_view kDeleteSpeaker = "DELETE FROM speakers WHERE id = ?";
constexpr std::string_view kSpeakerById = "SELECT id, name, metadata FROM speakers WHERE id = ?1";

constexpr std::string_view kCountEmbeddings = "SELECT COUNT(*) FROM speaker_embeddings WHERE speaker_id = ?";
constexpr std::string_view kNamedWithCentroids =
    "SELECT id, name, centroid FROM speakers WHERE name IS NOT NULL AND name != '' AND centroid IS NOT NULL AND "
    "(hallucination IS NULL OR hallucination = 0)";
constexpr std::string_view kWithCentroids =
    "SELECT id, name, centroid FROM speakers WHERE centroid IS NOT NULL AND (hallucination IS NULL OR hallucination "
    "= 0) ORDER BY id DESC LIMIT ?1";

constexpr std::string_view kMergeMoves[] = {kMoveTranscriptions, kMoveEmbeddings, kMoveDiarization, kMoveEvidence,
                                            kMoveMeetingSegments};

DbResult<SpeakerActivity> activity_from_row(const Statement& s) {
  SpeakerActivity a;
  VISTREL_TRY(a.speaker_id, s.get<std::int64_t>("speaker_id"));
  VISTREL_TRY(a.speaker_name, s.get<std::string>("speaker_name"));
  VISTREL_TRY(a.is_input_device, s.get<bool>("is_input_device"));
  VISTREL_TRY(const auto count, s.get<std::int64_t>("transcription_count"));
  a.transcription_count = static_cast<std::int32_t>(count);
  return a;
}

DbResult<SpeakerCentroidRow> centroid_from_row(const Statement& s) {
  SpeakerCentroidRow r;
  VISTREL_TRY(r.id, s.get<std::int64_t>("id"));
  VISTREL_TRY(r.name, s.get<std::optional<std::string>>("name"));
  VISTREL_TRY(r.centroid, s.get<Blob>("centroid"));
  return r;
}

// `fn` on the connection of one write transaction, then the commit.
template <class F>
auto in_write_tx(const DatabaseManager& db, F fn) -> asio::awaitable<std::invoke_result_t<F&, Connection&>> {
  using R = std::invoke_result_t<F&, Connection&>;
  auto began = co_await ImmediateTx::begin(db);
  if (!began) co_return R(std::unexpected(std::move(began.error())));
  ImmediateTx tx = std::move(*began);
  R r = co_await tx.run(std::move(fn));
  if (!r) co_return r;  // the transaction rolls back as it goes
  auto committed = co_await std::move(tx).commit();
  if (!committed) co_return R(std::unexpected(std::move(committed.error())));
  co_return r;
}

bool usable_metadata_key(std::string_view key) {
  for (const char ch : key) {
    const auto u = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

}  // namespace

const detail::SpeakerQueryStatements& detail::speaker_query_statements() {
  static const SpeakerQueryStatements s{kDominantUnnamedInput, kActivityBetween, kSimilarSpeakers,    kUpdateName,
                                        kUpdateMetadata,       kSpeakerExists,   kMergeMoves,         kDeleteSpeaker,
                                        kSpeakerById,          kCountEmbeddings, kNamedWithCentroids, kWithCentroids};
  return s;
}

asio::awaitable<DbResult<std::optional<std::int64_t>>> find_dominant_unnamed_input_speaker(const DatabaseManager& db,
                                                                                           std::int64_t min_count) {
  auto job = [min_count](Connection& c) { return query_optional<std::int64_t>(c, kDominantUnnamedInput, min_count); };
  co_return co_await detail::run_read(db.read_pool(), std::move(job));
}

asio::awaitable<DbResult<std::vector<SpeakerActivity>>> speaker_activity_between(const DatabaseManager& db,
                                                                                 UtcTime start, UtcTime end) {
  auto job = [start_text = format_db_timestamp(start),
              end_text = format_db_timestamp(end)](Connection& c) -> DbResult<std::vector<SpeakerActivity>> {
    VISTREL_TRY(auto st, c.cached(kActivityBetween));
    st.bind_all(start_text, end_text);
    return detail::collect<SpeakerActivity>(st, activity_from_row);
  };
  co_return co_await detail::run_read(db.read_pool(), std::move(job));
}

asio::awaitable<DbResult<std::vector<Speaker>>> get_similar_speakers(const DatabaseManager& db, std::int64_t speaker_id,
                                                                     std::uint32_t limit, double max_distance) {
  auto job = [=](Connection& c) -> DbResult<std::vector<Speaker>> {
    VISTREL_TRY(auto st, c.cached(kSimilarSpeakers));
    st.bind_all(speaker_id, max_distance, static_cast<std::int64_t>(limit));
    return fetch_all<Speaker>(st);
  };
  co_return co_await detail::run_read(db.read_pool(), std::move(job));
}

asio::awaitable<DbResult<std::int64_t>> update_speaker_name(const DatabaseManager& db, std::int64_t speaker_id,
                                                            std::string name) {
  auto job = [&name, speaker_id](Connection& c) -> DbResult<std::int64_t> {
    VISTREL_TRY_VOID(c.execute(kUpdateName, name, speaker_id));
    return speaker_id;
  };
  co_return co_await in_write_tx(db, std::move(job));
}

asio::awaitable<DbResult<void>> update_speaker_metadata(const DatabaseManager& db, std::int64_t speaker_id,
                                                        std::string metadata) {
  auto job = [&metadata, speaker_id](Connection& c) -> DbResult<void> {
    VISTREL_TRY_VOID(c.execute(kUpdateMetadata, metadata, speaker_id));
    return {};
  };
  co_return co_await in_write_tx(db, std::move(job));
}

asio::awaitable<DbResult<void>> set_speaker_metadata_key(const DatabaseManager& db, std::int64_t speaker_id,
                                                         std::string key, std::string json) {
  if (!usable_metadata_key(key)) {
    co_return std::unexpected(DbError::protocol(fmt::format("speaker metadata key not usable: {:?}", key)));
  }
  auto job = [path = fmt::format("$.\"{}\"", key), &json, speaker_id](Connection& c) -> DbResult<void> {
    VISTREL_TRY_VOID(c.execute(kSetMetadataKey, path, json, speaker_id));
    return {};
  };
  co_return co_await in_write_tx(db, std::move(job));
}

asio::awaitable<DbResult<Speaker>> merge_speakers(const DatabaseManager& db, std::int64_t keep_id,
                                                  std::int64_t drop_id) {
  auto job = [keep_id, drop_id](Connection& c) -> DbResult<Speaker> {
    if (keep_id == drop_id) {
      return std::unexpected(DbError::protocol(fmt::format("cannot merge speaker {} into itself", keep_id)));
    }
    VISTREL_TRY(const auto keep, query_optional<std::int64_t>(c, kSpeakerExists, keep_id));
    if (!keep) {
      DbError e = DbError::row_not_found();
      e.context = fmt::format("speaker {} to keep", keep_id);
      return std::unexpected(std::move(e));
    }
    for (const auto sql : kMergeMoves) {
      VISTREL_TRY_VOID(c.execute(sql, keep_id, drop_id));
    }
    VISTREL_TRY_VOID(c.execute(kDeleteSpeaker, drop_id));
    return query_one<Speaker>(c, kSpeakerById, keep_id);
  };
  co_return co_await in_write_tx(db, std::move(job));
}

asio::awaitable<DbResult<std::int64_t>> count_speaker_embeddings(const DatabaseManager& db, std::int64_t speaker_id) {
  auto job = [speaker_id](Connection& c) { return query_one<std::int64_t>(c, kCountEmbeddings, speaker_id); };
  co_return co_await detail::run_read(db.read_pool(), std::move(job));
}

asio::awaitable<DbResult<std::vector<SpeakerCentroidRow>>> list_named_speakers_with_centroids(
    const DatabaseManager& db) {
  auto job = [](Connection& c) -> DbResult<std::vector<SpeakerCentroidRow>> {
    VISTREL_TRY(auto st, c.cached(kNamedWithCentroids));
    return detail::collect<SpeakerCentroidRow>(st, centroid_from_row);
  };
  co_return co_await detail::run_read(db.read_pool(), std::move(job));
}

asio::awaitable<DbResult<std::vector<SpeakerCentroidRow>>> list_speakers_with_centroids(const DatabaseManager& db,
                                                                                        std::int64_t limit) {
  auto job = [limit](Connection& c) -> DbResult<std::vector<SpeakerCentroidRow>> {
    VISTREL_TRY(auto st, c.cached(kWithCentroids));
    st.bind_all(limit);
    return detail::collect<SpeakerCentroidRow>(st, centroid_from_row);
  };
  co_return co_await detail::run_read(db.read_pool(), std::move(job));
}

}  // namespace vistrel::db
