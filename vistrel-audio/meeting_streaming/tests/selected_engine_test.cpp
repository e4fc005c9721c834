// The selected-engine stream: chunk flushing on the timer and on frames, silence, the segment
// counter, speakers, the last chunk at close and the start-up failures; a stub engine behind the
// chunker's seam.
#include "vistrel/audio/meeting_streaming/selected_engine.hpp"

#include <gtest/gtest.h>

#include "live_support.hpp"

namespace vistrel::audio::meeting_streaming::test {
namespace {

using namespace std::chrono_literals;
using P = core::MeetingStreamingProvider;

struct StubScript {
  std::mutex mu;
  std::vector<std::string> replies;  // taken in order; "" when used up
  std::vector<std::size_t> inputs;   // sample counts handed to the engine
  std::size_t calls() {
    std::lock_guard lk(mu);
    return inputs.size();
  }
};

class StubEngine final : public ChunkEngine {
 public:
  explicit StubEngine(std::shared_ptr<StubScript> s) : s_(std::move(s)) {}
  std::string name() const override { return "WhisperTiny"; }
  boost::asio::awaitable<std::expected<std::string, LiveError>> transcribe(std::span<const float> samples,
                                                                           std::string_view,
                                                                           std::uint32_t rate) override {
    std::lock_guard lk(s_->mu);
    EXPECT_EQ(rate, 16000u);
    s_->inputs.push_back(samples.size());
    if (s_->replies.empty()) co_return std::string();
    std::string r = s_->replies.front();
    s_->replies.erase(s_->replies.begin());
    co_return r;
  }

 private:
  std::shared_ptr<StubScript> s_;
};

struct Rig {
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  db::test::TestRuntime rt{clock};
  BusRecorder bus{rt.rt()};
  std::shared_ptr<vistrel::testing::LogCapture> logs = db::test::capture_logs();
  std::shared_ptr<StubScript> script = std::make_shared<StubScript>();
  std::optional<FrameSender> tx;
  runtime::JoinHandle<void> task;

