#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loop_rig.hpp"
#include "vistrel/audio/core/last_audio.hpp"
#include "vistrel/events/flags.hpp"
#include "vistrel/testing/log_capture.hpp"

namespace vistrel::audio {
namespace {

using test::LoopRig;
using test::ramp;
using vistrel::testing::eventually;
using vistrel::testing::LogCapture;
using namespace std::chrono_literals;

const AudioDevice kMic{"Mic", DeviceType::Input};
const AudioDevice kSpeakers{"Speakers", DeviceType::Output};

struct Logs {
  std::shared_ptr<LogCapture> capture = LogCapture::install();
  ~Logs() { log::install(nullptr); }
  LogCapture* operator->() const { return capture.get(); }
};

TEST(RecordingLoop, CutsThirtySecondSegmentsAt48kWithoutGapOrOverlap) {
  Logs logs;
  LoopRig rig(kMic, 48000, 30s);
  constexpr std::size_t kBuf = 4800;  // 100 ms
  std::size_t sent = 0;
  for (int i = 0; i < 319; ++i, sent += kBuf) rig.feed(ramp(sent, kBuf));
  EXPECT_FALSE(rig.segments.receiver->try_recv()) << "cut before 1,536,000 samples";
  rig.feed(ramp(sent, kBuf));
  sent += kBuf;
  ASSERT_EQ(sent, 1'536'000u);
  auto first = rig.segment();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data->size(), 1'440'000u);
  EXPECT_EQ(first->sample_rate, 48000u);
  EXPECT_EQ(first->channels, 1);
  EXPECT_EQ(*first->device, kMic);
  EXPECT_EQ(first->device.get(), &rig.fed.stream->device()) << "the stream's shared device";
  for (int i = 0; i < 300; ++i, sent += kBuf) rig.feed(ramp(sent, kBuf));
  auto second = rig.segment();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data->size(), 1'440'000u);
  // The two seconds held back open the next segment: together they are the stream, in order.
  std::vector<float> joined(*first->data);
  joined.insert(joined.end(), second->data->begin(), second->data->end());
  EXPECT_EQ(joined, ramp(0, 2'880'000));
  EXPECT_EQ(rig.metrics->chunks_sent.load(), 2u);
  EXPECT_EQ(logs->count(log::Level::info, "starting continuous recording for Mic (input) (unknown / 30s segments)"), 1u);
}

TEST(RecordingLoop, ThresholdUsesWholeSecondsOfTheChunkDuration) {
  struct Case {
    runtime::Duration chunk;
    std::size_t threshold;  // at 100 Hz: whole seconds * 100 + 200
  };
  for (const auto& c : {Case{30s, 3200}, Case{30700ms, 3200}, Case{1s, 300}, Case{1999ms, 300}}) {
    LoopRig rig(kMic, 100, c.chunk);
    std::size_t sent = 0;
    while (sent < c.threshold) {
      EXPECT_FALSE(rig.segments.receiver->try_recv()) << sent;
      rig.feed(ramp(sent, 10));
      sent += 10;
    }
    auto s = rig.segment();
    ASSERT_TRUE(s) << c.threshold;
    EXPECT_EQ(s->data->size(), c.threshold - 200);
  }
}

TEST(RecordingLoop, StopSendsEverythingCollectedOnce) {
  Logs logs;
  LoopRig rig(kMic, 1000, 30s);
  for (std::size_t i = 0; i < 5; ++i) rig.feed(ramp(i * 1000, 1000));
  rig.running->store(false);
  rig.next_deadline();  // the 8 s wait ends; the next pass sees the cleared flag
  ASSERT_TRUE(rig.result());
  auto s = rig.segment();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->data, ramp(0, 5000)) << "no carry-over is held back at the end";
  EXPECT_FALSE(rig.segments.receiver->try_recv()) << "nothing goes out twice";
  EXPECT_TRUE(logs->has(log::Level::info, "stopped recording for Mic (input)"));
}

