#include "vistrel/db/transcript_store.hpp"

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio_db.hpp"
#include "embeddings.hpp"

namespace vistrel::db {
namespace {

using test::AudioDb;
using namespace std::chrono_literals;
constexpr auto kEngine = core::AudioTranscriptionEngine::WhisperLargeV3Turbo;

std::uint64_t now_secs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

TranscriptStoreInput input(std::string path, std::string text, std::string device, std::uint64_t capture) {
  TranscriptStoreInput in;
  in.file_path = std::move(path);
  in.transcription = std::move(text);
  in.device_name = std::move(device);
  in.capture_time = capture;
  in.start_time = 0;
  in.end_time = 30;
  return in;
}

auto store(AudioDb& d, const TranscriptStoreInput& in, std::optional<std::string> prev = std::nullopt,
           std::optional<std::int64_t> prev_id = std::nullopt, bool pii = false) {
  return d.run(store_transcription_result(d.db(), in, kEngine, std::move(prev), prev_id, pii, "live"));
}

bool logged(const std::vector<test::LogCapture::Line>& lines, std::string_view prefix) {
  for (const auto& l : lines) {
    if (l.message.starts_with(prefix)) return true;
  }
  return false;
}

struct Store {
  const char* device;
  std::int64_t ago_secs;  // capture time before now
  const char* text;
};
struct DedupCase {
  const char* name;
  std::vector<Store> stores;
  std::int64_t rows;  // audio_transcriptions rows afterwards
};

// The same speech from another device near the segment's own capture time is one; the same
// device repeating itself, or speech far apart in capture time, is not.
TEST(TranscriptStore, CrossDeviceDuplicates) {
  const std::string t = "the quarterly numbers look good";
  const std::vector<DedupCase> cases = {
      {"same device twice within 45 s", {{"mic", 10, t.c_str()}, {"mic", 0, t.c_str()}}, 2},
      {"another device within 45 s", {{"mic", 10, t.c_str()}, {"speakers", 0, t.c_str()}}, 1},
      {"near-identical text on another device",
       {{"mic", 10, t.c_str()}, {"speakers", 0, "The quarterly numbers look good!"}},
       1},
      {"another device 100 s apart", {{"mic", 100, t.c_str()}, {"speakers", 0, t.c_str()}}, 2},
      {"a late segment is not compared with now", {{"mic", 0, t.c_str()}, {"speakers", 600, t.c_str()}}, 2},
      {"a late segment is compared around its own capture", {{"mic", 600, t.c_str()}, {"speakers", 590, t.c_str()}}, 1},
      {"white space only: no check, no row", {{"mic", 10, t.c_str()}, {"speakers", 0, "   "}}, 1},
  };
  const std::uint64_t now = now_secs();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioDb d;
    int n = 0;
    std::int64_t last_chunk = 0;
    for (const auto& s : c.stores) {
      auto in = input(fmt::format("/audio/{}_{}.mp4", s.device, n++), s.text, s.device,
                      now - static_cast<std::uint64_t>(s.ago_secs));
      auto r = store(d, in);
      ASSERT_TRUE(r && *r);
      last_chunk = (*r)->audio_chunk_id;
    }
    EXPECT_EQ(d.value("SELECT COUNT(*) FROM audio_transcriptions"), c.rows);
    EXPECT_EQ(d.value("SELECT COUNT(*) FROM audio_chunks"), static_cast<std::int64_t>(c.stores.size()));
    // A skipped duplicate still stores its chunk, done, with its diarization pass.
    EXPECT_EQ(test::scalar<std::string>(d.raw(), fmt::format("SELECT transcription_status FROM audio_chunks "
                                                             "WHERE id = {}",
                                                             last_chunk)),
              std::string(c.stores.back().text).find_first_not_of(' ') == std::string::npos ? "silent" : "transcribed");
    EXPECT_EQ(d.value(fmt::format("SELECT COUNT(*) FROM diarization_runs WHERE audio_chunk_id = {}", last_chunk)), 1);
  }
}

TEST(TranscriptStore, ResultWithoutTextStoresNothing) {
  struct Case {
    std::optional<std::string> text, error;
    std::string line;
  };
  for (const auto& c : std::vector<Case>{{"hello", "device lost",
                                          "Error in audio recording: device lost. Not "
                                          "inserting audio result"},
                                         {std::nullopt, std::nullopt,
                                          "Error in audio recording: . Not inserting audio "
                                          "result"}}) {
    SCOPED_TRACE(c.line);
    AudioDb d;
    auto logs = test::capture_logs();
    auto in = input("/audio/a.mp4", "", "mic", now_secs());
    in.transcription = c.text;
    in.error = c.error;
    auto r = store(d, in);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_TRUE(logged(logs->lines(), c.line));
    EXPECT_EQ(d.value("SELECT COUNT(*) FROM audio_chunks"), 0);
  }
}

// A capture time past the representable range is stored as the time of the insert.
TEST(TranscriptStore, CaptureTimeOutOfRangeStampsNow) {
  AudioDb d;
  auto r = store(d, input("/audio/a.mp4", "hello", "mic", std::numeric_limits<std::uint64_t>::max()));
  ASSERT_TRUE(r && *r);
  for (const char* sql : {"SELECT timestamp FROM audio_chunks", "SELECT timestamp FROM audio_transcriptions"}) {
    SCOPED_TRACE(sql);
    auto t = parse_rfc3339(test::scalar<std::string>(d.raw(), sql));
    ASSERT_TRUE(t);
    EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - t->instant), std::chrono::minutes(1));
  }
}

