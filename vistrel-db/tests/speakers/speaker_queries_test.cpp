#include "vistrel/db/speaker_queries.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio_db.hpp"
#include "embeddings.hpp"
#include "speaker_rows.hpp"

namespace vistrel::db {
namespace {

using test::AudioDb;
using test::embedding_at_distance;
using test::insert_speaker;
using test::insert_speaker_embedding;
using test::insert_transcriptions;
using test::random_embedding;
using test::SpeakerSeed;

}  // namespace
void PrintTo(const SpeakerActivity& a, std::ostream* os) {
  *os << "{" << a.speaker_id << ", '" << a.speaker_name << "', " << (a.is_input_device ? "input" : "output") << ", "
      << a.transcription_count << "}";
}
namespace {

std::vector<std::int64_t> ids(const std::vector<Speaker>& v) {
  std::vector<std::int64_t> out;
  for (const auto& s : v) out.push_back(s.id);
  return out;
}

TEST(SpeakerQueries, DominantUnnamedInputSpeaker) {
  struct Case {
    const char* name;
    std::optional<std::string> speaker_name;
    std::optional<int> hallucination;
    int input;
    int output;
    bool found;
  };
  const Case cases[] = {
      {"nine input transcriptions", std::nullopt, 0, 9, 0, false},
      {"ten", std::nullopt, 0, 10, 0, true},
      {"output transcriptions do not count", std::nullopt, 0, 9, 30, false},
      {"empty name is unnamed", std::string(""), 0, 10, 0, true},
      {"named", std::string("Ann"), 0, 30, 0, false},
      {"hallucination", std::nullopt, 1, 30, 0, false},
      {"hallucination NULL counts as not flagged", std::nullopt, std::nullopt, 10, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioDb d;
    const auto id = insert_speaker(d.raw(), {c.speaker_name, std::nullopt, c.hallucination});
    insert_transcriptions(d.raw(), id, c.input, true);
    insert_transcriptions(d.raw(), id, c.output, false, 1'700'100'000);
    auto r = d.run(find_dominant_unnamed_input_speaker(d.db(), 10));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(**r, id);
    }
  }
}

TEST(SpeakerQueries, DominantTakesTheLargestCount) {
  AudioDb d;
  const auto twelve = insert_speaker(d.raw(), {});
  const auto thirty = insert_speaker(d.raw(), {});
  insert_transcriptions(d.raw(), twelve, 12, true);
  insert_transcriptions(d.raw(), thirty, 30, true, 1'700'100'000);
  auto r = d.run(find_dominant_unnamed_input_speaker(d.db(), 10));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, thirty);
}

TEST(SpeakerQueries, ActivityBetween) {
  AudioDb d;
  const auto ann = insert_speaker(d.raw(), {std::string("Ann")});
  const auto unnamed = insert_speaker(d.raw(), {std::nullopt, std::nullopt, std::nullopt});  // NULL flag
  const auto flagged = insert_speaker(d.raw(), {std::string("Ghost"), std::nullopt, 1});
  const std::int64_t t0 = 1'700'000'000;
  insert_transcriptions(d.raw(), ann, 5, true, t0);
  insert_transcriptions(d.raw(), ann, 3, false, t0 + 10);
  insert_transcriptions(d.raw(), unnamed, 2, false, t0 + 20);
  insert_transcriptions(d.raw(), flagged, 9, true, t0 + 30);
  insert_transcriptions(d.raw(), std::nullopt, 9, true, t0 + 40);
  insert_transcriptions(d.raw(), ann, 4, true, t0 + 100);  // outside the range

  const UtcTime start{std::chrono::seconds(t0)};
  const UtcTime end{std::chrono::seconds(t0 + 50)};
  auto r = d.run(speaker_activity_between(d.db(), start, end));
  ASSERT_TRUE(r) << r.error().to_string();
  const std::vector<SpeakerActivity> want = {{ann, "Ann", true, 5}, {ann, "Ann", false, 3}, {unnamed, "", false, 2}};
  EXPECT_EQ(*r, want);
  // Both bounds are inclusive.
  r = d.run(
      speaker_activity_between(d.db(), UtcTime{std::chrono::seconds(t0 + 4)}, UtcTime{std::chrono::seconds(t0 + 10)}));
  ASSERT_TRUE(r);
  // Equal counts come in either order.
  std::sort(r->begin(), r->end(), [](const auto& x, const auto& y) { return x.is_input_device > y.is_input_device; });
  const std::vector<SpeakerActivity> edges = {{ann, "Ann", true, 1}, {ann, "Ann", false, 1}};
  EXPECT_EQ(*r, edges);
}

// A reference speaker and look-alikes at chosen distances, each with a recent local transcription.
struct SimilarFixture {
  AudioDb d;
  std::vector<float> ref = random_embedding(1);
  std::int64_t self = 0;

  SimilarFixture() {
    self = insert_speaker(d.raw(), {std::string("Ann"), ref});
    insert_speaker_embedding(d.raw(), self, ref);
    insert_transcriptions(d.raw(), self, 1, true);
  }
  std::int64_t look_alike(double distance, SpeakerSeed seed = {}, std::uint32_t dir = 2, bool local = true) {
    const auto id = insert_speaker(d.raw(), seed);
    insert_speaker_embedding(d.raw(), id, embedding_at_distance(ref, distance, dir));
    insert_transcriptions(d.raw(), id, 1, true, 1'700'000'000 + id * 100,
                          local ? "/data/a" + std::to_string(id) + ".mp4" : "cloud://bucket/x");
    return id;
  }
  std::vector<Speaker> similar(std::uint32_t limit = 10, double bound = kSimilarSpeakerDistance) {
    auto r = d.run(get_similar_speakers(d.db(), self, limit, bound));
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : std::vector<Speaker>{};
  }
};

TEST(SpeakerQueries, SimilarSpeakersNearestFirstWithinTheBound) {
  SimilarFixture f;
  const auto far = f.look_alike(0.6);
  const auto near = f.look_alike(0.2);
  (void)f.look_alike(0.85);                                             // beyond 0.8
  (void)f.look_alike(0.1, {std::nullopt, std::nullopt, 1});             // hallucination
  (void)f.look_alike(0.1, {std::nullopt, std::nullopt, std::nullopt});  // NULL flag: left out here
  (void)f.look_alike(0.1, {}, 3, false);                                // only cloud audio
  const auto none = insert_speaker(f.d.raw(), {});                      // no embedding at all
  insert_transcriptions(f.d.raw(), none, 1, true);
  EXPECT_EQ(ids(f.similar()), (std::vector<std::int64_t>{near, far}));
  // A tighter bound, as the merges use.
  EXPECT_EQ(ids(f.similar(10, 0.55)), (std::vector<std::int64_t>{near}));
  // Unnamed look-alikes come back with an empty name.
  EXPECT_EQ(f.similar().front().name, "");
}

TEST(SpeakerQueries, SimilarSpeakersLimitAndMissingReference) {
  SimilarFixture f;
  for (int i = 0; i < 12; ++i) (void)f.look_alike(0.1 + 0.02 * i, {}, static_cast<std::uint32_t>(10 + i));
  EXPECT_EQ(f.similar(10).size(), 10U);
  EXPECT_EQ(f.similar(3).size(), 3U);
  // A speaker without stored embeddings has nothing to compare.
  const auto bare = insert_speaker(f.d.raw(), {std::string("Bo")});
  auto r = f.d.run(get_similar_speakers(f.d.db(), bare, 10));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

TEST(SpeakerQueries, SimilarSpeakersMetadataCarriesRecentSamples) {
  SimilarFixture f;
  const auto kept = f.look_alike(
      0.2, {std::string("K"), std::nullopt, 0, std::string(R"({"note":"x","audio_samples":[{"old":1}]})")});
  const auto invalid = f.look_alike(0.3, {std::string("I"), std::nullopt, 0, std::string("not json")});
  // Four more transcriptions: only the three most recent are samples.
  insert_transcriptions(f.d.raw(), kept, 4, true, 1'800'000'000, "/data/recent.mp4");
  const auto found = f.similar();
  ASSERT_EQ(ids(found), (std::vector<std::int64_t>{kept, invalid}));
  const auto meta = nlohmann::json::parse(found[0].metadata);
  EXPECT_EQ(meta.at("note"), "x");
  ASSERT_EQ(meta.at("audio_samples").size(), 3U);
  std::vector<std::int64_t> stamps;
  for (const auto& s : meta.at("audio_samples")) {
    EXPECT_EQ(s.at("path"), "/data/recent.mp4");
    EXPECT_TRUE(s.at("transcript").is_string());
    EXPECT_TRUE(s.at("start_time").is_number());
    EXPECT_TRUE(s.at("end_time").is_number());
    stamps.push_back(s.at("timestamp").get<std::int64_t>());
  }
  std::sort(stamps.begin(), stamps.end());
  EXPECT_EQ(stamps, (std::vector<std::int64_t>{1'800'000'001, 1'800'000'002, 1'800'000'003}));
  const auto other = nlohmann::json::parse(found[1].metadata);
  EXPECT_EQ(other.size(), 1U);
  EXPECT_EQ(other.at("audio_samples").size(), 1U);
}

TEST(SpeakerQueries, RenameAndMetadata) {
  AudioDb d;
  const auto id =
      insert_speaker(d.raw(), {std::nullopt, std::nullopt, 0, std::string(R"({"a":1,"audio_samples":[1]})")});
  auto named = d.run(update_speaker_name(d.db(), id, " Ann "));
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, id);
  EXPECT_EQ(d.value<std::string>("SELECT name FROM speakers"), " Ann ");
  // An id that names no speaker succeeds and changes nothing.
  auto missing = d.run(update_speaker_name(d.db(), id + 50, "x"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, id + 50);
  EXPECT_EQ(d.value("SELECT COUNT(*) FROM speakers"), 1);

  ASSERT_TRUE(d.run(update_speaker_metadata(d.db(), id, R"({"b":2})")));
  EXPECT_EQ(d.value<std::string>("SELECT metadata FROM speakers"), R"({"b":2})");

  // One key set, the others kept; values stored as JSON, not as strings.
  ASSERT_TRUE(d.run(set_speaker_metadata_key(d.db(), id, "meeting", R"({"title":"Sync","attendees":["a","b"]})")));
  auto meta = nlohmann::json::parse(d.value<std::string>("SELECT metadata FROM speakers"));
  EXPECT_EQ(meta.at("b"), 2);
  EXPECT_EQ(meta.at("meeting").at("attendees").size(), 2U);
  // A key with a dot is one member, not a path.
  ASSERT_TRUE(d.run(set_speaker_metadata_key(d.db(), id, "a.b", "1")));
  meta = nlohmann::json::parse(d.value<std::string>("SELECT metadata FROM speakers"));
  EXPECT_EQ(meta.at("a.b"), 1);
  EXPECT_EQ(meta.size(), 3U);

  // Metadata that is no JSON object gives way to a new object.
  for (const char* bad : {"", "not json", "[1,2]"}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(d.run(update_speaker_metadata(d.db(), id, bad)));
    ASSERT_TRUE(d.run(set_speaker_metadata_key(d.db(), id, "k", R"("v")")));
    EXPECT_EQ(d.value<std::string>("SELECT metadata FROM speakers"), R"({"k":"v"})");
  }
  d.exec("UPDATE speakers SET metadata = NULL");
  ASSERT_TRUE(d.run(set_speaker_metadata_key(d.db(), id, "k", "true")));
  EXPECT_EQ(d.value<std::string>("SELECT metadata FROM speakers"), R"({"k":true})");

  // A key that would change the JSON path, or a value that is no JSON, is refused; nothing changes.
  for (const char* key : {"a\"b", "a\\b", "a\nb"}) EXPECT_FALSE(d.run(set_speaker_metadata_key(d.db(), id, key, "1")));
  EXPECT_FALSE(d.run(set_speaker_metadata_key(d.db(), id, "k", "{broken")));
  EXPECT_EQ(d.value<std::string>("SELECT metadata FROM speakers"), R"({"k":true})");
}

// Every table that refers to a speaker, with one row for `speaker`.
void add_references(AudioDb& d, std::int64_t speaker) {
  const auto chunk = insert_transcriptions(d.raw(), speaker, 2, true);
  insert_speaker_embedding(d.raw(), speaker, random_embedding(static_cast<std::uint32_t>(speaker)));
  d.exec(fmt::format("INSERT INTO diarization_runs (audio_chunk_id, mode, provider) VALUES ({}, 'background', 'p')",
                     chunk));
  const auto run = d.raw().last_insert_rowid();
  d.exec(fmt::format(
      "INSERT INTO diarization_segments (diarization_run_id, audio_chunk_id, provider_speaker_label, speaker_id, "
      "start_time, end_time) VALUES ({}, {}, 'S', {}, 0, 1)",
      run, chunk, speaker));
  const auto seg = d.raw().last_insert_rowid();
  d.exec(fmt::format(
      "INSERT INTO speaker_identity_evidence (speaker_id, diarization_segment_id, audio_chunk_id, source) VALUES ({}, "
      "{}, {}, 'local_embedding')",
      speaker, seg, chunk));
  d.exec(
      fmt::format("INSERT INTO meetings (meeting_start, meeting_app, meeting_end) VALUES ('2024-01-01', 'zoom', "
                  "'2024-01-02')"));
  const auto meeting = d.raw().last_insert_rowid();
  d.exec(fmt::format(
      "INSERT INTO meeting_transcript_segments (meeting_id, provider, item_id, transcript, captured_at, speaker_id) "
      "VALUES ({}, 'p', 'i{}', 't', '2024-01-01', {})",
      meeting, speaker, speaker));
}

std::vector<std::int64_t> reference_counts(AudioDb& d, std::int64_t speaker) {
  std::vector<std::int64_t> out;
  for (const char* table : {"audio_transcriptions", "speaker_embeddings", "diarization_segments",
                            "speaker_identity_evidence", "meeting_transcript_segments"}) {
    out.push_back(d.value(fmt::format("SELECT COUNT(*) FROM {} WHERE speaker_id = {}", table, speaker)));
  }
  return out;
}

TEST(SpeakerQueries, MergeMovesEveryReference) {
  AudioDb d;
  d.exec("PRAGMA foreign_keys = ON");
  const auto keep = insert_speaker(d.raw(), {std::string("Ann"), random_embedding(5), 0, std::string(R"({"k":1})")});
  const auto drop = insert_speaker(d.raw(), {std::string("ann@x.org"), random_embedding(6)});
  add_references(d, keep);
  add_references(d, drop);
  auto kept = d.run(merge_speakers(d.db(), keep, drop));
  ASSERT_TRUE(kept) << kept.error().to_string();
  EXPECT_EQ(*kept, (Speaker{keep, "Ann", R"({"k":1})"}));
  EXPECT_EQ(reference_counts(d, keep), (std::vector<std::int64_t>{4, 2, 2, 2, 2}));
  EXPECT_EQ(reference_counts(d, drop), (std::vector<std::int64_t>(5, 0)));
  EXPECT_EQ(d.value(fmt::format("SELECT COUNT(*) FROM speakers WHERE id = {}", drop)), 0);
  // The kept speaker's own columns stay.
  EXPECT_EQ(d.value(fmt::format("SELECT length(centroid) FROM speakers WHERE id = {}", keep)), 2048);
}

TEST(SpeakerQueries, MergeRefusalsLeaveEverythingAsItWas) {
  AudioDb d;
  const auto a = insert_speaker(d.raw(), {std::string("A")});
  const auto b = insert_speaker(d.raw(), {std::string("B")});
  add_references(d, a);
  add_references(d, b);
  auto self = d.run(merge_speakers(d.db(), a, a));
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().kind, DbErrorKind::protocol);
  auto missing = d.run(merge_speakers(d.db(), 999, b));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, DbErrorKind::row_not_found);
  EXPECT_EQ(d.value("SELECT COUNT(*) FROM speakers"), 2);
  EXPECT_EQ(reference_counts(d, a), (std::vector<std::int64_t>{2, 1, 1, 1, 1}));
  EXPECT_EQ(reference_counts(d, b), (std::vector<std::int64_t>{2, 1, 1, 1, 1}));
  // A drop id without rows: only its speaker row (if any) goes.
  const auto empty = insert_speaker(d.raw(), {});
  ASSERT_TRUE(d.run(merge_speakers(d.db(), a, empty)));
  ASSERT_TRUE(d.run(merge_speakers(d.db(), a, 12345)));
  EXPECT_EQ(d.value("SELECT COUNT(*) FROM speakers"), 2);
  EXPECT_EQ(reference_counts(d, a), (std::vector<std::int64_t>{2, 1, 1, 1, 1}));
}

TEST(SpeakerQueries, CountsAndCentroidLists) {
  AudioDb d;
  const auto good = random_embedding(3);
  const auto named = insert_speaker(d.raw(), {std::string("Ann"), good});
  const auto unnamed = insert_speaker(d.raw(), {std::nullopt, good});
  const auto blank = insert_speaker(d.raw(), {std::string(""), good});
  (void)insert_speaker(d.raw(), {std::string("Ghost"), good, 1});
  const auto null_flag = insert_speaker(d.raw(), {std::string("Bo"), good, std::nullopt});
  (void)insert_speaker(d.raw(), {std::string("NoCentroid")});
  const auto short_blob = insert_speaker(d.raw(), {std::string("Short"), std::vector<float>(511, 0.1F)});
  for (int i = 0; i < 3; ++i) insert_speaker_embedding(d.raw(), named, random_embedding(40 + i));

  EXPECT_EQ(*d.run(count_speaker_embeddings(d.db(), named)), 3);
  EXPECT_EQ(*d.run(count_speaker_embeddings(d.db(), unnamed)), 0);

  auto named_rows = d.run(list_named_speakers_with_centroids(d.db()));
  ASSERT_TRUE(named_rows);
  std::vector<std::int64_t> got;
  for (const auto& r : *named_rows) got.push_back(r.id);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::int64_t>{named, null_flag, short_blob}));

  auto all = d.run(list_speakers_with_centroids(d.db(), 3));
  ASSERT_TRUE(all);
  got.clear();
  for (const auto& r : *all) got.push_back(r.id);
  EXPECT_EQ(got, (std::vector<std::int64_t>{short_blob, null_flag, blank}));  // newest first
  EXPECT_EQ(all->at(0).centroid.size(), 511U * 4);
  EXPECT_EQ(all->at(1).centroid.size(), 2048U);
  EXPECT_EQ(all->at(2).name, std::optional<std::string>(""));
  all = d.run(list_speakers_with_centroids(d.db(), 500));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 5U);  // named, unnamed, blank, NULL flag, short blob
  EXPECT_EQ(all->back().id, named);
  EXPECT_FALSE(all->at(3).name.has_value());
}

}  // namespace
}  // namespace vistrel::db
