// Building, starting and stopping the audio manager.
#include <thread>

#include "vistrel/testing/eventually.hpp"

#include "manager_support.hpp"

namespace vistrel::audio::test {
namespace {

using namespace std::chrono_literals;

DefaultDeviceQueries fixed_defaults(std::optional<AudioDevice> in, std::optional<AudioDevice> out) {
  DefaultDeviceQueries q;
  q.input = [in]() -> std::expected<AudioDevice, std::string> {
    if (!in) return std::unexpected(std::string("No default input device detected"));
    return *in;
  };
  q.output = [out]() -> boost::asio::awaitable<std::expected<AudioDevice, std::string>> {
    if (!out) co_return std::unexpected(std::string("no output"));
    co_return *out;
  };
  return q;
}

TEST(ManagerLifecycle, BuilderValidatesAndFillsDevices) {
  Bench bench;
  auto logs = testing::LogCapture::install();
  const AudioDevice mic{"USB Mic", DeviceType::Input};
  const AudioDevice sys{"System Audio", DeviceType::Output};
  struct Case {
    std::string name;
    std::function<void(AudioManagerOptions&)> set;
    std::optional<AudioDevice> in, out;
    std::string error;  // empty: builds
    std::set<std::string> devices;
  };
  const auto deepgram = std::make_shared<const AudioTranscriptionEngine>(AudioTranscriptionEngine::Deepgram);
  const std::vector<Case> cases{
      {"deepgram without a record",
       [&](auto& o) { o.transcription_engine = deepgram; },
       mic,
       sys,
       "Deepgram API key is required for Deepgram transcription engine",
       {}},
      {"deepgram key of blanks",
       [&](auto& o) {
         o.transcription_engine = deepgram;
         o.deepgram_config = core::DeepgramConfig{"https://x.test/v1/listen", "   ", "Token"};
       },
       mic,
       sys,
       "Deepgram API key is required for Deepgram transcription engine",
       {}},
      {"no output path",
       [](auto& o) { o.output_path.reset(); },
       mic,
       sys,
       "Output path is required for audio manager",
       {}},
      {"empty set takes both defaults", [](auto&) {}, mic, sys, "", {"USB Mic (input)", "System Audio (output)"}},
      {"empty set and no defaults", [](auto&) {}, std::nullopt, std::nullopt, "", {}},
      {"audio off touches nothing", [](auto& o) { o.disable_audio = true; }, mic, sys, "", {}},
      {"following defaults adds the missing direction",
       [](auto& o) {
         o.use_system_default_audio = true;
         o.enabled_devices = {"Webcam Mic (input)"};
       },
       mic,
       sys,
       "",
       {"Webcam Mic (input)", "System Audio (output)"}},
  };
  for (const auto& c : cases) {
    logs->clear();
    AudioManagerBuilder b;
    b.options = test_options("/tmp/out");
    c.set(b.options);
    auto built = bench.rt.run(b.build(fixed_defaults(c.in, c.out)));
    if (!c.error.empty()) {
      ASSERT_FALSE(built) << c.name;
      EXPECT_EQ(built.error().message, c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(built) << c.name;
    EXPECT_EQ(built->enabled_devices, c.devices) << c.name;
    EXPECT_EQ(logs->contains("No audio devices found — audio manager will start but won't record"),
              c.name == "empty set and no defaults")
        << c.name;
  }
  log::install(nullptr);
}

TEST(ManagerLifecycle, DisabledAudioStartsNothingAndUsesWebRtc) {
  Bench bench;
  auto logs = testing::LogCapture::install();
  auto hooks = counting_hooks(bench.spawned);
  std::vector<VadEngineKind> asked;
  hooks.build_vad = [&asked](VadEngineKind k) -> boost::asio::awaitable<std::unique_ptr<VadEngine>> {
    asked.push_back(k);
    co_return nullptr;
  };
  int model_lookups = 0;
  hooks.speaker_model_path = [&model_lookups](bool) -> boost::asio::awaitable<std::optional<std::filesystem::path>> {
    ++model_lookups;
    co_return std::nullopt;
  };
  auto o = test_options(bench.dir.path());
  o.disable_audio = true;
  o.vad_engine = VadEngineKind::Silero;
  auto m = bench.manager(o, hooks);
  EXPECT_EQ(asked, std::vector{VadEngineKind::WebRtc});
  EXPECT_EQ(model_lookups, 0);
  EXPECT_EQ(m->segmentation_manager()->embedding_manager->manager.speaker_limit(), 100u);
  ASSERT_TRUE(bench.rt.run(m->start()));
  EXPECT_TRUE(logs->contains("audio manager start skipped because audio capture is disabled"));
  EXPECT_EQ(bench.rt.run(m->status()), AudioManagerStatus::Stopped);
  EXPECT_EQ(bench.spawned->transcription_handlers + bench.spawned->audio_handlers, 0);
  log::install(nullptr);
}

TEST(ManagerLifecycle, StartSpawnsOneSetAndStopEmptiesTheSlots) {
  Bench bench;
  auto logs = testing::LogCapture::install();
  auto m = bench.manager();
  EXPECT_EQ(bench.rt.run(m->status()), AudioManagerStatus::Stopped);
  // Two starts at once, then a third while running.
  auto both = [](std::shared_ptr<AudioManager> m) -> boost::asio::awaitable<bool> {
    auto a = runtime::spawn("start_a", m->start());
    auto b = runtime::spawn("start_b", m->start());
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    co_return ra&&* ra&& rb&&* rb;
  };
  ASSERT_TRUE(bench.rt.run(both(m)));
  ASSERT_TRUE(bench.rt.run(m->start()));
  EXPECT_EQ(bench.spawned->transcription_handlers, 1);
  EXPECT_EQ(bench.spawned->audio_handlers, 1);
  EXPECT_EQ(bench.spawned->engine_builds, 1);
  EXPECT_EQ(logs->count("audio manager started"), 1u);
  EXPECT_TRUE(logs->contains("transcription session created (will be reused across segments)"));
  {
    std::lock_guard lk(bench.spawned->mu);
    EXPECT_EQ(bench.spawned->last_label, "live");
  }
  EXPECT_NE(bench.rt.run(m->engine_slot()->read())->get(), nullptr);

  bench.rt.run(m->stop());
  EXPECT_EQ(bench.rt.run(m->status()), AudioManagerStatus::Stopped);
  EXPECT_FALSE(bench.rt.run(m->audio_handler_slot()->read())->has_value());
  EXPECT_FALSE(bench.rt.run(m->transcription_handler_slot()->read())->has_value());
  EXPECT_EQ(logs->count("audio manager stopped"), 1u);
  bench.rt.run(m->stop());
  EXPECT_EQ(logs->count("audio manager stopped"), 1u) << "a stopped manager stops silently";
  log::install(nullptr);
}

TEST(ManagerLifecycle, BatchModeLabelsTheTranscriptionHandler) {
  Bench bench;
  auto o = test_options(bench.dir.path());
  o.batch_mode = true;
  auto m = bench.manager(o);
  ASSERT_TRUE(bench.rt.run(m->start()));
  std::lock_guard lk(bench.spawned->mu);
  EXPECT_EQ(bench.spawned->last_label, "background");
}

TEST(ManagerLifecycle, FailedStartLeavesNothingRunningAndCanBeRetried) {
  Bench bench;
  auto m = bench.manager();
  bench.spawned->fail_engine = true;
  auto r = bench.rt.run(m->start());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no engine today");
  EXPECT_EQ(bench.rt.run(m->status()), AudioManagerStatus::Stopped);
  EXPECT_FALSE(bench.rt.run(m->transcription_handler_slot()->read())->has_value())
      << "the handler spawned before the failure is aborted";
  EXPECT_FALSE(bench.rt.run(m->audio_handler_slot()->read())->has_value());
  bench.spawned->fail_engine = false;
  ASSERT_TRUE(bench.rt.run(m->start()));
  EXPECT_EQ(bench.rt.run(m->status()), AudioManagerStatus::Running);
  EXPECT_EQ(bench.spawned->audio_handlers, 1);
}

// The live meeting controller's slot: spawned once per running manager, with the manager's
// tap; stop cancels it and clears both tap flags even when the task leaves them set.
TEST(ManagerLifecycle, StopCancelsTheMeetingControllerAndClearsTheLiveFlags) {
  Bench bench;
  struct Controller {
    std::atomic<int> spawned{0};
    std::atomic<int> ended{0};
  };
  auto c = std::make_shared<Controller>();
  auto hooks = counting_hooks(bench.spawned);
  hooks.spawn_meeting_streaming = [c](core::MeetingStreamingConfig, LiveAudioTap tap,
                                      runtime::broadcast::Receiver<LiveAudioChunk>,
                                      std::shared_ptr<db::DatabaseManager>,
                                      std::shared_ptr<runtime::RwLock<std::shared_ptr<TranscriptionEngine>>>) {
    ++c->spawned;
    tap.session_active->store(true);
    tap.transcript_flowing->store(true);
    return runtime::spawn("test_meeting_controller", [](std::shared_ptr<Controller> c) -> boost::asio::awaitable<void> {
      struct Ends {
        std::shared_ptr<Controller> c;
        ~Ends() { ++c->ended; }
      } ends{c};
      co_await park();
    }(c));
  };
  auto m = bench.manager(test_options(bench.dir.path() / "data"), std::move(hooks));
  const LiveAudioTap& tap = m->live_audio();
  ASSERT_TRUE(bench.rt.run(m->start()));
  ASSERT_TRUE(bench.rt.run(m->start()));
  EXPECT_EQ(c->spawned, 1) << "a running manager keeps its controller";
  EXPECT_TRUE(tap.session_active->load());
  EXPECT_TRUE(tap.transcript_flowing->load());

  bench.rt.run(m->stop());
  // The abort is a request: the controller's frame ends on a runtime worker soon after.
  EXPECT_TRUE(testing::eventually([&] { return c->ended == 1; })) << c->ended;
  EXPECT_FALSE(tap.session_active->load());
  EXPECT_FALSE(tap.transcript_flowing->load());

  ASSERT_TRUE(bench.rt.run(m->start()));
  EXPECT_EQ(c->spawned, 2) << "a new start spawns a new controller";
  bench.rt.run(m->stop());
  EXPECT_TRUE(testing::eventually([&] { return c->ended == 2; })) << c->ended;
}

TEST(ManagerLifecycle, CapabilityRestartAbortsTheOldHandlers) {
  Bench bench;
  auto m = bench.manager();
  ASSERT_TRUE(bench.rt.run(m->start()));
  auto old_audio =
      bench.rt.run([](std::shared_ptr<AudioManager> m) -> boost::asio::awaitable<runtime::JoinHandle<void>> {
        auto g = co_await m->audio_handler_slot()->read();
        co_return **g;
      }(m));
  auto report = bench.rt.run(m->restart_handlers_for_capability_refresh());
  EXPECT_TRUE(report.audio_receiver_restarted);
  EXPECT_TRUE(report.transcription_receiver_restarted);
  EXPECT_EQ(bench.spawned->audio_handlers, 2);
  auto joined = bench.rt.run(old_audio.join());
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, runtime::ErrorKind::cancelled);

  // A failing engine build leaves the audio slot empty, the other handler restarted.
  bench.spawned->fail_engine = true;
  report = bench.rt.run(m->restart_handlers_for_capability_refresh());
  EXPECT_EQ(report.audio_receiver_error, "no engine today");
  EXPECT_FALSE(report.audio_receiver_restarted);
  EXPECT_TRUE(report.transcription_receiver_restarted);
  EXPECT_TRUE(bench.rt.run(m->handler_dead(CentralHandler::AudioReceiver)));
}

TEST(ManagerLifecycle, StopWaitsAtMostFiveSecondsForQueuedSegments) {
  for (bool consumed : {false, true}) {
    auto clock = std::make_shared<runtime::VirtualClock>();
    Bench bench(clock);
    auto o = test_options(bench.dir.path());
    o.segment_channel_capacity = 8;
    auto m = bench.manager(o);
    bench.spawned->consume_segments = false;
    ASSERT_TRUE(bench.rt.run(m->start()));
    auto device = std::make_shared<const AudioDevice>(AudioDevice{"USB Mic", DeviceType::Input});
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(m->segment_sender()->try_send(
          AudioInput(std::make_shared<const std::vector<float>>(16, 0.f), device, 1, 16000)));
    auto stopping = bench.rt.rt().spawn("stop", m->stop());
    const auto t0 = clock->now();
    for (int tick = 0; !stopping.is_finished(); ++tick) {
      if (consumed && tick == 10) bench.spawned->consume_segments = true;
      std::this_thread::sleep_for(2ms);
      clock->advance(100ms);
      ASSERT_LT(clock->now() - t0, 10s);
    }
    const auto waited = clock->now() - t0;
    if (consumed) {
      EXPECT_LT(waited, 3s);
    } else {
      EXPECT_GE(waited, 5s);
      EXPECT_LE(waited, 6s);
    }
  }
}

TEST(ManagerLifecycle, ZeroCapacityIsARendezvous) {
  Bench bench;
  auto o = test_options(bench.dir.path());
  o.segment_channel_capacity = 0;
  o.transcription_channel_capacity = 0;
  auto m = bench.manager(o);
  auto device = std::make_shared<const AudioDevice>(AudioDevice{"USB Mic", DeviceType::Input});
  AudioInput seg(std::make_shared<const std::vector<float>>(16, 0.f), device, 1, 16000);
  EXPECT_FALSE(m->segment_sender()->try_send(seg)) << "nobody is receiving";
  auto rendezvous = [](std::shared_ptr<AudioManager> m, AudioInput seg) -> boost::asio::awaitable<bool> {
    auto rx = runtime::spawn("rx", [](std::shared_ptr<SegmentReceiver> r) -> boost::asio::awaitable<bool> {
      co_return (co_await r->recv()).has_value();
    }(m->segment_receiver()));
    auto tx = m->segment_sender();
    auto sent = co_await tx->send(seg);
    auto got = co_await rx.join();
    co_return sent&& got&&* got;
  };
  EXPECT_TRUE(bench.rt.run(rendezvous(m, seg)));
}

}  // namespace
}  // namespace vistrel::audio::test

namespace vistrel::audio::test {
namespace {

TEST(ManagerLifecycle, ModelsThatLandLaterAreTakenUpByTheRefresh) {
  Bench bench;
  auto hooks = counting_hooks(bench.spawned);
  auto weights_present = std::make_shared<std::atomic<bool>>(false);
  auto segmentation_present = std::make_shared<std::atomic<bool>>(false);
  hooks.build_engine =
      [weights_present](
          std::shared_ptr<const AudioTranscriptionEngine>, std::optional<core::DeepgramConfig>,
          std::optional<OpenAICompatibleConfig>, std::vector<Language>,
          std::vector<VocabEntry>) -> boost::asio::awaitable<std::expected<TranscriptionEngine, AudioError>> {
    // Until its weights are on disk the speech model builds as the disabled engine.
    if (!*weights_present) co_return TranscriptionEngine{DisabledEngine{}};
    co_return TranscriptionEngine{Qwen3AsrEngine{}};
  };
  hooks.speaker_model_path =
      [segmentation_present](bool embedding) -> boost::asio::awaitable<std::optional<std::filesystem::path>> {
    if (embedding || !*segmentation_present) co_return std::nullopt;
    co_return std::filesystem::path("/models/segmentation-3.0.onnx");
  };
  auto o = test_options(bench.dir.path());
  o.transcription_engine = std::make_shared<const AudioTranscriptionEngine>(AudioTranscriptionEngine::Qwen3Asr);
  auto m = bench.manager(o, hooks);
  ASSERT_TRUE(bench.rt.run(m->start()));
  EXPECT_FALSE(bench.rt.run(m->refresh_model_capabilities())) << "nothing new yet";

  *weights_present = true;
  EXPECT_TRUE(bench.rt.run(m->refresh_model_capabilities()));
  {
    auto slot = bench.rt.run(m->engine_slot()->read());
    ASSERT_TRUE(*slot);
    EXPECT_TRUE(std::holds_alternative<Qwen3AsrEngine>(**slot));
  }
  EXPECT_FALSE(bench.rt.run(m->refresh_model_capabilities())) << "a loaded engine is left alone";

  *segmentation_present = true;
  EXPECT_TRUE(bench.rt.run(m->refresh_model_capabilities()));
  EXPECT_EQ(*bench.rt.run(m->segmentation_manager()->segmentation_model_path.read()),
            std::filesystem::path("/models/segmentation-3.0.onnx"));
  EXPECT_FALSE(bench.rt.run(m->refresh_model_capabilities()));
}

}  // namespace
}  // namespace vistrel::audio::test
