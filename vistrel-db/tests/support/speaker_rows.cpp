#include "speaker_rows.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "vistrel/db/speakers.hpp"
#include "vistrel/db/time.hpp"

namespace vistrel::db::test {
namespace {
void check(const DbResult<std::int64_t>& r) {
  if (!r) throw std::runtime_error(r.error().to_string());
}
}  // namespace

std::int64_t insert_speaker(Connection& c, const SpeakerSeed& s) {
  std::optional<Blob> blob;
  if (s.centroid) blob = embedding_blob(*s.centroid);
  check(c.execute("INSERT INTO speakers (name, metadata, hallucination, centroid) VALUES (?1, ?2, ?3, ?4)", s.name,
                  s.metadata, s.hallucination, blob));
  return c.last_insert_rowid();
}

void insert_speaker_embedding(Connection& c, std::int64_t speaker_id, const std::vector<float>& embedding) {
  check(c.execute("INSERT INTO speaker_embeddings (embedding, speaker_id) VALUES (vec_f32(?1), ?2)",
                  embedding_blob(embedding), speaker_id));
}

std::int64_t insert_transcriptions(Connection& c, std::optional<std::int64_t> speaker_id, int count, bool is_input,
                                   std::int64_t first_unix_secs, const std::string& file_path) {
  const std::string ts = format_db_timestamp(UtcTime{std::chrono::seconds(first_unix_secs)});
  check(c.execute("INSERT INTO audio_chunks (file_path, timestamp) VALUES (?1, ?2)", file_path, ts));
  const std::int64_t chunk = c.last_insert_rowid();
  for (int i = 0; i < count; ++i) {
    const std::string at = format_db_timestamp(UtcTime{std::chrono::seconds(first_unix_secs + i)});
    check(
        c.execute("INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device, "
                  "is_input_device, speaker_id, start_time, end_time) VALUES (?1, ?2, ?3, ?4, 'mic', ?5, ?6, ?7, ?8)",
                  chunk, static_cast<std::int64_t>(i), at, fmt::format("words {} of chunk {}", i, chunk), is_input,
                  speaker_id, static_cast<double>(i), static_cast<double>(i) + 1.0));
  }
  return chunk;
}

}  // namespace vistrel::db::test
