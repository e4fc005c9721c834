// Voice matching (resolve_speaker): match queries, creation, centroid refresh and sample store,
// all on the connection of one write transaction.
#include "vistrel/db/speakers.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/tx.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::db {

namespace {

constexpr std::string_view kTarget = "vistrel_db::speakers";

// Nearest stored sample; samples of hallucination speakers are skipped, while a sample whose
// speaker is gone still wins and so ends the match with no row.
constexpr std::string_view kMatchSample =
    "SELECT id, name, metadata\n"
    "FROM speakers\n"
    "WHERE id = (\n"
    "SELECT speaker_id\n"
    "FROM speaker_embeddings\n"
    "WHERE vec_distance_cosine(embedding, vec_f32(?1)) < ?2\n"
    "AND NOT EXISTS (SELECT 1 FROM speakers h WHERE h.id = speaker_embeddings.speaker_id AND h.hallucination = 1)\n"
    "ORDER BY vec_distance_cosine(embedding, vec_f32(?1))\n"
    "LIMIT 1\n"
    ")";
constexpr std::string_view kMatchCentroid =
    "SELECT id, name, metadata\n"
    "FROM speakers\n"
    "WHERE centroid IS NOT NULL\n"
    "AND (hallucination IS NULL OR hallucination = 0)\n"
    "AND vec_distance_cosine(centroid, vec_f32(?1)) < ?2\n"
    "ORDER BY vec_distance_cosine(centroid, vec_f32(?1))\n"
    "LIMIT 1";
constexpr std::string_view kClosestCentroid =
    "SELECT vec_distance_cosine(centroid, vec_f32(?1))\n"
    "FROM speakers\n"
    "WHERE centroid IS NOT NULL\n"
    "AND (hallucination IS NULL OR hallucination = 0)\n"
    "ORDER BY vec_distance_cosine(centroid, vec_f32(?1))\n"
    "LIMIT 1";
constexpr std::string_view kInsertSpeaker =
    "INSERT INTO speakers (name, centroid, embedding_count) VALUES (NULL, vec_f32(?1), 1)";
constexpr std::string_view kInsertSample =
    "INSERT INTO speaker_embeddings (embedding, speaker_id) VALUES (vec_f32(?1), ?2)";
constexpr std::string_view kReadCentroid = "SELECT centroid, embedding_count FROM speakers WHERE id = ?1";
constexpr std::string_view kUpdateCentroid =
    "UPDATE speakers SET centroid = vec_f32(?1), embedding_count = ?2 WHERE id = ?3";
constexpr std::string_view kCountSamples = "SELECT COUNT(*) FROM speaker_embeddings WHERE speaker_id = ?1";
constexpr std::string_view kCentroidOnly = "SELECT centroid FROM speakers WHERE id = ?1";
constexpr std::string_view kSampleNearestCentroid =
    "SELECT id FROM speaker_embeddings WHERE speaker_id = ?1 ORDER BY vec_distance_cosine(embedding, vec_f32(?2)) "
    "ASC LIMIT 1";
constexpr std::string_view kReplaceSample = "UPDATE speaker_embeddings SET embedding = vec_f32(?1) WHERE id = ?2";

struct Resolved {
  Speaker speaker;
  bool created = false;
};

DbResult<void> refresh_centroid(Connection& c, std::int64_t id, std::span<const float> e, const Blob& e_blob) {
  Blob centroid;
  std::int64_t count = 0;
  {
    VISTREL_TRY(auto st, c.cached(kReadCentroid));
    st.bind_all(id);
    VISTREL_TRY(auto found, st.step());
    if (found) {
      VISTREL_TRY(auto blob, st.get<std::optional<Blob>>("centroid"));
      VISTREL_TRY(count, st.get<std::int64_t>("embedding_count"));
      if (blob) centroid = std::move(*blob);
    }
  }
  // No row, no centroid or one of another size: the sample becomes the centroid.
  if (centroid.size() != kSpeakerCentroidBytes) {
    VISTREL_TRY_VOID(c.execute(kUpdateCentroid, e_blob, std::int64_t{1}, id));
    return {};
  }
  std::vector<float> old(kSpeakerCentroidBytes / sizeof(float));
  std::memcpy(old.data(), centroid.data(), kSpeakerCentroidBytes);
  const float n = static_cast<float>(std::min(count, kSpeakerCentroidWeightCap));
  const std::size_t len = std::min(old.size(), e.size());
  std::vector<float> next(len);
  for (std::size_t i = 0; i < len; ++i) next[i] = (n * old[i] + e[i]) / (n + 1.0f);
  VISTREL_TRY_VOID(c.execute(kUpdateCentroid, embedding_blob(next), count + 1, id));
  return {};
}

DbResult<void> store_sample(Connection& c, std::int64_t id, const Blob& e_blob) {
  VISTREL_TRY(auto count, query_one<std::int64_t>(c, kCountSamples, id));
  if (count < kSpeakerSampleCap) {
    VISTREL_TRY_VOID(c.execute(kInsertSample, e_blob, id));
    return {};
  }
  VISTREL_TRY(auto centroid, query_optional<std::optional<Blob>>(c, kCentroidOnly, id));
  if (!centroid || !*centroid) return {};
  VISTREL_TRY(auto sample, query_optional<std::int64_t>(c, kSampleNearestCentroid, id, **centroid));
  if (!sample) return {};
  VISTREL_TRY_VOID(c.execute(kReplaceSample, e_blob, *sample));
  log::debug(kTarget, "speaker {}: rotated embedding {} (closest to centroid) with new sample", id, *sample);
  return {};
}

// Runs `step` inside a savepoint of its own: a failure undoes only that step.
template <class F>
DbResult<void> in_savepoint(Connection& c, std::string_view name, F step) {
  VISTREL_TRY_VOID(c.execute_batch(fmt::format("SAVEPOINT {}", name)));
  auto r = step();
  if (r) {
    VISTREL_TRY_VOID(c.execute_batch(fmt::format("RELEASE {}", name)));
    return r;
  }
  (void)c.execute_batch(fmt::format("ROLLBACK TO {0}; RELEASE {0}", name));
  return r;
}

DbResult<Resolved> resolve_on(Connection& c, std::span<const float> e, const Blob& e_blob) {
  VISTREL_TRY(auto found, query_optional<Speaker>(c, kMatchSample, e_blob, SPEAKER_MATCH_THRESHOLD));
  if (!found) {
    VISTREL_TRY(found, query_optional<Speaker>(c, kMatchCentroid, e_blob, SPEAKER_MATCH_THRESHOLD));
  }
  if (!found) {
    if (auto closest = query_optional<double>(c, kClosestCentroid, e_blob); closest && *closest) {
      log::debug(kTarget, "speaker embedding match failed: threshold={}, closest_distance={}", SPEAKER_MATCH_THRESHOLD,
                 static_cast<float>(**closest));
    }
    VISTREL_TRY_VOID(c.execute(kInsertSpeaker, e_blob));
    const std::int64_t id = c.last_insert_rowid();
    VISTREL_TRY_VOID(c.execute(kInsertSample, e_blob, id));
    return Resolved{Speaker{id, {}, {}}, true};
  }

  const Speaker& s = *found;
  log::debug(kTarget, "matched speaker id={} name={}", s.id, s.name.empty() ? std::string_view("unnamed") : s.name);
  if (auto r = in_savepoint(c, "speaker_centroid", [&] { return refresh_centroid(c, s.id, e, e_blob); }); !r) {
    log::debug(kTarget, "failed to update speaker centroid: {}", r.error());
  }
  if (auto r = in_savepoint(c, "speaker_sample", [&] { return store_sample(c, s.id, e_blob); }); !r) {
    log::debug(kTarget, "failed to add embedding to speaker: {}", r.error());
  }
  return Resolved{std::move(*found), false};
}

}  // namespace

Blob embedding_blob(std::span<const float> embedding) {
  Blob out(embedding.size() * sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), embedding.data(), out.size());
  return out;
}

boost::asio::awaitable<DbResult<Speaker>> resolve_speaker(const DatabaseManager& db, std::vector<float> embedding) {
  const Blob blob = embedding_blob(embedding);
  VISTREL_CO_TRY(auto tx, co_await ImmediateTx::begin(db));
  auto job = [&](Connection& c) { return resolve_on(c, embedding, blob); };
  VISTREL_CO_TRY(auto resolved, co_await tx.run(std::move(job)));
  VISTREL_CO_TRY_VOID(co_await std::move(tx).commit());
  if (resolved.created) {
    log::info(kTarget, "created new speaker id={} (no existing match within threshold)", resolved.speaker.id);
  }
  co_return std::move(resolved.speaker);
}

}  // namespace vistrel::db
