// The speaker routes over HTTP on a real database with sqlite-vec: six speakers (named, empty
// name, NULL name, flagged, cloud-only, one sharing a chunk) whose 512-value voices lie at exact
// cosine distances from the named one, and small fixtures for merge and reassignment.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vistrel/db/speakers.hpp"

#include "../route_harness.hpp"
#include "embeddings.hpp"

namespace vistrel::engine::routes::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// 2023-11-14T22:13:20Z and on.
constexpr std::int64_t kT0 = 1'700'000'000;

class Speakers {
 public:
  explicit Speakers(ServerHarness& h) : h_(h) {}

  std::int64_t speaker(std::optional<std::string> name, int hallucination = 0,
                       std::optional<std::string> metadata = std::nullopt) {
    exec("INSERT INTO speakers (name, metadata, hallucination) VALUES (?1, ?2, ?3)", name, metadata, hallucination);
    return h_.raw().last_insert_rowid();
  }
  void voice(std::int64_t speaker, const std::vector<float>& v) {
    exec("INSERT INTO speaker_embeddings (embedding, speaker_id) VALUES (vec_f32(?1), ?2)", db::embedding_blob(v),
         speaker);
  }
  // A chunk; a local path gets a file in the data folder.
  std::int64_t chunk(const std::string& name) {
    std::string path = name;
    if (!name.starts_with("cloud://") && !name.empty()) {
      path = (h_.data_dir() / name).string();
      std::ofstream(path) << "audio";
    }
    exec("INSERT INTO audio_chunks (file_path, timestamp) VALUES (?1, ?2)", path, time_text(kT0));
    return h_.raw().last_insert_rowid();
  }
  std::int64_t words(std::int64_t chunk, std::optional<std::int64_t> speaker, std::int64_t secs,
                     std::optional<double> start = 1.0, std::optional<double> end = 2.0) {
    exec(
        "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device, "
        "is_input_device, speaker_id, start_time, end_time) VALUES (?1, 0, ?2, ?3, 'mic', 1, ?4, ?5, ?6)",
        chunk, time_text(kT0 + secs), fmt::format("said at {}", secs), speaker, start, end);
    return h_.raw().last_insert_rowid();
  }
  std::int64_t diarization_segment(std::int64_t chunk, std::int64_t speaker) {
    exec("INSERT INTO diarization_runs (audio_chunk_id, mode, provider) VALUES (?1, 'live', 'test')", chunk);
    const auto run = h_.raw().last_insert_rowid();
    exec(
        "INSERT INTO diarization_segments (diarization_run_id, audio_chunk_id, provider_speaker_label, speaker_id, "
        "start_time, end_time) VALUES (?1, ?2, 'S1', ?3, 0, 1)",
        run, chunk, speaker);
    return h_.raw().last_insert_rowid();
  }
  std::int64_t evidence(std::int64_t chunk, std::int64_t speaker) {
    exec("INSERT INTO speaker_identity_evidence (speaker_id, audio_chunk_id, source) VALUES (?1, ?2, 'test')", speaker,
         chunk);
    return h_.raw().last_insert_rowid();
  }
  std::int64_t meeting_segment(std::int64_t speaker) {
    if (meeting_ == 0) {
      exec("INSERT INTO meetings (meeting_start, meeting_end, meeting_app) VALUES (?1, ?1, 'zoom')", time_text(kT0));
      meeting_ = h_.raw().last_insert_rowid();
    }
    exec(
        "INSERT INTO meeting_transcript_segments (meeting_id, provider, item_id, transcript, captured_at, speaker_id) "
        "VALUES (?1, 'test', ?2, 'hello', ?3, ?4)",
        meeting_, fmt::format("item {}", ++items_), time_text(kT0), speaker);
    return h_.raw().last_insert_rowid();
  }

  template <class T = std::int64_t>
  T value(const std::string& sql) {
    return h_.scalar<T>(sql);
  }
  std::optional<std::int64_t> speaker_of(const std::string& table, std::int64_t id) {
    return value<std::optional<std::int64_t>>(fmt::format("SELECT speaker_id FROM {} WHERE id = {}", table, id));
  }
  bool exists(const std::string& table, std::int64_t id) {
    return value(fmt::format("SELECT COUNT(*) FROM {} WHERE id = {}", table, id)) == 1;
  }
  // Every row a speaker edit could touch, as one text.
  std::string snapshot() {
    return value<std::string>(
        "SELECT (SELECT COALESCE(group_concat(id || ':' || COALESCE(name, '~') || ':' || COALESCE(hallucination, '~'), "
        "','), '') FROM speakers) || '|' || (SELECT COALESCE(group_concat(id || ':' || COALESCE(speaker_id, '~'), "
        "','), "
        "'') FROM audio_transcriptions) || '|' || (SELECT COALESCE(group_concat(id || ':' || COALESCE(speaker_id, "
        "'~'), ','), '') FROM speaker_embeddings) || '|' || (SELECT COALESCE(group_concat(id, ','), '') FROM "
        "audio_chunks) || '|' || (SELECT COALESCE(group_concat(id || ':' || COALESCE(speaker_id, '~'), ','), '') FROM "
        "diarization_segments) || '|' || (SELECT COALESCE(group_concat(id || ':' || speaker_id, ','), '') FROM "
        "speaker_identity_evidence) || '|' || (SELECT COALESCE(group_concat(id || ':' || COALESCE(speaker_id, '~'), "
        "','), '') FROM meeting_transcript_segments)");
  }
  std::string path_of(std::int64_t chunk) {
    return value<std::string>(fmt::format("SELECT file_path FROM audio_chunks WHERE id = {}", chunk));
  }