TEST(RecordingLoop, DisconnectedStreamFlushesAndReportsTheDevice) {
  Logs logs;
  LoopRig rig(kMic, 1000, 30s);
  rig.feed(ramp(0, 700));
  rig.fed.stream->disconnected_flag()->store(true);
  rig.feed(ramp(700, 300));
  auto r = rig.result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "device Mic (input) disconnected");
  auto s = rig.segment();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->data, ramp(0, 1000));
  EXPECT_TRUE(logs->has(log::Level::info, "stopped recording for Mic (input) (disconnected)"));
}

TEST(RecordingLoop, InputThatSendsNothingFailsAfterTheGraceOutputStaysAlive) {
  {
    Logs logs;
    LoopRig rig(kMic, 1000, 30s);
    rig.feed(ramp(0, 1000));  // one second collected at the start
    rig.next_deadline();      // 8 s
    rig.next_deadline();      // 16 s
    EXPECT_TRUE(eventually([&] {
      return logs->count(log::Level::debug, "no audio from Mic (input) for 8s during startup grace, continuing") == 2;
    }));
    EXPECT_FALSE(rig.fed.stream->is_disconnected());
    rig.next_deadline();  // 24 s
    auto r = rig.result();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Audio stream timeout - no data received for 8s (stream dead)");
    EXPECT_TRUE(rig.fed.stream->is_disconnected());
    EXPECT_EQ(rig.metrics->stream_timeouts.load(), 1u);
    EXPECT_EQ(logs->count(log::Level::warn, "no audio received from Mic (input) for 8s - stream dead, triggering reconnect"),
              1u);
    // The failed run still hands over what it had.
    auto s = rig.segment();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->data->size(), 1000u);
  }
  {
    Logs logs;
    LoopRig rig(kSpeakers, 1000, 30s);
    for (int i = 0; i < 6; ++i) rig.next_deadline();  // 48 s of nothing
    EXPECT_TRUE(eventually([&] {
      return logs->count(log::Level::debug,
                         "no audio from output device Speakers (output) for 8s (nothing playing), continuing") == 4;
    }));  // 24, 32, 40, 48
    EXPECT_FALSE(rig.finished());
    EXPECT_EQ(rig.metrics->stream_timeouts.load(), 0u);
  }
}

TEST(RecordingLoop, ZeroFillVerdict) {
  struct Case {
    AudioDevice device;
    bool loud_first;
    bool fails;
  };
  for (const auto& c : {Case{kMic, true, true}, Case{kMic, false, false}, Case{kSpeakers, true, false}}) {
    Logs logs;
    LoopRig rig(c.device, 100, 60s);
    rig.clock->advance(10s);  // the run is old enough
    if (c.loud_first) rig.feed(std::vector<float>(100, 0.5F));
    for (int i = 1; i <= 7; ++i) {  // silent buffers every 5 s: 5 … 35 s after the loud one
      rig.clock->advance(5s);
      if (rig.finished()) break;
      rig.send(std::vector<float>(100, 0.0F));
      if (c.fails && i == 6) break;
      ASSERT_TRUE(eventually([&] { return rig.live.try_recv().has_value(); }));
    }
    if (!c.fails) {
      EXPECT_FALSE(rig.finished()) << c.device.name;
      EXPECT_EQ(rig.metrics->stream_timeouts.load(), 0u);
      continue;
    }
    auto r = rig.result();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "Audio stream zero-fill — no usable data from Mic (input) for 30s (suspected device hijack by another "
              "process)");
    EXPECT_TRUE(rig.fed.stream->is_disconnected());
    EXPECT_EQ(rig.metrics->stream_timeouts.load(), 1u);
    EXPECT_EQ(logs->count(log::Level::warn, "no usable audio from Mic (input) for 30s"), 1u);
    // The loud buffer and the five silent ones before the verdict are handed over, each silent
    // one after 500 ms of gap filling (5 s late); the buffer that tripped it is not kept.
    auto s = rig.segment();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->data->size(), 600u + 5 * 50);
  }
}