  ~Rig() {
    tx.reset();
    if (task && !eventually([&] { return task.is_finished(); }, 3s)) task.abort();
    vistrel::log::install(nullptr);
  }
  void start(std::string type = "input", bool stub = true, EngineSlot slot = engine_slot_with(std::nullopt),
             std::optional<std::string> speaker = std::string("Me")) {
    core::MeetingStreamingConfig c;
    c.provider = P::SelectedEngine;
    c.model = "selected transcription engine";
    c.local_speaker_name = std::move(speaker);
    auto [sender, receiver] = runtime::mpsc::channel<LiveAudioChunk>(kFrameQueueCapacity);
    tx.emplace(std::move(sender));
    SelectedEngineInputs in("Desk Mic", std::move(type), 21, std::move(c), std::move(slot), std::move(receiver));
    if (stub) {
      auto s = script;
      in.factory =
          [s](const EngineSlot&) -> boost::asio::awaitable<std::expected<std::unique_ptr<ChunkEngine>, LiveError>> {
        co_return std::make_unique<StubEngine>(s);
      };
    }
    task = rt.rt().spawn("selected", run_selected_engine_stream(std::move(in)));
  }
  // Frames of `secs` seconds at 16 kHz in 0.01 s pieces, one level, starting at `ts_ms`.
  void feed(double secs, float value, std::uint64_t ts_ms = 1'714'564'800'000) {
    const auto pieces = static_cast<std::size_t>(secs * 100.0 + 0.5);
    for (std::size_t i = 0; i < pieces; ++i) {
      auto f = frame("Desk Mic", DeviceType::Input, level(value, 160), ts_ms + i * 10);
      ASSERT_TRUE(eventually([&] { return tx->try_send(f).has_value(); }));
    }
    settle();
  }
  void settle() { std::this_thread::sleep_for(100ms); }
  void tick() {
    clock->advance(750ms);
    settle();
  }
};

TEST(LiveSelectedEngine, FlushesAtTwoSecondsOnATickAndSixOnAFrame) {
  Rig rig;
  rig.script->replies = {"first", "second"};
  rig.start();
  rig.settle();
  rig.feed(1.99, 0.1F);
  rig.tick();
  EXPECT_EQ(rig.script->calls(), 0u) << "1.99 s is 1 whole second";
  rig.feed(0.01, 0.1F, 1'714'564'801'990);
  EXPECT_EQ(rig.script->calls(), 0u) << "frames alone flush at 6 s";
  rig.tick();
  ASSERT_EQ(rig.script->calls(), 1u);
  EXPECT_EQ(rig.script->inputs[0], 32000u);

  rig.feed(6.0, 0.1F, 1'714'564'900'000);
  ASSERT_TRUE(eventually([&] { return rig.script->calls() == 2; }));
  EXPECT_EQ(rig.script->inputs[1], 96000u) << "the frame that reached 6 s flushed without a tick";
  ASSERT_TRUE(rig.bus.wait_for(kFinalEvent, 2));
  const Json f = rig.bus.of(kFinalEvent)[1];
  EXPECT_EQ(f["item_id"], "selected-engine:input:1714564900000:2");
  EXPECT_EQ(f["captured_at"], "2024-05-01T12:01:40Z");
  EXPECT_EQ(f["model"], "WhisperTiny");
  EXPECT_EQ(f["speaker_name"], "Me");
  EXPECT_EQ(f["provider"], "selected-engine");
}

TEST(LiveSelectedEngine, SilenceBlankTextsAndTheCounter) {
  Rig rig;
  rig.script->replies = {"  \n ", "alpha", "beta"};
  rig.start("output");
  rig.settle();
  rig.feed(2.0, 0.0029F);  // just below the silence level: skipped, never sent
  rig.tick();
  EXPECT_EQ(rig.script->calls(), 0u);
  EXPECT_EQ(rig.logs->count("meeting streaming: selected-engine live chunk was silent; skipping"), 1u);
  for (std::uint64_t t : {1'714'564'810'000ULL, 1'714'564'820'000ULL, 1'714'564'830'000ULL}) {
    rig.feed(2.0, 0.003F, t);  // exactly the level: transcribed
    rig.tick();
  }
  ASSERT_EQ(rig.script->calls(), 3u);
  ASSERT_TRUE(rig.bus.wait_for(kFinalEvent, 2));
  const auto finals = rig.bus.of(kFinalEvent);
  const auto deltas = rig.bus.of(kDeltaEvent);
  ASSERT_EQ(finals.size(), 2u);
  ASSERT_EQ(deltas.size(), 2u);
  EXPECT_EQ(finals[0]["item_id"], "selected-engine:output:1714564820000:1") << "a blank text keeps the counter";
  EXPECT_EQ(finals[1]["item_id"], "selected-engine:output:1714564830000:2");
  EXPECT_TRUE(finals[0]["speaker_name"].is_null()) << "output devices carry no speaker";
  EXPECT_EQ(deltas[0]["item_id"], finals[0]["item_id"]);
  EXPECT_EQ(deltas[0]["delta"], "alpha");
  EXPECT_EQ(deltas[0]["replace"], true);
  const auto order = rig.bus.names_among({kDeltaEvent, kFinalEvent});
  EXPECT_EQ(order.front(), kDeltaEvent);
}

TEST(LiveSelectedEngine, TheLastHalfSecondIsPublishedBeforeTheEnd) {
  Rig rig;
  rig.script->replies = {"tail"};
  rig.start("input", true, engine_slot_with(std::nullopt), std::nullopt);
  rig.settle();
  rig.feed(0.5, 0.1F);
  rig.tx.reset();
  ASSERT_TRUE(eventually([&] { return rig.task.is_finished(); }));
  ASSERT_EQ(rig.bus.of(kFinalEvent).size(), 1u);
  EXPECT_TRUE(rig.bus.of(kFinalEvent)[0]["speaker_name"].is_null()) << "no name configured";
  const auto lines = rig.logs->lines();
  auto ended = std::ranges::find_if(
      lines, [](const auto& l) { return l.message.find("selected-engine live stream ended") != std::string::npos; });
  ASSERT_NE(ended, lines.end());
  EXPECT_EQ(rig.script->inputs.at(0), 8000u);
}

TEST(LiveSelectedEngine, StartUpAndAudioFailures) {
  struct Case {
    const char* name;
    bool stub;
    std::optional<TranscriptionEngine> slot;
    bool bad_frame;
    std::string message;
    std::string logged;
  };
  std::vector<Case> cases;
  cases.push_back({"empty slot", false, std::nullopt, false, "selected transcription engine is still loading",
                   "selected transcription engine is still loading"});
  cases.push_back({"disabled", false, TranscriptionEngine(DisabledEngine{}), false,
                   "selected transcription engine is disabled; choose an audio transcription engine or turn live "
                   "notes off",
                   "selected transcription engine is disabled"});
  cases.push_back({"resampler", true, std::nullopt, true,
                   "failed to normalize selected-engine live audio: invalid source rate: 0",
                   "(meeting_id=21, device=Desk Mic): failed to normalize selected-engine live audio"});
  for (auto& c : cases) {
    Rig rig;
    rig.start("input", c.stub, engine_slot_with(std::move(c.slot)));
    if (c.bad_frame) {
      ASSERT_TRUE(rig.tx->try_send(frame("Desk Mic", DeviceType::Input, level(0.1F), 1, 0)));
    }
    ASSERT_TRUE(rig.bus.wait_for(kErrorEvent)) << c.name;
    const Json e = rig.bus.of(kErrorEvent)[0];
    EXPECT_EQ(e["message"], c.message) << c.name;
    EXPECT_EQ(e["device_name"], "Desk Mic") << c.name;
    EXPECT_EQ(e["model"], "selected transcription engine") << c.name;
    EXPECT_EQ(rig.logs->count(vistrel::log::Level::warn, c.logged), 1u) << c.name;
    if (c.bad_frame) {
      EXPECT_TRUE(
          rig.logs->has(vistrel::log::Level::warn,
                        "meeting streaming: selected-engine live stream failed (meeting_id=21, device=Desk Mic): "
                        "failed to normalize selected-engine live audio"))
          << c.name << ": the log shows the outermost message";
    }
    EXPECT_EQ(rig.bus.of(kFinalEvent).size(), 0u);
    ASSERT_TRUE(eventually([&] { return rig.task.is_finished(); }));
  }
}

}  // namespace
}  // namespace vistrel::audio::meeting_streaming::test