 private:
  template <class... A>
  void exec(std::string_view sql, const A&... args) {
    auto r = h_.raw().execute(sql, args...);
    if (!r) throw std::runtime_error(r.error().to_string());
  }
  static std::string time_text(std::int64_t secs) {
    return db::format_db_timestamp(db::UtcTime{std::chrono::seconds(secs)});
  }

  ServerHarness& h_;
  std::int64_t meeting_ = 0;
  int items_ = 0;
};

std::vector<std::int64_t> ids_of(const Json& list) {
  std::vector<std::int64_t> out;
  for (const auto& s : list) out.push_back(s.at("id").get<std::int64_t>());
  return out;
}

Json metadata_of(const Json& list, std::int64_t id) {
  for (const auto& s : list) {
    if (s.at("id") == id) return Json::parse(s.at("metadata").get<std::string>());
  }
  ADD_FAILURE() << "speaker " << id << " not listed";
  return {};
}

// The six speakers. The named one's voice is the reference; the others lie at 0.3 (empty name),
// exactly 0.8 (NULL name), 0.1 (flagged), 0.2 (cloud-only) and 0.5 (sharing a chunk with the
// empty-named one).
struct Six {
  explicit Six(ServerHarness& h) : s(h) {
    ref = db::test::random_embedding(7);
    named = s.speaker("Alice", 0, R"({"role":"host"})");
    s.voice(named, ref);
    named_chunk = s.chunk("alice.wav");
    s.words(named_chunk, named, 10);
    s.words(named_chunk, named, 11);

    empty = s.speaker("", 0, R"({"note":"kept","audio_samples":["stale"]})");
    s.voice(empty, db::test::embedding_below_distance(ref, 0.3, 2));
    empty_chunk = s.chunk("empty.wav");
    for (int i = 0; i < 5; ++i) s.words(empty_chunk, empty, 100 + i);

    null_name = s.speaker(std::nullopt, 0, "not json");
    s.voice(null_name, db::test::embedding_at_distance(ref, 0.8, 3));
    null_chunk = s.chunk("null.wav");
    s.words(null_chunk, null_name, 20);
    s.words(null_chunk, null_name, 21, std::nullopt, std::nullopt);

    flagged = s.speaker(std::nullopt, 1);
    s.voice(flagged, db::test::embedding_below_distance(ref, 0.1, 4));
    flagged_chunk = s.chunk("flagged.wav");
    s.words(flagged_chunk, flagged, 30);

    cloud = s.speaker(std::nullopt);
    s.voice(cloud, db::test::embedding_below_distance(ref, 0.2, 5));
    cloud_chunk = s.chunk("cloud://bucket/c1");
    for (int i = 0; i < 4; ++i) s.words(cloud_chunk, cloud, 40 + i);

    sharing = s.speaker(std::nullopt);
    s.voice(sharing, db::test::embedding_below_distance(ref, 0.5, 6));
    shared_chunk = s.chunk("shared.wav");
    s.words(shared_chunk, empty, 50);  // older than the empty-named speaker's last three
    s.words(shared_chunk, sharing, 200);
  }

  Speakers s;
  std::vector<float> ref;
  std::int64_t named, empty, null_name, flagged, cloud, sharing;
  std::int64_t named_chunk, empty_chunk, null_chunk, flagged_chunk, cloud_chunk, shared_chunk;
};