TEST(RecordingLoop, EmptyBufferRefreshesStampsOnly) {
  LoopRig rig(AudioDevice{"Stamp Mic", DeviceType::Input}, 1000, 30s);
  const auto now_secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(rig.clock->system_now().time_since_epoch()).count());
  rig.feed({});
  ASSERT_TRUE(eventually([&] { return DEVICE_LAST_AUDIO.get("Stamp Mic (input)").has_value(); }));
  EXPECT_EQ(DEVICE_LAST_AUDIO.get("Stamp Mic (input)"), now_secs);
  EXPECT_EQ(LAST_AUDIO_CAPTURE.load(), now_secs);
  EXPECT_FALSE(rig.metrics->device_levels().contains("Stamp Mic (input)"));
  rig.running->store(false);
  rig.next_deadline();
  ASSERT_TRUE(rig.result());
  EXPECT_FALSE(rig.segments.receiver->try_recv()) << "an empty buffer adds no samples";
}

TEST(RecordingLoop, LevelsAndLiveTap) {
  LoopRig rig(AudioDevice{"Level Mic", DeviceType::Input}, 1000, 30s);
  rig.send(std::vector<float>(100, 0.5F));
  std::optional<LiveAudioChunk> chunk;
  ASSERT_TRUE(eventually([&] {
    auto r = rig.live.try_recv();
    if (r) chunk = std::move(*r);
    return chunk.has_value();
  }));
  EXPECT_EQ(chunk->device_name, "Level Mic");
  EXPECT_EQ(chunk->device_type, DeviceType::Input);
  EXPECT_EQ(chunk->sample_rate, 1000u);
  EXPECT_EQ(chunk->channels, 1);
  EXPECT_EQ(*chunk->samples, std::vector<float>(100, 0.5F));
  EXPECT_EQ(chunk->timestamp_ms,
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           rig.clock->system_now().time_since_epoch())
                                           .count()));
  EXPECT_EQ(rig.metrics->audio_level.load(), 5000u);
  EXPECT_DOUBLE_EQ(rig.metrics->device_levels().at("Level Mic (input)"), 0.5);
  // With the tap's flag down nothing is forwarded, and the samples are still collected.
  rig.tap.session_active->store(false);
  rig.send(std::vector<float>(100, 0.25F));
  ASSERT_TRUE(eventually([&] { return rig.metrics->audio_level.load() == 2500; }));
  rig.tap.session_active->store(true);
  rig.feed(std::vector<float>(100, 0.125F));
  EXPECT_EQ(rig.metrics->audio_level.load(), 1250u);
  rig.running->store(false);
  rig.next_deadline();
  ASSERT_TRUE(rig.result());
  auto s = rig.segment();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->data->size(), 300u);
}

struct LockFlags {
  explicit LockFlags(bool record_while_locked) { events::RECORD_WHILE_LOCKED = record_while_locked; }
  ~LockFlags() {
    events::AUDIO_SCREEN_LOCKED = false;
    events::RECORD_WHILE_LOCKED = false;
  }
};

TEST(RecordingLoop, ScreenLockPausesThenUnlockRebuildsTheStream) {
  Logs logs;
  LockFlags flags(false);
  LoopRig rig(kMic, 1000, 30s);
  rig.feed(ramp(0, 2000));
  events::AUDIO_SCREEN_LOCKED = true;
  rig.feed(ramp(2000, 500));  // wakes the loop, which then pauses
  for (int i = 0; i < 3; ++i) rig.next_deadline();  // 1 s steps
  rig.send(ramp(9999, 500));                         // not read while paused
  rig.next_deadline();
  EXPECT_FALSE(rig.finished());
  EXPECT_EQ(logs->count(log::Level::info, "screen locked, pausing audio recording for Mic (input)"), 1u);
  events::AUDIO_SCREEN_LOCKED = false;
  rig.next_deadline();
  auto r = rig.result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "stream rebuild required after screen unlock for Mic (input) (recovery is automatic via device_monitor)");
  EXPECT_EQ(logs->count(log::Level::info, "screen unlocked — rebuilding stream for Mic (input)"), 1u);
  auto s = rig.segment();
  ASSERT_TRUE(s) << "what was collected before the lock is handed over";
  EXPECT_EQ(*s->data, ramp(0, 2500));
}

