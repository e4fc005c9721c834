#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "loop_rig.hpp"
#include "vistrel/audio/core/device_list.hpp"
#include "vistrel/audio/core/record_device.hpp"
#include "vistrel/audio/device/device_manager.hpp"
#include "vistrel/dravel/scripted.hpp"
#include "vistrel/testing/log_capture.hpp"

namespace vistrel::audio {
namespace {

using test::ramp;
using vistrel::testing::eventually;
using vistrel::testing::LogCapture;
using namespace std::chrono_literals;

struct Logs {
  std::shared_ptr<LogCapture> capture = LogCapture::install();
  ~Logs() { log::install(nullptr); }
  LogCapture* operator->() const { return capture.get(); }
};

// record_device over a fed stream on a virtual clock.
struct TaskRig {
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  db::test::TestRuntime rt{clock};
  AudioStream::Fed fed = AudioStream::fed({"Desk Mic", DeviceType::Input}, 100);
  SegmentChannel segments = make_segment_channel(10);
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<AudioMetrics> metrics = AudioMetrics::create(clock);
  runtime::JoinHandle<std::expected<void, AudioError>> task;

  TaskRig() {
    task = runtime::spawn(rt.rt().handle(), "record",
                          record_device("Desk Mic", 30s, fed.stream, segments.sender, running, metrics, std::nullopt));
    EXPECT_TRUE(clock->wait_for_timers(1));
  }
  ~TaskRig() { task.abort(); }
  std::expected<void, AudioError> result() {
    EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
    auto r = rt.rt().block_on(task.join());
    if (!r || !*r) return std::unexpected(audio_error(AudioErrorKind::device, "join failed"));
    return **r;
  }
};

TEST(RecordDevice, EveryEndOfTheLoopIsAnError) {
  {
    Logs logs;
    TaskRig rig;
    rig.running->store(false);  // the loop ends with success
    rig.clock->advance(8s);
    auto r = rig.result();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "recording handle for device Desk Mic exited unexpectedly");
    EXPECT_TRUE(logs->has(log::Level::warn, "recording handle for device Desk Mic exited unexpectedly with Ok"));
  }
  {
    Logs logs;
    TaskRig rig;
    rig.fed.stream->disconnected_flag()->store(true);
    rig.clock->advance(8s);
    auto r = rig.result();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "record_device Desk Mic failed: device Desk Mic (input) disconnected");
    EXPECT_TRUE(logs->has(log::Level::warn,
                          "recording for device Desk Mic exited with error: device Desk Mic (input) disconnected"));
  }
}

TEST(RecordDevice, AbortingTheTaskEndsItsLoop) {
  TaskRig rig;
  ASSERT_EQ(rig.fed.sender.receiver_count(), 1u);  // the loop's subscription
  rig.task.abort();
  // A detached loop would keep its receiver (and the stream) forever.
  EXPECT_TRUE(eventually([&] { return rig.fed.sender.receiver_count() == 0; }));
}

constexpr const char* kScripted = R"({"default_input": "mic", "devices": [
    {"id": "mic", "name": "Scripted Mic", "input": [{"channels": 2, "min_rate": 48000, "max_rate": 48000, "kind": "f32"}],
     "tone": {"freq": 440, "amp": 0.5}, "block_frames": 480}]})";

TEST(RecordDevice, RecordsAScriptedDevice) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  db::test::TestRuntime rt(clock);
  auto backend = dravel::make_scripted_backend(kScripted, {.clock = clock, .executor = rt.rt().handle().executor()});
  ASSERT_TRUE(backend) << backend.error();
  dravel::set_default_backend(*backend);
  reset_device_list_cache_for_tests();
  const AudioDevice mic{"Scripted Mic", DeviceType::Input};
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto created = rt.rt().block_on(AudioStream::create(mic, running));
  ASSERT_TRUE(created && *created) << (*created).error().message;
  auto stream = **created;
  auto segments = make_segment_channel(10);
  auto metrics = AudioMetrics::create(clock);
  auto task = runtime::spawn(rt.rt().handle(), "record",
                             record_device("Scripted Mic", 1s, stream, segments.sender, running, metrics, std::nullopt));
  std::optional<AudioInput> got;
  ASSERT_TRUE(eventually([&] {
    clock->advance(10ms);  // one block
    auto r = segments.receiver->try_recv();
    if (r) got = std::move(*r);
    return got.has_value();
  }));
  EXPECT_EQ(got->sample_rate, 48000u);
  // One second (two more are held back), and at most one buffer more when the cut came late or
  // a late buffer was gap-filled (virtual time moves in steps).
  EXPECT_GE(got->data->size(), 48000u);
  EXPECT_LT(got->data->size(), 48000u + 480 + 4800);
  EXPECT_EQ(*got->device, mic);
  EXPECT_NEAR(metrics->device_levels().at("Scripted Mic (input)"), 0.5 / std::sqrt(2.0), 0.01);
  task.abort();
  rt.rt().block_on(stream->stop());
  dravel::set_default_backend(nullptr);
  reset_device_list_cache_for_tests();
}