// A failed speaker match costs the speaker, not the transcript.
TEST(TranscriptStore, SpeakerFailureStillStoresText) {
  AudioDb d;
  auto logs = test::capture_logs();
  auto in = input("/audio/a.mp4", "hello there", "mic", now_secs());
  in.speaker_embedding = test::random_embedding(3, 511);
  auto r = store(d, in);
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE((*r)->speaker_id);
  EXPECT_TRUE(logged(logs->lines(), "speaker resolution failed, storing transcript without speaker: "));
  EXPECT_EQ(d.value("SELECT COUNT(*) FROM audio_transcriptions WHERE speaker_id IS NULL AND transcription = 'hello "
                    "there'"),
            1);
  EXPECT_EQ(d.value("SELECT COUNT(*) FROM speakers"), 0);
  EXPECT_EQ(test::scalar<std::string>(d.raw(), "SELECT provider FROM diarization_runs"), "local");
  EXPECT_EQ(test::scalar<std::string>(d.raw(),
                                      "SELECT provider_speaker_label || '/' || source FROM "
                                      "diarization_segments"),
            "unknown/none");
}

// Speaker, redaction and the diarization records of one stored result.
TEST(TranscriptStore, SpeakerRedactionAndDiarization) {
  AudioDb d;
  auto in = input("/audio/a.mp4", "my password: hunter2 ok", "mic", now_secs());
  in.speaker_embedding = test::random_embedding(9);
  auto first = store(d, in, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(first && *first && (*first)->speaker_id);
  const auto speaker = *(*first)->speaker_id;
  const auto stored = test::scalar<std::string>(d.raw(), "SELECT transcription FROM audio_transcriptions");
  EXPECT_EQ(stored.find("hunter2"), std::string::npos) << stored;
  EXPECT_NE(stored.find("[PASSWORD]"), std::string::npos) << stored;
  EXPECT_EQ(test::scalar<std::string>(d.raw(), "SELECT provider || '/' || mode || '/' || model FROM diarization_runs"),
            "local/live/WhisperLargeV3Turbo");
  EXPECT_EQ(test::scalar<std::string>(d.raw(),
                                      "SELECT provider_speaker_label || '/' || source FROM "
                                      "diarization_segments"),
            fmt::format("speaker:{}/local_embedding", speaker));

  // Provider segments: one record each, no speaker, the text as metadata; the chunk is reused.
  auto again = input("/audio/a.mp4", "second take", "mic", now_secs());
  again.diarization_provider = "deepgram";
  again.diarization_segments = {{"A", 12, "first words", 0.0, 1.5, 0.9, false},
                                {"B", std::nullopt, "more", 1.5, 3.0, std::nullopt, true}};
  auto second = store(d, again);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->audio_chunk_id, (*first)->audio_chunk_id);
  EXPECT_EQ(d.value("SELECT COUNT(*) FROM audio_chunks"), 1);
  EXPECT_EQ(d.value("SELECT COUNT(*) FROM diarization_segments WHERE source = 'provider' AND speaker_id IS NULL"), 2);
  EXPECT_EQ(test::scalar<std::string>(d.raw(),
                                      "SELECT metadata FROM diarization_segments WHERE "
                                      "provider_speaker_label = 'A'"),
            "{\"text\":\"first words\"}");
  EXPECT_EQ(test::scalar<std::string>(d.raw(), "SELECT provider FROM diarization_runs ORDER BY id DESC LIMIT 1"),
            "deepgram");
}