TEST(SpeakerRoutes, UnnamedListsEmptyAndNullNamesWithTheirRecentLocalSamples) {
  ServerHarness h;
  Six six(h);
  struct Case {
    const char* what;
    std::string query;
    std::vector<std::int64_t> ids;
  };
  const Case cases[] = {
      // Ordered by samples times transcriptions: 3 x 6, 2 x 2, 1 x 1.
      {"all", "limit=10&offset=0", {six.empty, six.null_name, six.sharing}},
      {"page", "limit=1&offset=1", {six.null_name}},
      {"past the end", "limit=10&offset=3", {}},
      {"restricted",
       fmt::format("limit=10&offset=0&speaker_ids={},{}", six.sharing, six.null_name),
       {six.null_name, six.sharing}},
      {"restricted to ones never listed",
       fmt::format("limit=10&offset=0&speaker_ids={},{},{}", six.named, six.flagged, six.cloud),
       {}},
      {"signed ids", fmt::format("limit=10&offset=0&speaker_ids=%2B{},-5", six.empty), {six.empty}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = h.get("/speakers/unnamed?" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(ids_of(r.json()), c.ids);
  }

  auto list = h.get("/speakers/unnamed?limit=10&offset=0").json();
  // Stored members stay, a stored "audio_samples" is replaced; text that is no JSON is no metadata.
  const Json empty_meta = metadata_of(list, six.empty);
  EXPECT_EQ(empty_meta.at("note"), "kept");
  const Json& samples = empty_meta.at("audio_samples");
  ASSERT_EQ(samples.size(), 3U) << samples.dump();
  for (const auto& sample : samples) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : sample.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "transcript", "start_time", "end_time", "timestamp"}));
    EXPECT_EQ(sample.at("path"), six.s.path_of(six.empty_chunk));
    EXPECT_GE(sample.at("timestamp").get<std::int64_t>(), kT0 + 102);  // the three most recent only
    EXPECT_EQ(sample.at("start_time"), 1.0);
  }
  const Json null_meta = metadata_of(list, six.null_name);
  EXPECT_EQ(null_meta.size(), 1U) << null_meta.dump();
  EXPECT_EQ(null_meta.at("audio_samples").size(), 2U);
  // The reply's metadata is compact JSON text.
  for (const auto& s : list) {
    const auto text = s.at("metadata").get<std::string>();
    EXPECT_EQ(Json::parse(text).dump(), text);
  }
}

TEST(SpeakerRoutes, QueryStringsThatAreRefused) {
  ServerHarness h;
  const char* bad[] = {
      "/speakers/unnamed?offset=0",
      "/speakers/unnamed?limit=10",
      "/speakers/unnamed?limit=-1&offset=0",
      "/speakers/unnamed?limit=10&offset=0&speaker_ids=",
      "/speakers/unnamed?limit=10&offset=0&speaker_ids=1,,2",
      "/speakers/unnamed?limit=10&offset=0&speaker_ids=1,2,",
      "/speakers/unnamed?limit=10&offset=0&speaker_ids=1,%202",
      "/speakers/unnamed?limit=10&offset=0&speaker_ids=1;2",
      "/speakers/unnamed?limit=10&offset=0&speaker_ids=9223372036854775808",
      "/speakers/unnamed?limit=10&limit=5&offset=0",
      "/speakers/similar?limit=10",
      "/speakers/similar?speaker_id=x&limit=10",
      "/speakers/similar?speaker_id=1",
  };
  for (const auto* target : bad) {
    SCOPED_TRACE(target);
    auto r = h.get(target);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << r.body;
  }
}

TEST(SpeakerRoutes, SearchGivesOneEntryPerNameWithSamplesOfEveryNamesake) {
  ServerHarness h;
  Six six(h);
  auto& s = six.s;
  const auto namesake = s.speaker("Alice");  // larger id, newer words
  const auto chunk = s.chunk("alice2.wav");
  s.words(chunk, namesake, 300);
  s.words(chunk, namesake, 301);
  const auto lower = s.speaker("alfred", 0, R"({"x":1})");
  const auto cloud_named = s.speaker("Zed");
  s.words(s.chunk("cloud://bucket/z"), cloud_named, 60);
  const auto flagged_named = s.speaker("Alien", 1);
  s.words(s.chunk("alien.wav"), flagged_named, 61);

  struct Case {
    const char* what;
    std::string query;
    std::vector<std::int64_t> ids;
  };
  const Case cases[] = {
      {"omitted", "", {six.named, cloud_named, lower}},
      {"empty", "?name=", {six.named, cloud_named, lower}},
      {"prefix, ASCII case ignored", "?name=al", {six.named, lower}},
      {"whole name", "?name=Alice", {six.named}},
      {"a percent sign is a wildcard", "?name=%25", {six.named, cloud_named, lower}},
      {"no match", "?name=zzz", {}},
      {"a flagged name", "?name=Alien", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = h.get("/speakers/search" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(ids_of(r.json()), c.ids);
  }
  auto list = h.get("/speakers/search").json();
  // Samples of both speakers named Alice, the three most recent over both; the stored metadata
  // is not merged in.
  const Json alice = metadata_of(list, six.named);
  ASSERT_EQ(alice.size(), 1U) << alice.dump();
  std::vector<std::int64_t> times;
  for (const auto& sample : alice.at("audio_samples"))
    times.push_back(sample.at("timestamp").get<std::int64_t>() - kT0);
  std::sort(times.begin(), times.end());
  EXPECT_EQ(times, (std::vector<std::int64_t>{11, 300, 301}));
  // Cloud-only audio: the stored metadata, or {} without any.
  EXPECT_EQ(metadata_of(list, cloud_named), Json::object());
  EXPECT_EQ(metadata_of(list, lower), (Json{{"x", 1}}));
}

TEST(SpeakerRoutes, SimilarListsVoicesWithinTheBoundNearestFirst) {
  ServerHarness h;
  Six six(h);
  const auto silent = six.s.speaker("Nobody");
  struct Case {
    const char* what;
    std::int64_t speaker;
    std::uint32_t limit;
    std::vector<std::int64_t> ids;
  };
  const Case cases[] = {
      // 0.3 and 0.5 are in; 0.8 exactly is out; the flagged and the cloud-only ones never.
      {"named reference", six.named, 10, {six.empty, six.sharing}},
      {"limit", six.named, 1, {six.empty}},
      {"no stored voice", silent, 10, {}},
      {"no such speaker", 999, 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = h.get(fmt::format("/speakers/similar?speaker_id={}&limit={}", c.speaker, c.limit));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(ids_of(r.json()), c.ids);
  }
  // From the sharing speaker, the named one is in and the speaker itself is not.
  auto from_sharing = h.get(fmt::format("/speakers/similar?speaker_id={}&limit=10", six.sharing)).json();
  const auto ids = ids_of(from_sharing);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), six.sharing), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), six.named), 1);
}