TEST(RecordingLoop, RecordWhileLockedKeepsRecording) {
  LockFlags flags(true);
  LoopRig rig(kMic, 1000, 1s);
  events::AUDIO_SCREEN_LOCKED = true;
  for (std::size_t i = 0; i < 3; ++i) rig.feed(ramp(i * 1000, 1000));
  auto s = rig.segment();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->data->size(), 1000u);
}

TEST(RecordingLoop, FullChannelDropsAfterThirtySecondsAndGoesOn) {
  Logs logs;
  LoopRig rig(kMic, 100, 1s, /*capacity=*/1);  // cut at 300 samples, 100 sent
  for (std::size_t i = 0; i < 3; ++i) rig.feed(ramp(i * 100, 100));
  ASSERT_TRUE(eventually([&] { return rig.metrics->chunks_sent.load() == 1; }));  // queued, not read
  rig.feed(ramp(300, 100));  // the second cut waits for room
  ASSERT_TRUE(eventually([&] { return rig.clock->next_deadline() == rig.clock->now() + 30s; }));
  // Meanwhile the device's broadcast overflows.
  for (int i = 0; i < 1100; ++i) rig.send(std::vector<float>(1, 0.5F));
  rig.clock->advance(30s);
  ASSERT_TRUE(eventually([&] { return rig.metrics->chunks_channel_full.load() == 1; }));
  EXPECT_EQ(logs->count(log::Level::warn, "whisper channel still full after 30s, dropping audio segment for Mic (input)"),
            1u);
  ASSERT_TRUE(eventually([&] { return logs->count("audio channel lagged by 76 messages for Mic (input), continuing") == 1; }));
  EXPECT_FALSE(rig.finished());
  auto first = rig.segment();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first->data, ramp(0, 100));
  // Room again: the next cut, waiting meanwhile, goes through.
  EXPECT_TRUE(eventually([&] { return rig.metrics->chunks_sent.load() == 2; }));
}

TEST(RecordingLoop, ClosedSegmentChannelEndsTheRun) {
  Logs logs;
  LoopRig rig(kMic, 100, 1s);
  rig.segments.receiver.reset();
  for (std::size_t i = 0; i < 3; ++i) rig.feed(ramp(i * 100, 100));
  auto r = rig.result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Whisper channel disconnected");
  EXPECT_EQ(logs->count(log::Level::error, "whisper channel disconnected, restarting recording process"), 1u);
}

TEST(RecordingLoop, ClockBefore1970EndsTheRunWithAnError) {
  LoopRig rig(AudioDevice{"Old Mic", DeviceType::Input}, 100, 30s);
  rig.feed(ramp(0, 100));
  rig.clock->set_system_time(runtime::SystemTime{} - std::chrono::hours(1));
  rig.send(ramp(100, 100));  // its forward to the live tap needs the time
  auto r = rig.result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Time went backwards");
  EXPECT_EQ(DEVICE_LAST_AUDIO.get("Old Mic (input)"), 0u);
  EXPECT_EQ(LAST_AUDIO_CAPTURE.load(), 0u);
  auto s = rig.segment();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->data, ramp(0, 200));
}

TEST(SegmentChannel, CapacityZeroIsARendezvousAndTiersPickTheCapacity) {
  auto ch = make_segment_channel(0);
  EXPECT_FALSE(ch.sender->try_send(AudioInput())) << "no receiver waiting";
  auto r = make_results_channel(0);
  EXPECT_EQ(r.sender->capacity(), 0u);
  struct Case {
    std::optional<std::string_view> tier;
    std::size_t capacity;
  };
  for (const auto& c : {Case{"high", 1000}, Case{"MID", 500}, Case{"Medium", 500}, Case{"low", 100},
                        Case{"ultra", 1000}, Case{std::nullopt, 1000}}) {
    EXPECT_EQ(audio_channel_capacity_for_tier(c.tier), c.capacity) << c.tier.value_or("none");
  }
}

}  // namespace
}  // namespace vistrel::audio