// The repair rewrites only the chunk's newest row; one that would duplicate a text changes nothing.
TEST(TranscriptStore, PreviousSegmentRepair) {
  struct Case {
    const char* name;
    const char* previous;
    const char* first_after;
    const char* second_after;
  };
  for (const auto& c :
       std::vector<Case>{{"newest row only", "  second part, fixed \n", "first part", "second part, fixed"},
                         {"unique conflict", "first part", "first part", "second part"},
                         {"blank text skipped", "   ", "first part", "second part"}}) {
    SCOPED_TRACE(c.name);
    AudioDb d;
    d.exec(
        "INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (5, '/audio/prev.mp4', "
        "'2026-01-01T00:00:00+00:00')");
    d.exec(
        "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, text_length) "
        "VALUES (5, 0, '2026-01-01T00:00:00+00:00', 'first part', 10), (5, 1, '2026-01-01T00:00:00+00:00', "
        "'second part', 11)");
    auto logs = test::capture_logs();
    auto r = store(d, input("/audio/next.mp4", "next words", "mic", now_secs()), c.previous, 5);
    ASSERT_TRUE(r && *r);
    auto rows = query_all<std::string>(d.raw(),
                                       "SELECT transcription FROM audio_transcriptions WHERE audio_chunk_id = 5 "
                                       "ORDER BY id");
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, (std::vector<std::string>{c.first_after, c.second_after}));
    EXPECT_EQ(d.value("SELECT MAX(text_length) FROM audio_transcriptions WHERE audio_chunk_id = 5"),
              std::max<std::int64_t>(10, static_cast<std::int64_t>(std::string_view(c.second_after).size())));
    EXPECT_FALSE(logged(logs->lines(), "Failed to update transcription"));
  }
}

// Insert failures wait 500 ms, then 1000 ms, on the runtime's clock; after the third the call
// fails with the last error and nothing is stored.
TEST(TranscriptStore, InsertRetriesOnTheClock) {
  for (bool recovers : {true, false}) {
    SCOPED_TRACE(recovers ? "recovers on the third attempt" : "fails three times");
    auto clock = std::make_shared<runtime::VirtualClock>();
    AudioDb d(clock);
    d.exec(
        "CREATE TRIGGER fail_chunk BEFORE INSERT ON audio_chunks BEGIN SELECT RAISE(ABORT, 'injected write "
        "failure'); END");
    auto logs = test::capture_logs();
    std::vector<runtime::Duration> waits;
    std::thread driver([&] {
      for (int i = 0; i < 2; ++i) {
        // Wait for the store's back-off sleep: the only timer due within seconds.
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        for (;;) {
          auto next = clock->next_deadline();
          if (next && *next - clock->now() <= 1500ms) break;
          if (std::chrono::steady_clock::now() > give_up) return;
          std::this_thread::sleep_for(1ms);
        }
        waits.push_back(*clock->next_deadline() - clock->now());
        if (recovers && i == 1) test::exec(d.raw(), "DROP TRIGGER fail_chunk");
        clock->advance(waits.back());
      }
    });
    auto r = store(d, input("/audio/a.mp4", "hello", "mic", now_secs()));
    driver.join();
    EXPECT_EQ(waits, (std::vector<runtime::Duration>{500ms, 1000ms}));
    const auto lines = logs->lines();
    EXPECT_TRUE(logged(lines, "Failed to insert audio chunk+transcription for device mic (input) (attempt 1/3): "));
    EXPECT_TRUE(logged(lines, "Failed to insert audio chunk+transcription for device mic (input) (attempt 2/3): "));
    if (recovers) {
      ASSERT_TRUE(r && *r);
      EXPECT_EQ(d.value("SELECT COUNT(*) FROM audio_transcriptions"), 1);
      EXPECT_FALSE(logged(lines, "Failed to insert audio chunk+transcription after 3 retries"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, StoreErrorKind::insert_failed);
      EXPECT_NE(r.error().cause.to_string().find("injected write failure"), std::string::npos);
      bool error_line = false;
      for (const auto& l : lines) {
        error_line |= l.level == log::Level::error &&
                      l.message == "Failed to insert audio chunk+transcription after 3 retries" &&
                      l.fields.find("device=mic (input)") != std::string::npos &&
                      l.fields.find("injected write failure") != std::string::npos;
      }
      EXPECT_TRUE(error_line);
      EXPECT_EQ(d.value("SELECT COUNT(*) FROM audio_chunks"), 0);
      EXPECT_EQ(d.value("SELECT COUNT(*) FROM diarization_runs"), 0);
    }
  }
}

}  // namespace
}  // namespace vistrel::db