TEST(SpeakerRoutes, UpdateWritesWhatIsPresentThenReadsBack) {
  ServerHarness h;
  Six six(h);
  struct Case {
    const char* what;
    std::string body;
    std::string name;
    std::string metadata;
  };
  const Case cases[] = {
      {"name", R"({"id":ID,"name":"Ann"})", "Ann", R"({"role":"host"})"},
      {"metadata that is no JSON is stored as given", R"({"id":ID,"metadata":"not {json"})", "Ann", "not {json"},
      {"both, the empty name included", R"({"id":ID,"name":"","metadata":"{}"})", "", "{}"},
      {"neither", R"({"id":ID})", "", "{}"},
      {"nulls count as absent", R"({"id":ID,"name":null,"metadata":null})", "", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string body = c.body;
    body.replace(body.find("ID"), 2, std::to_string(six.named));
    auto r = h.post("/speakers/update", body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.json(), (Json{{"id", six.named}, {"name", c.name}, {"metadata", c.metadata}}));
    EXPECT_EQ(six.s.value<std::string>(fmt::format("SELECT name FROM speakers WHERE id = {}", six.named)), c.name);
  }

  const auto before = six.s.snapshot();
  auto missing = h.post("/speakers/update", R"({"id":999,"name":"Ghost"})");
  EXPECT_EQ(missing.status, 500);
  EXPECT_TRUE(missing.json().at("error").get<std::string>().starts_with("failed to get speaker 999: ")) << missing.body;
  EXPECT_EQ(six.s.snapshot(), before);
}

TEST(SpeakerRoutes, DeleteRemovesTheSpeakerAndTheChunksOnlyItSpokeIn) {
  struct Case {
    const char* what;
    std::int64_t Six::*speaker;
    std::vector<std::int64_t Six::*> gone_chunks;  // rows and files
    std::vector<std::int64_t Six::*> kept_chunks;
  };
  const Case cases[] = {
      {"sharing a chunk keeps it", &Six::sharing, {}, {&Six::shared_chunk}},
      {"the other side of the shared chunk", &Six::empty, {&Six::empty_chunk}, {&Six::shared_chunk}},
      // One of its transcriptions has no times: the file still goes with the row.
      {"words without times", &Six::null_name, {&Six::null_chunk}, {}},
      {"cloud chunks: rows only", &Six::cloud, {&Six::cloud_chunk}, {}},
      {"flagged", &Six::flagged, {&Six::flagged_chunk}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerHarness h;
    Six six(h);
    const auto id = six.*c.speaker;
    const auto segment = six.s.diarization_segment(six.named_chunk, id);
    const auto said = six.s.meeting_segment(id);
    const auto other = six.s.meeting_segment(six.named);
    std::vector<std::string> gone_files, kept_files;
    for (auto m : c.gone_chunks) gone_files.push_back(six.s.path_of(six.*m));
    for (auto m : c.kept_chunks) kept_files.push_back(six.s.path_of(six.*m));

    auto r = h.post("/speakers/delete", fmt::format(R"({{"id":{}}})", id));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), (Json{{"success", true}}));
    EXPECT_FALSE(six.s.exists("speakers", id));
    EXPECT_EQ(six.s.value(fmt::format("SELECT COUNT(*) FROM audio_transcriptions WHERE speaker_id = {}", id)), 0);
    EXPECT_EQ(six.s.value(fmt::format("SELECT COUNT(*) FROM speaker_embeddings WHERE speaker_id = {}", id)), 0);
    for (auto m : c.gone_chunks) {
      EXPECT_FALSE(six.s.exists("audio_chunks", six.*m));
    }
    for (auto m : c.kept_chunks) {
      EXPECT_TRUE(six.s.exists("audio_chunks", six.*m));
    }
    for (const auto& f : gone_files) {
      EXPECT_FALSE(fs::exists(f)) << f;
    }
    for (const auto& f : kept_files) {
      EXPECT_TRUE(fs::exists(f)) << f;
    }
    // References to the speaker go with it; nobody else's do.
    EXPECT_EQ(six.s.speaker_of("diarization_segments", segment), std::nullopt);
    EXPECT_EQ(six.s.speaker_of("meeting_transcript_segments", said), std::nullopt);
    EXPECT_EQ(six.s.speaker_of("meeting_transcript_segments", other), six.named);
    EXPECT_TRUE(six.s.exists("audio_chunks", six.named_chunk));
    EXPECT_TRUE(fs::exists(six.s.path_of(six.named_chunk)));
  }
}

TEST(SpeakerRoutes, DeleteOfAMissingSpeakerOrAGoneFileSucceeds) {
  ServerHarness h;
  Six six(h);
  const auto before = six.s.snapshot();
  auto missing = h.post("/speakers/delete", R"({"id":999})");
  EXPECT_EQ(missing.status, 200) << missing.body;
  EXPECT_EQ(six.s.snapshot(), before);

  fs::remove(six.s.path_of(six.null_chunk));
  auto gone = h.post("/speakers/delete", fmt::format(R"({{"id":{}}})", six.null_name));
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_FALSE(six.s.exists("audio_chunks", six.null_chunk));
}

TEST(SpeakerRoutes, MergeRefusalsChangeNothing) {
  ServerHarness h;
  Six six(h);
  six.s.diarization_segment(six.empty_chunk, six.empty);
  six.s.evidence(six.empty_chunk, six.empty);
  six.s.meeting_segment(six.empty);
  struct Case {
    const char* what;
    std::int64_t keep, merge;
    long status;
    std::string error;
  };
  const Case cases[] = {
      {"into itself", six.empty, six.empty, 400, "cannot merge a speaker into itself"},
      {"into a missing speaker", 999, six.empty, 404, "speaker 999 not found"},
      {"a missing speaker", six.named, 998, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = six.s.snapshot();
    auto r = h.post("/speakers/merge",
                    fmt::format(R"({{"speaker_to_keep_id":{},"speaker_to_merge_id":{}}})", c.keep, c.merge));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.json(), (Json{{"success", true}}));
    } else {
      EXPECT_EQ(r.json(), (Json{{"error", c.error}, {"speaker_to_keep_id", c.keep}, {"speaker_to_merge_id", c.merge}}));
    }
    EXPECT_EQ(six.s.snapshot(), before);
  }
}