TEST(RecordDevice, DeviceMapQueries) {
  DeviceManager devices;
  const AudioDevice mic{"Mic", DeviceType::Input};
  const AudioDevice out{"Speakers", DeviceType::Output};
  EXPECT_FALSE(device_is_recording(devices, mic));
  EXPECT_EQ(device_state_handle(devices, mic), nullptr);
  EXPECT_EQ(device_stream_handle(devices, mic), nullptr);
  auto fed = AudioStream::fed(mic, 16000);
  devices.insert_stream(mic, fed.stream);
  devices.state(mic)->store(true);
  EXPECT_TRUE(device_is_recording(devices, mic));
  EXPECT_EQ(device_stream_handle(devices, mic), fed.stream);
  EXPECT_TRUE(device_state_handle(devices, mic)->load());

  struct Case {
    std::set<std::string> texts;
    DeviceType type;
    bool want;
  };
  for (const auto& c : {Case{{}, DeviceType::Input, false}, Case{{"Mic (input)"}, DeviceType::Input, true},
                        Case{{"Mic (input)"}, DeviceType::Output, false},
                        Case{{"not a device", "Mic (input)"}, DeviceType::Input, true},
                        Case{{"Speakers (output)"}, DeviceType::Output, false}}) {
    EXPECT_EQ(any_device_recording(devices, c.texts, c.type), c.want) << c.texts.size();
  }
  // A stream still in the map but marked disconnected is not recording.
  fed.stream->disconnected_flag()->store(true);
  EXPECT_FALSE(device_is_recording(devices, mic));
  EXPECT_FALSE(any_device_recording(devices, {"Mic (input)"}, DeviceType::Input));

  const std::vector<AudioDevice> listed{mic, {"Mic", DeviceType::Output}};
  EXPECT_TRUE(device_listed(listed, mic));
  EXPECT_FALSE(device_listed(listed, out));
  EXPECT_FALSE(device_listed(listed, {"mic", DeviceType::Input}));
}

TEST(RecordDevice, FallbackPayloadAndWatchdog) {
  const auto p = fallback_event_payload("USB Mic (input)", "MacBook Pro Microphone (input)", FallbackState::engaged);
  const nlohmann::json want = {
      {"state", "engaged"}, {"pinned_device", "USB Mic (input)"}, {"fallback_device", "MacBook Pro Microphone (input)"}};
  EXPECT_EQ(fallback_event_json(p), want);
  EXPECT_EQ(fallback_event_name(p.state), "audio_device_fallback_engaged");
  EXPECT_EQ(fallback_event_name(FallbackState::cleared), "audio_device_fallback_cleared");
  EXPECT_EQ(fallback_event_json(fallback_event_payload("a", "b", FallbackState::cleared))["state"], "cleared");

  runtime::VirtualClock late;  // starts an hour after the clock's origin
  late.advance(2h);
  auto [timer, now] = recovery_timer_new(&late);
  EXPECT_EQ(now, late.now());
  EXPECT_EQ(timer.last_output_attempt, now - 1h);
  EXPECT_EQ(timer.input_attempts, 0u);
  EXPECT_EQ(timer.output_attempts, 0u);
  runtime::VirtualClock early(runtime::Instant{} + 10min);
  auto [t2, n2] = recovery_timer_new(&early);
  EXPECT_EQ(t2.last_output_attempt, n2) << "cannot go back an hour";
}

TEST(RecordDevice, WallClockHelpers) {
  runtime::VirtualClock clock;
  clock.set_system_time(runtime::SystemTime{} + 1234567ms);
  EXPECT_EQ(unix_time_millis(&clock), 1234567u);
  EXPECT_EQ(unix_time_secs(&clock), 1234u);
  clock.set_system_time(runtime::SystemTime{} - 1s);
  EXPECT_EQ(unix_time_millis(&clock), 0u);
  auto secs = unix_time_secs(&clock);
  ASSERT_FALSE(secs);
  EXPECT_EQ(secs.error().message, "Time went backwards");
}

TEST(RecordDevice, AudioErrorsAreRateLimited) {
  Logs logs;
  runtime::VirtualClock clock;
  const auto t0 = runtime::SystemTime{} + std::chrono::hours(24 * 365 * 200);  // later than any earlier call
  struct Step {
    std::chrono::seconds at;  // from t0
    log::Level level;
  };
  for (const auto& s : {Step{0s, log::Level::error}, Step{299s, log::Level::debug}, Step{300s, log::Level::error},
                        Step{599s, log::Level::debug},
                        Step{-3600s, log::Level::debug},  // clock set back: stays quiet
                        Step{599s, log::Level::debug}, Step{600s, log::Level::error}}) {
    clock.set_system_time(t0 + s.at);
    logs->clear();
    log_audio_error_rate_limited("boom", &clock);
    const char* text = s.level == log::Level::error ? "Error processing audio: boom"
                                                    : "Error processing audio (rate-limited): boom";
    EXPECT_TRUE(logs->has(s.level, text)) << s.at.count();
    EXPECT_EQ(logs->lines().size(), 1u);
  }
}

}  // namespace
}  // namespace vistrel::audio
