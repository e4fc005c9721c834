#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/audio/audio_manager/audio_handler.hpp"
#include "vistrel/audio/core/record_device.hpp"
#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/runtime/notify.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/testing/eventually.hpp"
#include "vistrel/testing/log_capture.hpp"

namespace vistrel::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vistrel::testing::eventually;
using vistrel::testing::LogCapture;

// Speech wherever a frame is loud.
class LoudVad final : public VadEngine {
 public:
  std::expected<bool, AudioError> is_voice(std::span<const float> f) override { return loud(f); }
  std::expected<SpeechStatus, AudioError> speech_status(std::span<const float> f) override {
    return loud(f) ? SpeechStatus::Speech : SpeechStatus::Silence;
  }
  void set_speech_threshold(std::optional<float>) override {}
  static bool loud(std::span<const float> f) {
    return std::ranges::any_of(f, [](float s) { return std::fabs(s) > 0.05F; });
  }
};

std::vector<float> loud(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0.3F * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
  return v;
}

struct Handler {
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  vistrel::testing::TempDir dir;
  db::test::TestRuntime rt{clock};
  std::shared_ptr<db::DatabaseManager> db = db::test::open_db(rt, (dir.path() / "db.sqlite").string());
  fs::path chunks = dir.path() / "chunks";
  SegmentChannel segments = make_segment_channel(100);
  ResultsChannel results = make_results_channel(100);
  std::shared_ptr<AudioMetrics> metrics = AudioMetrics::create(clock);
  std::shared_ptr<MeetingDetector> detector = std::make_shared<MeetingDetector>();
  std::shared_ptr<std::atomic<bool>> live = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> batch_runs{0};
  std::uint64_t batch_count = 0;
  // When set, a batch run waits for it.
  std::shared_ptr<runtime::Notify> batch_gate;
  runtime::JoinHandle<void> task;
  std::shared_ptr<LogCapture> logs = LogCapture::install();

  struct Options {
    bool batch_mode = true;
    bool with_detector = true;
    bool with_output = true;
    std::size_t queue = 100;
    core::AudioTranscriptionEngine engine = core::AudioTranscriptionEngine::WhisperTiny;
  };

  explicit Handler(Options o) { start(o); }
  Handler() { start(Options{}); }
  ~Handler() {
    task.abort();
    log::install(nullptr);
  }

  void start(const Options& o) {
    fs::create_directories(chunks);
    AudioHandlerInputs in;
    if (o.with_output) in.output_path = chunks.string();
    in.engine_choice = std::make_shared<const core::AudioTranscriptionEngine>(o.engine);
    in.segments = segments.receiver;
    in.metrics = metrics;
    in.db = db;
    in.live_transcription_active = live;
    in.vad = std::make_shared<SharedVadEngine>(std::make_unique<LoudVad>());
    in.results = results.sender;
    if (o.with_detector) in.meeting_detector = detector;
    in.transcribe_pending = [this](TranscriptionEngine&) -> boost::asio::awaitable<std::uint64_t> {
      ++batch_runs;
      if (batch_gate) co_await batch_gate->notified();
      co_return batch_count;
    };
    in.batch_mode = o.batch_mode;
    in.processing_queue_capacity = o.queue;
    task = runtime::spawn(rt.rt().handle(), "audio handler", run_audio_handler(std::move(in)));
  }

  // Sends one segment and waits until the handler took it.
  void send(std::vector<float> samples, std::uint32_t rate = 16000, AudioDevice device = {"Mic", DeviceType::Input},
            std::uint64_t ts = 1'700'000'000) {
    const auto before = metrics->chunks_received.load();
    AudioInput input(std::make_shared<const std::vector<float>>(std::move(samples)),
                     std::make_shared<const AudioDevice>(std::move(device)), ts, rate, 1);
    ASSERT_TRUE(segments.sender->try_send(std::move(input)));
    ASSERT_TRUE(eventually([&] { return metrics->chunks_received.load() > before; }));
  }
  // Waits until the handler has deferred or skipped `n` segments in all (it takes a segment
  // before it persists and decides).
  void deferred(std::uint64_t n) {
    ASSERT_TRUE(eventually([&] { return metrics->segments_deferred.load() == n; })) << n;
  }
  std::int64_t rows(std::string_view where = "1") {
    const std::string sql = fmt::format("SELECT COUNT(*) FROM audio_chunks WHERE {}", where);
    auto r = db::test::on_read(rt, db, [&sql](db::Connection& c) { return db::query_one<std::int64_t>(c, sql); });
    return r ? *r : -1;
  }
  std::vector<std::string> paths() {
    auto r = db::test::on_read(rt, db, [](db::Connection& c) {
      return db::query_all<std::string>(c, "SELECT file_path FROM audio_chunks ORDER BY id");
    });
    return r ? *r : std::vector<std::string>{};
  }
  std::size_t results_now() {
    std::size_t n = 0;
    while (results.receiver->try_recv()) ++n;
    return n;
  }
};