TEST(SpeakerRoutes, MergeMovesEveryReferenceBeforeTheMergedSpeakerGoes) {
  ServerHarness h;
  Six six(h);
  auto& s = six.s;
  const auto said = s.words(six.named_chunk, six.empty, 12);
  const auto segment = s.diarization_segment(six.empty_chunk, six.empty);
  const auto proof = s.evidence(six.empty_chunk, six.empty);
  const auto line = s.meeting_segment(six.empty);
  const auto voices = s.value("SELECT COUNT(*) FROM speaker_embeddings");
  const auto body = fmt::format(R"({{"speaker_to_keep_id":{},"speaker_to_merge_id":{}}})", six.named, six.empty);

  auto r = h.post("/speakers/merge", body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(s.exists("speakers", six.empty));
  EXPECT_EQ(s.value(fmt::format("SELECT COUNT(*) FROM audio_transcriptions WHERE speaker_id = {}", six.named)),
            2 + 6 + 1);
  EXPECT_EQ(s.speaker_of("audio_transcriptions", said), six.named);
  EXPECT_EQ(s.value(fmt::format("SELECT COUNT(*) FROM speaker_embeddings WHERE speaker_id = {}", six.named)), 2);
  EXPECT_EQ(s.value("SELECT COUNT(*) FROM speaker_embeddings"), voices);
  EXPECT_EQ(s.speaker_of("diarization_segments", segment), six.named);
  EXPECT_EQ(s.speaker_of("speaker_identity_evidence", proof), six.named);
  EXPECT_EQ(s.speaker_of("meeting_transcript_segments", line), six.named);
  // The kept speaker's name and metadata stay.
  EXPECT_EQ(s.value<std::string>(fmt::format("SELECT name || metadata FROM speakers WHERE id = {}", six.named)),
            R"(Alice{"role":"host"})");

  const auto after = s.snapshot();
  auto again = h.post("/speakers/merge", body);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(s.snapshot(), after);
}

TEST(SpeakerRoutes, HallucinationFlagTakesASpeakerOutOfEveryList) {
  ServerHarness h;
  Six six(h);
  six.s.speaker("Alice");  // a namesake keeps the name searchable
  for (const auto id : {six.null_name, six.named, std::int64_t{999}}) {
    auto r = h.post("/speakers/hallucination", fmt::format(R"({{"speaker_id":{}}})", id));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), (Json{{"success", true}}));
  }
  EXPECT_EQ(six.s.value(fmt::format("SELECT hallucination FROM speakers WHERE id = {}", six.null_name)), 1);
  EXPECT_EQ(ids_of(h.get("/speakers/unnamed?limit=10&offset=0").json()),
            (std::vector<std::int64_t>{six.empty, six.sharing}));
  const auto search = ids_of(h.get("/speakers/search?name=Alice").json());
  ASSERT_EQ(search.size(), 1U);
  EXPECT_NE(search[0], six.named);
  EXPECT_EQ(ids_of(h.get(fmt::format("/speakers/similar?speaker_id={}&limit=10", six.empty)).json()),
            (std::vector<std::int64_t>{six.sharing}));
}

