#pragma once
// Speaker rows for the speaker suites, written on a plain connection: speakers with a name,
// centroid and hallucination flag, their stored embeddings, and transcriptions attributed to them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vistrel/db/sqlite.hpp"

namespace vistrel::db::test {

struct SpeakerSeed {
  std::optional<std::string> name;
  std::optional<std::vector<float>> centroid;  // written as given (any length)
  std::optional<int> hallucination = 0;        // nullopt: NULL
  std::optional<std::string> metadata;
};

std::int64_t insert_speaker(Connection& c, const SpeakerSeed& s);
void insert_speaker_embedding(Connection& c, std::int64_t speaker_id, const std::vector<float>& embedding);
// `count` transcriptions of the speaker in a chunk of their own at `file_path`, one second apart
// from `first_unix_secs`. Returns the chunk id.
std::int64_t insert_transcriptions(Connection& c, std::optional<std::int64_t> speaker_id, int count, bool is_input,
                                   std::int64_t first_unix_secs = 1'700'000'000,
                                   const std::string& file_path = "/data/audio.mp4");

}  // namespace vistrel::db::test