nlohmann::json probe(const fs::path& file) {
  const std::string cmd =
      "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels:format=duration -of json '" +
      file.string() + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return nlohmann::json::parse(out);
}

TEST(AudioHandler, PersistsEverySegmentAs16kMonoChunkWithAPendingRow) {
  struct Case {
    std::uint32_t rate;
    std::uint64_t ts;
  };
  for (const auto& c : {Case{48000, 1'700'000'000}, Case{16000, 1'700'000'100}}) {
    Handler h;
    h.detector->manual_meeting = true;  // deferred: nothing but persistence happens
    h.send(loud(c.rate * 2), c.rate, {"Desk/Mic", DeviceType::Input}, c.ts);
    ASSERT_TRUE(eventually([&] { return h.rows() == 1; }));
    EXPECT_EQ(h.rows("transcription_status = 'pending'"), 1);
    const auto paths = h.paths();
    ASSERT_EQ(paths.size(), 1u);
    const fs::path file(paths[0]);
    EXPECT_EQ(file.parent_path(), h.chunks);
    EXPECT_EQ(file.filename().string(),
              c.ts == 1'700'000'000 ? "Desk_Mic (input)_2023-11-14_22-13-20.mp4" : "Desk_Mic (input)_2023-11-14_22-15-00.mp4");
    const auto info = probe(file);
    ASSERT_EQ(info["streams"].size(), 1u) << info.dump();
    EXPECT_EQ(info["streams"][0]["codec_name"], "aac");
    EXPECT_EQ(info["streams"][0]["sample_rate"], "16000");
    EXPECT_EQ(info["streams"][0]["channels"], 1);
    EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 2.0, 0.1);
    EXPECT_EQ(h.metrics->segments_deferred.load(), 1u);
    EXPECT_EQ(h.results_now(), 0u);
    EXPECT_TRUE(h.logs->has(log::Level::debug, "audio persisted to disk: " + paths[0]));
  }
}