TEST(SpeakerRoutes, BodiesAreReadBeforeAnyHandlerRuns) {
  ServerHarness h;
  Six six(h);
  const auto before = six.s.snapshot();
  struct Case {
    const char* path;
    std::string body;
    std::string content_type;
    long status;
    std::string names;  // in the reason
  };
  const Case cases[] = {
      {"/speakers/update", R"({"id":1})", "text/plain", 415, "Content-Type: application/json"},
      {"/speakers/delete", R"({"id":)", "application/json", 400, ""},
      {"/speakers/update", R"({"name":"x"})", "application/json", 422, "id"},
      {"/speakers/update", R"({"id":"1"})", "application/json", 422, "id"},
      {"/speakers/update", R"({"id":1,"metadata":{"a":1}})", "application/json", 422, "metadata"},
      {"/speakers/delete", R"({})", "application/json", 422, "id"},
      {"/speakers/merge", R"({"speaker_to_keep_id":1})", "application/json", 422, "speaker_to_merge_id"},
      {"/speakers/hallucination", R"({"id":1})", "application/json", 422, "speaker_id"},
      {"/speakers/reassign", R"({"new_speaker_name":"x"})", "application/json", 422, "audio_chunk_id"},
      {"/speakers/reassign", R"({"audio_chunk_id":1})", "application/json", 422, "new_speaker_name"},
      {"/speakers/reassign", R"({"audio_chunk_id":1,"new_speaker_name":"x","propagate_similar":"no"})",
       "application/json", 422, "propagate_similar"},
      {"/speakers/undo-reassign", R"({})", "application/json", 422, "old_assignments"},
      {"/speakers/undo-reassign", R"({"old_assignments":[{"transcription_id":1}]})", "application/json", 422,
       "old_speaker_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.path, c.body));
    auto r = h.request("POST", c.path, c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.names), std::string::npos) << r.body;
  }
  EXPECT_EQ(six.s.snapshot(), before);
}

// ---- reassignment ----

// A target "Bob" with one voice; the chunk's earlier speaker with a voice far from everything;
// four candidates of four embeddings each, near (under 0.55) or exactly at 0.55 from Bob's voice:
// unnamed 3 near, unnamed 2 near, named 4 near, flagged 4 near.
struct Reassign {
  explicit Reassign(ServerHarness& h) : s(h) {
    const auto bob_voice = db::test::random_embedding(11);
    bob = s.speaker("Bob");
    s.voice(bob, bob_voice);
    s.words(s.chunk("bob.wav"), bob, 1);
    earlier = s.speaker(std::nullopt);
    s.voice(earlier, db::test::random_embedding(12));
    chunk = s.chunk("chunk.wav");
    first = s.words(chunk, earlier, 10);
    second = s.words(chunk, earlier, 11);
    std::uint32_t seed = 100;
    auto candidate = [&](std::optional<std::string> name, int flag, int near) {
      const auto id = s.speaker(std::move(name), flag);
      for (int i = 0; i < 4; ++i) {
        s.voice(id, i < near ? db::test::embedding_below_distance(bob_voice, kAbsorbBound, ++seed)
                             : db::test::embedding_at_distance(bob_voice, kAbsorbBound, ++seed));
      }
      words_of.push_back(s.words(s.chunk(fmt::format("c{}.wav", id)), id, 20 + id));
      return id;
    };
    three_near = candidate("", 0, 3);
    two_near = candidate(std::nullopt, 0, 2);
    named = candidate("Carol", 0, 4);
    flagged = candidate(std::nullopt, 1, 4);
  }
  static constexpr double kAbsorbBound = 0.55;

  Speakers s;
  std::int64_t bob, earlier, chunk, first, second, three_near, two_near, named, flagged;
  std::vector<std::int64_t> words_of;  // one transcription per candidate, in order
};

std::string reassign_body(std::int64_t chunk, std::string_view name, std::optional<bool> propagate = std::nullopt) {
  std::string body = fmt::format(R"({{"audio_chunk_id":{},"new_speaker_name":{})", chunk, Json(name).dump());
  if (propagate) body += fmt::format(R"(,"propagate_similar":{})", *propagate);
  return body + "}";
}

Json assignment(std::int64_t transcription, std::int64_t speaker) {
  return Json{{"transcription_id", transcription}, {"old_speaker_id", speaker}};
}

