#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vistrel/audio/transcription/handle_new_transcript.hpp"
#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::audio {
namespace {

using db::test::TestRuntime;

std::uint64_t now_secs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

struct In {
  const char* device;  // "Mic (input)" / "Mic (output)"
  std::optional<std::string> text;
  std::optional<std::string> error;
};

struct Row {
  std::string path;
  std::string text;
  bool operator==(const Row&) const = default;
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.path << ": «" << r.text << "»"; }

struct Counters {
  std::uint64_t completed = 0, empty = 0, errors = 0, duplicates = 0, trimmed = 0, inserted = 0;
  bool operator==(const Counters&) const = default;
};
void PrintTo(const Counters& c, std::ostream* os) {
  *os << "completed " << c.completed << ", empty " << c.empty << ", errors " << c.errors << ", duplicates "
      << c.duplicates << ", trimmed " << c.trimmed << ", inserted " << c.inserted;
}

struct HandlingCase {
  const char* name;
  std::vector<In> inputs;  // chunk i is "c<i>.mp4"
  std::vector<Row> rows;   // every stored transcript, oldest first
  Counters counters;
  std::size_t heard = 0;  // listener calls
};

TranscriptionResult result_of(const In& in, std::size_t i, std::uint64_t capture) {
  std::string d(in.device);
  const bool output = d.ends_with("(output)");
  auto device = std::make_shared<const AudioDevice>(
      AudioDevice{d.substr(0, d.find(" (")), output ? DeviceType::Output : DeviceType::Input});
  TranscriptionResult r;
  r.input = AudioInput(std::make_shared<const std::vector<float>>(16000, 0.1F), device, capture, 16000, 1);
  r.transcription = in.text;
  r.error = in.error;
  r.path = "c" + std::to_string(i) + ".mp4";
  r.timestamp = capture;
  r.start_time = 0;
  r.end_time = 1;
  return r;
}

TEST(TranscriptHandling, ThroughTheStore) {
  const std::vector<HandlingCase> cases = {
      {"a first transcript is stored as it is",
       {{"Mic (input)", "hello world", {}}},
       {{"c0.mp4", "hello world"}},
       {.completed = 1, .inserted = 1},
       1},
      {"a repeat at the boundary is cut from the newer one only",
       {{"Mic (input)", "we should ship it today", {}}, {"Mic (input)", "ship it today or tomorrow", {}}},
       {{"c0.mp4", "we should ship it today"}, {"c1.mp4", "or tomorrow"}},
       {.completed = 2, .trimmed = 1, .inserted = 2},
       2},
      {"a whole repeat is dropped",
       {{"Mic (input)", "see you then", {}}, {"Mic (input)", "See you then.", {}}},
       {{"c0.mp4", "see you then"}},
       {.completed = 2, .duplicates = 1, .inserted = 1},
       1},
      {"a word shared away from the boundary stays",
       {{"Mic (input)", "alpha beta", {}}, {"Mic (input)", "alpha gamma", {}}},
       {{"c0.mp4", "alpha beta"}, {"c1.mp4", "alpha gamma"}},
       {.completed = 2, .inserted = 2},
       2},
      {"empty text: counted, nothing else", {{"Mic (input)", "", {}}}, {}, {.empty = 1}, 0},
      {"an error without text: counted, nothing stored",
       {{"Mic (input)", std::nullopt, "model broke"}},
       {},
       {.errors = 1},
       0},
      // A declined answer leaves nothing to compare with: «q r» is not cut against «z q».
      {"a declined answer forgets the device",
       {{"Mic (input)", "a b q", {}}, {"Mic (input)", "z q", "late error"}, {"Mic (input)", "q r", {}}},
       {{"c0.mp4", "a b q"}, {"c2.mp4", "q r"}},
       {.completed = 2, .errors = 1, .inserted = 3},
       2},
      {"devices are compared only with themselves",
       {{"Mic (input)", "one two", {}}, {"Mic (output)", "two three", {}}, {"Mic (input)", "two four", {}}},
       {{"c0.mp4", "one two"}, {"c1.mp4", "two three"}, {"c2.mp4", "four"}},
       {.completed = 3, .trimmed = 1, .inserted = 3},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vistrel::testing::TempDir dir;
    TestRuntime rt;
    auto db = db::test::open_db(rt, dir.file("db.sqlite"));
    auto metrics = AudioMetrics::create();
    std::vector<StoredTranscript> heard;
    TranscriptHandlerInputs inputs;
    inputs.db = db;
    inputs.engine =
        std::make_shared<const core::AudioTranscriptionEngine>(core::AudioTranscriptionEngine::OpenAICompatible);
    inputs.metrics = metrics;
    inputs.listener =
        std::make_shared<const TranscriptListener>([&](const StoredTranscript& t) { heard.push_back(t); });
    const std::uint64_t capture = now_secs();
    auto script = [&]() -> boost::asio::awaitable<void> {
      auto [tx, rx] = runtime::mpsc::channel<TranscriptionResult>(4);
      inputs.results = std::make_shared<ResultsReceiver>(std::move(rx));
      auto handler = runtime::spawn("transcripts", handle_new_transcript(inputs));
      for (std::size_t i = 0; i < c.inputs.size(); ++i) {
        auto r = result_of(c.inputs[i], i, capture);
        (void)co_await tx.send(std::move(r));
      }
      { auto gone = std::move(tx); }
      (void)co_await handler.join();  // ends once every sender is gone
    };
    rt.run(script());
    auto raw = db::test::open_raw(dir.file("db.sqlite"), false);
    auto rows = db::query_all<std::string>(
        raw,
        "SELECT c.file_path || '|' || t.transcription FROM audio_transcriptions t JOIN audio_chunks c "
        "ON c.id = t.audio_chunk_id ORDER BY t.id");
    ASSERT_TRUE(rows) << rows.error().to_string();
    std::vector<Row> got;
    for (auto& r : *rows) got.push_back({r.substr(0, r.find('|')), r.substr(r.find('|') + 1)});
    EXPECT_EQ(got, c.rows);
    const Counters counters{metrics->transcriptions_completed.load(), metrics->transcriptions_empty.load(),
                            metrics->transcription_errors.load(),     metrics->db_duplicates_blocked.load(),
                            metrics->db_overlaps_trimmed.load(),      metrics->db_inserted.load()};
    EXPECT_EQ(counters, c.counters);
    EXPECT_GT(metrics->last_transcription_attempt_ts.load(), 0u);
    ASSERT_EQ(heard.size(), c.heard);
    for (const auto& h : heard) {
      EXPECT_GT(h.audio_chunk_id, 0);
      EXPECT_EQ(h.timestamp, capture);
      EXPECT_EQ(h.duration, 1.0);
      EXPECT_EQ(h.is_input, h.device.ends_with("(input)"));
    }
    auto engines = db::query_all<std::string>(raw, "SELECT DISTINCT transcription_engine FROM audio_transcriptions");
    ASSERT_TRUE(engines);
    if (!engines->empty()) {
      EXPECT_EQ(*engines, std::vector<std::string>{"OpenAICompatible"});
    }
    (void)rt.run(db->close());
  }
}

// A stop reaches a handler waiting for a result; the handler started next reads the same channel
// and finds the result sent in between.
TEST(TranscriptHandling, RestartedHandlerReadsTheSameChannel) {
  vistrel::testing::TempDir dir;
  TestRuntime rt;
  auto db = db::test::open_db(rt, dir.file("db.sqlite"));
  auto metrics = AudioMetrics::create();
  TranscriptHandlerInputs inputs;
  inputs.db = db;
  inputs.engine = std::make_shared<const core::AudioTranscriptionEngine>(core::AudioTranscriptionEngine::WhisperTiny);
  inputs.metrics = metrics;
  auto script = [&]() -> boost::asio::awaitable<bool> {
    auto [tx, rx] = runtime::mpsc::channel<TranscriptionResult>(4);
    inputs.results = std::make_shared<ResultsReceiver>(std::move(rx));
    auto first = runtime::spawn("transcripts", handle_new_transcript(inputs));
    co_await runtime::yield_now();
    first.abort();
    auto stopped = co_await first.join();
    const bool cancelled = !stopped && stopped.error().kind == runtime::ErrorKind::cancelled;
    auto r = result_of({"Mic (input)", "after the restart", {}}, 0, now_secs());
    (void)co_await tx.send(std::move(r));
    auto second = runtime::spawn("transcripts", handle_new_transcript(inputs));
    { auto gone = std::move(tx); }
    (void)co_await second.join();
    co_return cancelled;
  };
  EXPECT_TRUE(rt.run(script()));
  EXPECT_EQ(metrics->db_inserted.load(), 1u);
  auto raw = db::test::open_raw(dir.file("db.sqlite"), false);
  EXPECT_EQ(db::test::scalar<std::string>(raw, "SELECT transcription FROM audio_transcriptions"), "after the restart");
  (void)rt.run(db->close());
}

}  // namespace
}  // namespace vistrel::audio
