// Who spoke, as /search?content_type=audio answers it: the stored speaker, the diarization label,
// how sure the attribution is, tags and the row's source.
#include <map>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../route_harness.hpp"

namespace vistrel::engine::routes::test {
namespace {

using nlohmann::ordered_json;

// One transcription of chunk `chunk` from 1 s to 2 s, optionally with a speaker, a diarization
// segment matching its times and tags.
struct Row {
  std::int64_t chunk;
  std::optional<std::int64_t> speaker_id;
  bool input = true;
  std::optional<std::string> mode;  // a diarization run when set
  std::optional<std::string> label;
  std::optional<std::string> source;
  std::string provider = "pyannote";
  std::optional<double> confidence;
  std::vector<std::string> tags;
};

void insert(RouteHarness& h, const Row& r) {
  h.sql(
      fmt::format("INSERT INTO audio_chunks (id, file_path, timestamp) VALUES ({0}, '/a/{0}.mp4', "
                  "'2024-05-01T10:00:{0:02}+00:00')",
                  r.chunk));
  h.sql(
      fmt::format("INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device, "
                  "is_input_device, speaker_id, start_time, end_time) VALUES ({0}, 0, '2024-05-01T10:00:{0:02}+00:00', "
                  "'words {0}', 'mic', {1}, {2}, 1.0, 2.0)",
                  r.chunk, r.input ? 1 : 0, r.speaker_id ? std::to_string(*r.speaker_id) : "NULL"));
  if (r.mode) {
    h.sql(fmt::format("INSERT INTO diarization_runs (audio_chunk_id, mode, provider) VALUES ({}, '{}', '{}')", r.chunk,
                      *r.mode, r.provider));
    const auto run = h.raw().last_insert_rowid();
    h.sql(fmt::format(
        "INSERT INTO diarization_segments (diarization_run_id, audio_chunk_id, provider_speaker_label, source, "
        "start_time, end_time, confidence) VALUES ({}, {}, '{}', '{}', 1.01, 1.99, {})",
        run, r.chunk, r.label.value_or("S"), r.source.value_or("provider"),
        r.confidence ? fmt::format("{}", *r.confidence) : "NULL"));
  }
  for (const auto& t : r.tags) {
    h.sql(fmt::format("INSERT OR IGNORE INTO tags (name) VALUES ('{}')", t));
    h.sql(fmt::format("INSERT INTO audio_tags (audio_chunk_id, tag_id) SELECT {}, id FROM tags WHERE name = '{}'",
                      r.chunk, t));
  }
}

std::map<std::int64_t, ordered_json> audio_items(RouteHarness& h) {
  auto reply = h.get(utc_form("/search?content_type=audio&limit=50"));
  EXPECT_EQ(reply.status, 200) << reply.body;
  const ordered_json body = reply.json();
  std::map<std::int64_t, ordered_json> out;
  for (const auto& item : body["data"]) {
    if (item["type"] == "Audio") out[item["content"]["chunk_id"].get<std::int64_t>()] = item["content"];
  }
  return out;
}

TEST(AudioSearchRows, WhoSpokeAndHowSure) {
  RouteHarness h(false);
  h.sql("INSERT INTO speakers (id, name, metadata) VALUES (1, ' Ann ', '{}'), (2, NULL, NULL), (3, '', '{\"k\":1}')");
  // A named speaker; the diarization label is not preferred over it.
  insert(h, {1, 1, true, "background", "SPEAKER_7", "local_embedding", "pyannote", 0.9, {"a", "", "b"}});
  // An unnamed speaker with a label: the label, yet the attribution is final.
  insert(h, {2, 2, false, "live", "SPEAKER_2"});
  // No speaker, a label: provisional, the segment's source.
  insert(h, {3, std::nullopt, true, "live", "SPEAKER_3", "cloud_batch", "deepgram"});
  // A speaker id whose speaker was deleted: as if there were none.
  insert(h, {4, 99, true, "background", "SPEAKER_4", "provider"});
  // No diarization at all.
  insert(h, {5, std::nullopt});
  // The same speaker on two rows (looked up once, the same answer).
  insert(h, {6, 1});
  // A speaker with an empty name and no label.
  insert(h, {7, 3});

  auto items = audio_items(h);
  ASSERT_EQ(items.size(), 7U);

  const auto& ann = items.at(1);
  EXPECT_EQ(ann["speaker"]["id"], 1);
  EXPECT_EQ(ann["speaker"]["name"], " Ann ");
  EXPECT_EQ(ann["speaker_label"], "Ann");
  EXPECT_EQ(ann["speaker_source"], "speaker_id");
  EXPECT_EQ(ann["speaker_provisional"], false);
  EXPECT_EQ(ann["speaker_confidence"], 0.9);
  EXPECT_EQ(ann["source"], "background");
  EXPECT_EQ(ann["tags"].size(), 3U);  // "a,,b": the empty tag kept
  EXPECT_EQ(ann["device_type"], "Input");

  const auto& unnamed = items.at(2);
  EXPECT_EQ(unnamed["speaker"]["id"], 2);
  EXPECT_EQ(unnamed["speaker_label"], "SPEAKER_2");
  EXPECT_EQ(unnamed["speaker_source"], "speaker_id");
  EXPECT_EQ(unnamed["speaker_provisional"], false);
  EXPECT_EQ(unnamed["source"], "live");
  EXPECT_EQ(unnamed["device_type"], "Output");

  const auto& labelled = items.at(3);
  EXPECT_TRUE(labelled["speaker"].is_null());
  EXPECT_EQ(labelled["speaker_label"], "SPEAKER_3");
  EXPECT_EQ(labelled["speaker_source"], "cloud_batch");
  EXPECT_EQ(labelled["provider"], "deepgram");
  EXPECT_EQ(labelled["speaker_provisional"], true);

  const auto& deleted = items.at(4);
  EXPECT_TRUE(deleted["speaker"].is_null());
  EXPECT_EQ(deleted["speaker_label"], "SPEAKER_4");
  EXPECT_EQ(deleted["speaker_source"], "provider");
  EXPECT_EQ(deleted["speaker_provisional"], true);

  const auto& plain = items.at(5);
  EXPECT_TRUE(plain["speaker"].is_null());
  EXPECT_TRUE(plain["speaker_label"].is_null());
  EXPECT_TRUE(plain["speaker_source"].is_null());
  EXPECT_EQ(plain["speaker_provisional"], false);
  EXPECT_TRUE(plain["speaker_confidence"].is_null());
  EXPECT_EQ(plain["source"], "background");
  EXPECT_TRUE(plain["tags"].empty());

  EXPECT_EQ(items.at(6)["speaker"], ann["speaker"]);
  EXPECT_EQ(items.at(6)["speaker_label"], "Ann");

  const auto& empty_name = items.at(7);
  EXPECT_EQ(empty_name["speaker"]["id"], 3);
  EXPECT_TRUE(empty_name["speaker_label"].is_null());
  EXPECT_EQ(empty_name["speaker_source"], "speaker_id");
}

}  // namespace
}  // namespace vistrel::engine::routes::test