TEST(SpeakerRoutes, ReassignAbsorbsOnlyUnnamedUnflaggedSpeakersWithMostVoicesNear) {
  ServerHarness h;
  Reassign f(h);
  auto& s = f.s;
  const auto segment = s.diarization_segment(f.chunk, f.three_near);
  const auto proof = s.evidence(f.chunk, f.three_near);
  const auto line = s.meeting_segment(f.three_near);

  auto r = h.post("/speakers/reassign", reassign_body(f.chunk, "Bob"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            Json({{"new_speaker_id", f.bob},
                  {"new_speaker_name", "Bob"},
                  {"transcriptions_updated", 2},
                  {"embeddings_moved", 1 + 4},
                  {"old_assignments", Json::array({assignment(f.first, f.earlier), assignment(f.second, f.earlier),
                                                   assignment(f.words_of[0], f.three_near)})}})
                .dump());
  // 3 of 4 near: absorbed, with everything that named it.
  EXPECT_FALSE(s.exists("speakers", f.three_near));
  EXPECT_EQ(s.speaker_of("audio_transcriptions", f.words_of[0]), f.bob);
  EXPECT_EQ(s.speaker_of("diarization_segments", segment), f.bob);
  EXPECT_EQ(s.speaker_of("speaker_identity_evidence", proof), f.bob);
  EXPECT_EQ(s.speaker_of("meeting_transcript_segments", line), f.bob);
  EXPECT_EQ(s.value(fmt::format("SELECT COUNT(*) FROM speaker_embeddings WHERE speaker_id = {}", f.bob)), 1 + 1 + 4);
  // 2 of 4 is not more than half; a named or flagged speaker is never absorbed.
  for (const auto id : {f.two_near, f.named, f.flagged}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(s.exists("speakers", id));
    EXPECT_EQ(s.value(fmt::format("SELECT COUNT(*) FROM speaker_embeddings WHERE speaker_id = {}", id)), 4);
  }
  // The earlier speaker lost its only voice and its only words: gone.
  EXPECT_FALSE(s.exists("speakers", f.earlier));
  EXPECT_EQ(s.speaker_of("audio_transcriptions", f.first), f.bob);
}

TEST(SpeakerRoutes, ReassignCases) {
  struct Case {
    const char* what;
    std::function<std::string(Reassign&)> body;  // after any set-up of its own
    std::function<void(ServerHarness&, Reassign&, const Json&)> check;
  };
  const Case cases[] = {
      {"without propagation only the chunk and one voice move",
       [](Reassign& f) { return reassign_body(f.chunk, "Bob", false); },
       [](ServerHarness&, Reassign& f, const Json& r) {
         EXPECT_EQ(r.at("embeddings_moved"), 1);
         EXPECT_EQ(r.at("old_assignments").size(), 2U);
         EXPECT_TRUE(f.s.exists("speakers", f.three_near));
       }},
      {"a new name makes a speaker", [](Reassign& f) { return reassign_body(f.chunk, "Dana", false); },
       [](ServerHarness&, Reassign& f, const Json& r) {
         const auto id = r.at("new_speaker_id").get<std::int64_t>();
         EXPECT_GT(id, f.flagged);
         EXPECT_EQ(f.s.value<std::string>(fmt::format("SELECT name FROM speakers WHERE id = {}", id)), "Dana");
         EXPECT_EQ(r.at("transcriptions_updated"), 2);
       }},
      {"a name held only by a flagged speaker makes a new one",
       [](Reassign& f) {
         f.s.speaker("Eve", 1);
         return reassign_body(f.chunk, "Eve", false);
       },
       [](ServerHarness&, Reassign& f, const Json& r) {
         const auto id = r.at("new_speaker_id").get<std::int64_t>();
         EXPECT_EQ(f.s.value(fmt::format("SELECT hallucination FROM speakers WHERE id = {}", id)), 0);
       }},
      {"of two namesakes the one with more voices",
       [](Reassign& f) {
         const auto other = f.s.speaker("Bob");
         f.s.voice(other, db::test::random_embedding(50));
         f.s.voice(other, db::test::random_embedding(51));
         return reassign_body(f.chunk, "Bob", false);
       },
       [](ServerHarness&, Reassign& f, const Json& r) {
         EXPECT_GT(r.at("new_speaker_id").get<std::int64_t>(), f.bob);
       }},
      {"a chunk already the target's: its own voice, no clean-up",
       [](Reassign& f) { return reassign_body(f.chunk, "Bob", false); },
       [](ServerHarness& h, Reassign& f, const Json&) {
         auto again = h.post("/speakers/reassign", reassign_body(f.chunk, "Bob", false));
         ASSERT_EQ(again.status, 200) << again.body;
         EXPECT_EQ(again.json().at("embeddings_moved"), 1);
         EXPECT_EQ(again.json().at("old_assignments"),
                   Json::array({assignment(f.first, f.bob), assignment(f.second, f.bob)}));
         EXPECT_TRUE(f.s.exists("speakers", f.bob));
       }},
      {"an earlier speaker with words elsewhere stays",
       [](Reassign& f) {
         f.s.words(f.s.chunk("elsewhere.wav"), f.earlier, 90);
         return reassign_body(f.chunk, "Bob", false);
       },
       [](ServerHarness&, Reassign& f, const Json&) { EXPECT_TRUE(f.s.exists("speakers", f.earlier)); }},
      {"an earlier speaker with a second voice stays",
       [](Reassign& f) {
         f.s.voice(f.earlier, db::test::random_embedding(60));
         return reassign_body(f.chunk, "Bob", false);
       },
       [](ServerHarness&, Reassign& f, const Json&) { EXPECT_TRUE(f.s.exists("speakers", f.earlier)); }},
      {"words without a speaker come back as 0",
       [](Reassign& f) {
         const auto c = f.s.chunk("nobody.wav");
         f.s.words(c, std::nullopt, 95);
         return reassign_body(c, "Bob", false);
       },
       [](ServerHarness&, Reassign& f, const Json& r) {
         EXPECT_EQ(r.at("old_assignments").at(0).at("old_speaker_id"), 0);
         EXPECT_EQ(r.at("embeddings_moved"), 0);
         EXPECT_FALSE(f.s.exists("speakers", 0));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerHarness h;
    Reassign f(h);
    const auto body = c.body(f);
    auto r = h.post("/speakers/reassign", body);
    ASSERT_EQ(r.status, 200) << r.body;
    c.check(h, f, r.json());
  }
}

TEST(SpeakerRoutes, ReassignRefusalsChangeNothing) {
  ServerHarness h;
  Reassign f(h);
  const auto empty_chunk = f.s.chunk("silent.wav");
  struct Case {
    const char* what;
    std::string body;
    long status;
    std::string error;  // the whole text; empty: only its presence
  };
  const Case cases[] = {
      {"empty name", reassign_body(f.chunk, ""), 400, "new_speaker_name must not be empty"},
      {"blank name", reassign_body(f.chunk, " \t\n"), 400, "new_speaker_name must not be empty"},
      {"a chunk without words", reassign_body(empty_chunk, "Bob"), 500, ""},
      {"no such chunk", reassign_body(9999, "Bob"), 500, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = f.s.snapshot();
    auto r = h.post("/speakers/reassign", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    const auto error = r.json().at("error").get<std::string>();
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(f.s.snapshot(), before);
  }
}

TEST(SpeakerRoutes, UndoPutsTranscriptionsBackAndRecreatesRemovedSpeakers) {
  ServerHarness h;
  Reassign f(h);
  auto& s = f.s;
  const auto unowned_chunk = s.chunk("nobody.wav");
  const auto unowned = s.words(unowned_chunk, std::nullopt, 95);

  auto moved = h.post("/speakers/reassign", reassign_body(f.chunk, "Bob"));
  ASSERT_EQ(moved.status, 200) << moved.body;
  auto moved_none = h.post("/speakers/reassign", reassign_body(unowned_chunk, "Bob", false));
  ASSERT_EQ(moved_none.status, 200) << moved_none.body;
  ASSERT_FALSE(s.exists("speakers", f.earlier));
  ASSERT_FALSE(s.exists("speakers", f.three_near));

  Json list = moved.json().at("old_assignments");
  const Json none = moved_none.json();
  for (const auto& a : none.at("old_assignments")) list.push_back(a);
  list.push_back(assignment(424242, f.bob));  // no such transcription: not counted
  auto r = h.post("/speakers/undo-reassign", Json{{"old_assignments", list}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"restored":4})");
  EXPECT_EQ(s.speaker_of("audio_transcriptions", f.first), f.earlier);
  EXPECT_EQ(s.speaker_of("audio_transcriptions", f.second), f.earlier);
  EXPECT_EQ(s.speaker_of("audio_transcriptions", f.words_of[0]), f.three_near);
  // 0 is none again, never a speaker 0.
  EXPECT_EQ(s.speaker_of("audio_transcriptions", unowned), std::nullopt);
  EXPECT_FALSE(s.exists("speakers", 0));
  // Recreated under their old ids with an empty name; their voices stay with Bob.
  for (const auto id : {f.earlier, f.three_near}) {
    EXPECT_EQ(s.value<std::string>(fmt::format("SELECT COALESCE(name, '~') FROM speakers WHERE id = {}", id)), "");
    EXPECT_EQ(s.value(fmt::format("SELECT COUNT(*) FROM speaker_embeddings WHERE speaker_id = {}", id)), 0);
  }

  auto empty = h.post("/speakers/undo-reassign", R"({"old_assignments":[]})");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"restored":0})");
}

TEST(SpeakerRoutes, UndoRefusesIdsNoSpeakerEverHad) {
  ServerHarness h;
  Reassign f(h);
  const auto highest = f.s.value("SELECT seq FROM sqlite_sequence WHERE name = 'speakers'");
  const std::int64_t refused[] = {highest + 1, -1, 9223372036854775807};
  for (const auto id : refused) {
    SCOPED_TRACE(id);
    const auto before = f.s.snapshot();
    // A good assignment first: the refusal keeps it from being applied too.
    const Json list = Json::array({assignment(f.first, f.two_near), assignment(f.second, id)});
    auto r = h.post("/speakers/undo-reassign", Json{{"old_assignments", list}}.dump());
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.json(), (Json{{"error", fmt::format("old_speaker_id {} was never a speaker id", id)}}));
    EXPECT_EQ(f.s.snapshot(), before);
  }
  // New speakers are still made after the largest id was offered.
  EXPECT_EQ(h.post("/speakers/reassign", reassign_body(f.chunk, "Fay", false)).status, 200);
  EXPECT_EQ(f.s.value("SELECT seq FROM sqlite_sequence WHERE name = 'speakers'"), highest + 1);
}

}  // namespace
}  // namespace vistrel::engine::routes::test