TEST(AudioHandler, RefusedRowsAreRetriedTwiceThenTheFileIsRemoved) {
  Handler h(Handler::Options{.batch_mode = false});
  ASSERT_TRUE(h.rt.run(h.db->suspend()));
  h.send(loud(16000), 16000, {"Mic", DeviceType::Input}, 1'700'000'000);
  const auto warned = [&](int n) {
    return h.logs->count(log::Level::warn, fmt::format("failed to insert audio chunk into db (attempt {}/3)", n)) == 1;
  };
  const auto waits = [&](runtime::Duration d) {
    return eventually([&] { return h.clock->next_deadline() == h.clock->now() + d; });
  };
  ASSERT_TRUE(eventually([&] { return warned(1); }));
  ASSERT_TRUE(waits(500ms));
  h.clock->advance(499ms);
  EXPECT_FALSE(warned(2));
  h.clock->advance(1ms);
  ASSERT_TRUE(eventually([&] { return warned(2); }));
  ASSERT_TRUE(waits(1s));
  h.clock->advance(999ms);
  EXPECT_FALSE(warned(3));
  h.clock->advance(1ms);
  ASSERT_TRUE(eventually([&] { return warned(3); }));
  ASSERT_TRUE(eventually([&] {
    return h.logs->count(log::Level::error,
                         "audio chunk DB insert failed after 3 retries, data may be missing from timeline") == 1;
  }));
  const auto err = h.logs->find(log::Level::error, "audio chunk DB insert failed");
  EXPECT_NE(err[0].fields.find("audio_chunk_path="), std::string::npos);
  // The file no row names is gone, and the segment is still transcribed (which writes its own).
  ASSERT_TRUE(eventually([&] { return h.metrics->vad_passed.load() == 1; }));
  ASSERT_TRUE(eventually([&] { return h.results_now() == 1; }));
  EXPECT_EQ(h.logs->count(log::Level::warn, "(attempt 4/3)"), 0u);
}

TEST(AudioHandler, RemovedFileWhenRowsAreRefusedWithoutSpeech) {
  Handler h(Handler::Options{.batch_mode = false});
  ASSERT_TRUE(h.rt.run(h.db->suspend()));
  h.send(std::vector<float>(16000, 0.0F));
  for (const runtime::Duration d : {runtime::Duration(500ms), runtime::Duration(1s)}) {
    ASSERT_TRUE(eventually([&] { return h.clock->next_deadline() == h.clock->now() + d; }));
    h.clock->advance(d);
  }
  ASSERT_TRUE(eventually([&] { return h.metrics->vad_rejected.load() == 1; }));
  EXPECT_TRUE(fs::is_empty(h.chunks)) << "no file without a row";
}

TEST(AudioHandler, BatchModeDefersDuringASessionThenRunsOneBatch) {
  Handler h;
  h.batch_count = 7;
  h.detector->manual_meeting = true;
  for (std::uint64_t i = 0; i < 3; ++i) h.send(loud(16000), 16000, {"Mic", DeviceType::Input}, 1'700'000'000 + i);
  h.deferred(3);
  EXPECT_EQ(h.batch_runs.load(), 0);
  h.detector->manual_meeting = false;
  h.send(loud(16000), 16000, {"Mic", DeviceType::Input}, 1'700'000'010);
  ASSERT_TRUE(eventually([&] { return h.metrics->segments_batch_processed.load() == 7; }));
  EXPECT_EQ(h.batch_runs.load(), 1);
  EXPECT_TRUE(h.logs->has(log::Level::info, "batch mode: audio session ended, transcribing accumulated audio"));
  EXPECT_TRUE(h.logs->has(log::Level::info, "batch mode: transcribed 7 chunks"));
  EXPECT_EQ(h.metrics->vad_passed.load() + h.metrics->vad_rejected.load(), 0u) << "that segment belongs to the batch";
  ASSERT_TRUE(eventually([&] { return h.rows("transcription_status = 'pending'") == 4; }));
  // Back to idle: the next segment is transcribed on its own, and no second batch runs.
  h.send(loud(16000), 16000, {"Mic", DeviceType::Input}, 1'700'000'020);
  ASSERT_TRUE(eventually([&] { return h.metrics->vad_passed.load() == 1; }));
  EXPECT_EQ(h.batch_runs.load(), 1);
}

TEST(AudioHandler, DeferralCapIsLoggedButNeverEndsTheDeferral) {
  Handler h(Handler::Options{.engine = core::AudioTranscriptionEngine::Parakeet});
  h.detector->manual_meeting = true;
  h.send(loud(1600));  // the deferral starts
  h.deferred(1);
  h.clock->advance(44s);
  h.send(loud(1600));
  h.deferred(2);
  const char* cap = "batch mode: deferral cap (45s) reached, continuing to defer until the active session ends";
  EXPECT_EQ(h.logs->count(log::Level::debug, cap), 0u);
  h.clock->advance(1s);
  h.send(loud(1600));
  h.deferred(3);
  h.clock->advance(100s);
  h.send(loud(1600));
  h.deferred(4);
  EXPECT_EQ(h.logs->count(log::Level::debug, cap), 2u);
  EXPECT_EQ(h.batch_runs.load(), 0);
}

TEST(AudioHandler, DeferralCapByEngine) {
  using E = core::AudioTranscriptionEngine;
  EXPECT_EQ(deferral_cap_secs(E::Deepgram, 10), 480u);
  EXPECT_EQ(deferral_cap_secs(E::Parakeet, std::nullopt), 45u);
  EXPECT_EQ(deferral_cap_secs(E::OpenAICompatible, 90), 90u);
  EXPECT_EQ(deferral_cap_secs(E::OpenAICompatible, std::nullopt), 3000u);
  EXPECT_EQ(deferral_cap_secs(E::WhisperTiny, 90), 600u);
  EXPECT_EQ(deferral_cap_secs(E::ParakeetMlx, std::nullopt), 600u);
}

TEST(AudioHandler, WithoutASessionOrInRealtimeSegmentsAreTranscribedAtOnce) {
  for (const auto& o : {Handler::Options{.batch_mode = false}, Handler::Options{.with_detector = false},
                        Handler::Options{}}) {
    Handler h(o);
    h.send(loud(16000));
    ASSERT_TRUE(eventually([&] { return h.metrics->vad_passed.load() == 1; }));
    ASSERT_TRUE(eventually([&] { return h.results_now() == 1; }));
    EXPECT_EQ(h.metrics->segments_deferred.load(), 0u);
    EXPECT_EQ(h.batch_runs.load(), 0);
  }
}

TEST(AudioHandler, LiveTranscriptionSkipsThenTheNextSegmentStartsABatch) {
  Handler h;
  h.live->store(true);
  h.send(loud(16000), 16000, {"Mic", DeviceType::Input}, 1'700'000'000);
  h.send(loud(16000), 16000, {"Mic", DeviceType::Input}, 1'700'000'001);
  h.deferred(2);
  EXPECT_EQ(h.logs->count(log::Level::debug,
                          "meeting live transcription active; skipping background transcription for this chunk"),
            2u);
  ASSERT_TRUE(eventually([&] { return h.rows("transcription_status = 'pending'") == 2; }));
  h.live->store(false);
  h.send(loud(16000), 16000, {"Mic", DeviceType::Input}, 1'700'000'002);
  ASSERT_TRUE(eventually([&] { return h.batch_runs.load() == 1; }));
  EXPECT_EQ(h.metrics->vad_passed.load(), 0u);
}

TEST(AudioHandler, ABacklogLeavesChunksPendingAndDropsNothing) {
  Handler h(Handler::Options{.queue = 2});
  h.batch_gate = std::make_shared<runtime::Notify>();
  h.detector->manual_meeting = true;
  h.send(loud(16000), 16000, {"Mic", DeviceType::Input}, 1'700'000'000);
  h.deferred(1);
  h.detector->manual_meeting = false;
  h.send(loud(16000), 16000, {"Mic", DeviceType::Input}, 1'700'000'001);  // starts the batch, which hangs
  ASSERT_TRUE(eventually([&] { return h.batch_runs.load() == 1; }));
  for (std::uint64_t i = 2; i < 12; ++i) h.send(loud(16000), 16000, {"Mic", DeviceType::Input}, 1'700'000'000 + i);
  // Every segment is on disk and on the timeline although nothing was transcribed meanwhile.
  ASSERT_TRUE(eventually([&] { return h.rows() == 12; }));
  EXPECT_EQ(h.rows("transcription_status = 'pending'"), 12);
  EXPECT_EQ(h.logs->count(log::Level::warn, "transcription backlog full; chunk "), 8u);
  EXPECT_EQ(h.logs->count(log::Level::warn, "left pending"), 8u);
  EXPECT_EQ(h.metrics->chunks_received.load(), 12u);
  h.batch_gate->notify_one();
  ASSERT_TRUE(eventually([&] { return h.metrics->vad_passed.load() == 2; }));
  ASSERT_TRUE(eventually([&] { return h.results_now() == 2; }));
}

TEST(AudioHandler, ActivityFeedWakesTheDetectorOncePer45Seconds) {
  Handler h(Handler::Options{.with_output = false});
  std::atomic<int> wakes{0};
  auto body = [&]() -> boost::asio::awaitable<void> {
    for (;;) {
      co_await h.detector->activity.notified();
      ++wakes;
    }
  };
  auto waiter = runtime::spawn(h.rt.rt().handle(), "waiter", body());
  ASSERT_TRUE(eventually([&] { return h.detector->activity.waiting() == 1; }));
  const auto level = [](float rms, std::size_t n) { return std::vector<float>(n, rms); };
  h.send(level(0.01F, 1600));  // a quiet microphone
  EXPECT_EQ(h.detector->last_activity_ms.load(), 0u);
  h.send(level(0.002F, 1600), 16000, {"System Audio", DeviceType::Output});  // audible for an output
  const auto first = h.detector->last_activity_ms.load();
  EXPECT_EQ(first, unix_time_millis(h.clock.get()));
  ASSERT_TRUE(eventually([&] { return wakes.load() == 1; }));
  ASSERT_TRUE(eventually([&] { return h.detector->activity.waiting() == 1; }));
  h.clock->advance(10s);
  h.send(level(0.1F, 1600));
  EXPECT_EQ(h.detector->last_activity_ms.load(), first + 10'000);
  h.clock->advance(50s);
  h.send(level(0.1F, 1600));
  ASSERT_TRUE(eventually([&] { return wakes.load() == 2; }));
  h.send({});  // an empty segment has no level
  EXPECT_EQ(h.detector->last_activity_ms.load(), first + 60'000);
  EXPECT_EQ(wakes.load(), 2);
  waiter.abort();
}

TEST(AudioHandler, EndsQuietlyWhenEverySenderIsGone) {
  Handler h(Handler::Options{.batch_mode = false});
  h.send(loud(16000));
  h.segments.sender.reset();
  ASSERT_TRUE(eventually([&] { return h.task.is_finished(); }));
  // What was taken is still transcribed.
  EXPECT_EQ(h.metrics->vad_passed.load(), 1u);
  EXPECT_EQ(h.logs->find(log::Level::warn, "").size(), 0u);
  EXPECT_EQ(h.logs->find(log::Level::error, "").size(), 0u);
}

}  // namespace
}  // namespace vistrel::audio
