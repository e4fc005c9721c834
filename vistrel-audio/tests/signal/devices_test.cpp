#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "vistrel/audio/core/device_list.hpp"
#include "vistrel/audio/core/stream.hpp"
#include "vistrel/audio/device/device_manager.hpp"
#include "vistrel/dravel/scripted.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/testing/log_capture.hpp"

#include "signal_fixtures.hpp"

namespace vistrel::audio {
namespace {

using namespace std::chrono_literals;
using dravel::ConfigRange;
using dravel::SampleKind;

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f();
}

constexpr const char* kDevices = R"({
  "default_input": "mic",
  "devices": [
    {"id": "mic", "name": "USB Mic", "input": [{"channels": 1, "min_rate": 16000, "max_rate": 16000, "kind": "i16"}],
     "tone": {"freq": 500, "amp": 0.5}, "block_frames": 160},
    {"id": "both-in", "name": "Headset", "input": [{"channels": 1, "min_rate": 48000}]},
    {"id": "both-out", "name": "Headset", "output": [{"channels": 2, "min_rate": 48000}]},
    {"id": "spk", "name": "Speakers", "output": [{"channels": 2, "min_rate": 48000}]},
    {"id": "dp", "name": "DisplayPort Mic", "input": [{"channels": 2, "min_rate": 44100}]},
    {"id": "bad", "name": "Broken Mic", "input_error": "busy"},
    {"id": "retry", "name": "Picky Mic", "input": [{"channels": 2, "min_rate": 96000}],
     "open_errors": ["-2004287480"], "default_input_config": {"channels": 1, "rate": 44100, "kind": "f32"}},
    {"id": "gone", "name": "Unplugged Mic", "input": [{"channels": 2, "min_rate": 48000}],
     "errors": [{"at_ms": 100, "error": "device_not_available"}]},
    {"id": "invalid", "name": "Invalid Mic", "input": [{"channels": 1, "min_rate": 48000}],
     "errors": [{"at_ms": 100, "error": "device is no longer valid"}]},
    {"id": "u8", "name": "Odd Mic", "input": [{"channels": 1, "min_rate": 8000, "kind": "u8"}]},
    {"id": "d1", "host": "system_audio", "name": "Built-in Output", "input": [{"channels": 2, "min_rate": 48000}],
     "tone": {"freq": 1000, "amp": 0.25}, "block_frames": 480}
  ]})";

// A runtime on a virtual clock and the fixture's backend on the same clock.
struct Bench {
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::unique_ptr<runtime::Runtime> rt = testing::make_runtime(clock);
  std::shared_ptr<dravel::Backend> backend;
  explicit Bench(const char* fixture = kDevices) {
    auto b = dravel::make_scripted_backend(fixture, {.clock = clock, .executor = rt->handle().executor()});
    if (!b) throw std::runtime_error(b.error());
    backend = *b;
    dravel::set_default_backend(backend);
    reset_device_list_cache_for_tests();
  }
  ~Bench() {
    dravel::set_default_backend(nullptr);
    reset_device_list_cache_for_tests();
  }
  // The coroutine's own result (the runtime's wrapper taken off).
  template <class A>
  auto run(A aw) {
    auto r = rt->block_on(std::move(aw));
    if (!r) throw std::runtime_error(r.error().to_string());
    if constexpr (!std::is_void_v<typename decltype(r)::value_type>) return std::move(*r);
  }
};

TEST(AudioDevices, ParseTable) {
  Bench bench;
  struct Case {
    const char* text;
    std::optional<AudioDevice> want;
    std::string error;
  };
  const auto in = DeviceType::Input;
  const auto out = DeviceType::Output;
  const std::vector<Case> cases = {
      {"Mic (input)", AudioDevice{"Mic", in}, ""},
      {"Mic (INPUT)", AudioDevice{"Mic", in}, ""},
      {"Mic(input)", AudioDevice{"Mic", in}, ""},
      {"  Mic   (output)", AudioDevice{"Mic", out}, ""},
      {"System Audio (output)", AudioDevice{"System Audio", out}, ""},
      {"\u00a0USB Mic\u3000", AudioDevice{"USB Mic", in}, ""},  // Unicode white space, found as an input
      {"Headset", AudioDevice{"Headset", in}, ""},              // input and output: input wins
      {"Speakers", AudioDevice{"Speakers", out}, ""},
      {"", std::nullopt, "Device name cannot be empty"},
      {" \t ", std::nullopt, "Device name cannot be empty"},
      // Trailing white space after the suffix defeats it; the whole text is then looked up.
      {"Mic (input) ", std::nullopt,
       "Device type (input/output) not specified in the name 'Mic (input)' and device was not found in system audio "
       "devices"},
      {"usb mic", std::nullopt,
       "Device type (input/output) not specified in the name 'usb mic' and device was not found in system audio "
       "devices"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_audio_device(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST(AudioDevices, ListingIsCachedForThirtySecondsAndKeptOnFailure) {
  Bench bench;
  auto logs = vistrel::testing::LogCapture::install();
  auto first = bench.run(list_audio_devices());
  ASSERT_TRUE(first);
  std::vector<std::string> names;
  for (const auto& d : *first) names.push_back(format_audio_device(d));
  EXPECT_EQ(names, (std::vector<std::string>{"USB Mic (input)", "Headset (input)", "DisplayPort Mic (input)",
                                             "Picky Mic (input)", "Unplugged Mic (input)", "Invalid Mic (input)",
                                             "Odd Mic (input)", "System Audio (output)"}));
  const int lists = dravel::scripted_stats(*bench.backend).device_lists;
  bench.clock->advance(29s);
  EXPECT_EQ(*bench.run(list_audio_devices()), *first);
  EXPECT_EQ(dravel::scripted_stats(*bench.backend).device_lists, lists);
  bench.clock->advance(1s);
  EXPECT_EQ(*bench.run(list_audio_devices()), *first);
  EXPECT_GT(dravel::scripted_stats(*bench.backend).device_lists, lists);
  log::install(nullptr);

  EXPECT_TRUE(*default_input_device() == (AudioDevice{"USB Mic", DeviceType::Input}));
  EXPECT_TRUE(is_default_input_device({"USB Mic", DeviceType::Input}));
  EXPECT_FALSE(is_default_input_device({"USB Mic", DeviceType::Output}));
  EXPECT_EQ(*bench.run(default_output_device()), system_audio_device());
}

TEST(AudioDevices, WithoutAServerListingFailsAndTheNextTriesAgain) {
  Bench bench(R"({"list_error": "Connection refused", "devices": []})");
  auto got = bench.run(list_audio_devices());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "A backend-specific error has occurred: Connection refused");
  (void)bench.run(list_audio_devices());
  EXPECT_EQ(dravel::scripted_stats(*bench.backend).device_lists, 2);
  EXPECT_EQ(default_input_device().error().message, "No default input device detected");
  EXPECT_EQ(bench.run(default_output_device()).error().message,
            "ScreenCaptureKit available but no display audio device found — output audio capture requires a display "
            "device");
}

TEST(AudioDevices, ConfigChoiceAndDownMix) {
  using R = std::vector<ConfigRange>;
  const ConfigRange a{2, 8000, 48000, {}, SampleKind::f32}, b{1, 8000, 96000, {}, SampleKind::i16},
      c{2, 8000, 96000, {}, SampleKind::i32}, d{2, 44100, 96000, {}, SampleKind::f32};
  EXPECT_EQ(choose_config(R{a, b})->sample_rate, 96000u);
  EXPECT_EQ(choose_config(R{c, b})->sample_kind, SampleKind::i32);  // equal rates: more channels
  EXPECT_EQ(choose_config(R{c, d})->sample_kind, SampleKind::f32);  // a full tie: the last one
  EXPECT_FALSE(choose_config(R{}));

  const std::vector<float> stereo = {1, 0, 0.5f, 0.5f, 0.2f};
  EXPECT_EQ(audio_to_mono(stereo, 2), (std::vector<float>{0.5f, 0.5f, 0.1f}));
  EXPECT_EQ(audio_to_mono(stereo, 1), stereo);
  EXPECT_EQ(audio_to_mono(std::vector<float>{0.3f}, 4), std::vector<float>{0.075f});
  EXPECT_TRUE(audio_to_mono({}, 2).empty());
  const std::int16_t i16[] = {16384, -32768};
  EXPECT_EQ(block_to_f32({i16, 2, SampleKind::i16}), (std::vector<float>{0.5f, -1.0f}));
  const std::int8_t i8[] = {64, -128};
  EXPECT_EQ(block_to_f32({i8, 2, SampleKind::i8}), (std::vector<float>{0.5f, -1.0f}));
  const std::int32_t i32[] = {1 << 30};
  EXPECT_EQ(block_to_f32({i32, 1, SampleKind::i32}), (std::vector<float>{0.5f}));
}

TEST(AudioDevices, LookupErrors) {
  Bench bench;
  struct Case {
    AudioDevice device;
    std::string error;
  };
  for (const auto& c : {Case{{"Nope", DeviceType::Input}, "Audio device not found: Nope"},
                        // Another output is looked up on the system-audio host, whose devices have no outputs.
                        Case{{"Built-in Output", DeviceType::Output}, "No supported output configurations found"},
                        Case{{"Speakers", DeviceType::Output}, "Audio device not found: Speakers"}}) {
    SCOPED_TRACE(c.error);
    auto got = get_device_and_config(c.device);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.error);
  }
  // "DisplayPort" in a name is not a display: the input opens as any microphone.
  auto dp = get_device_and_config({"DisplayPort Mic", DeviceType::Input});
  ASSERT_TRUE(dp) << dp.error().message;
  EXPECT_EQ(dp->config.sample_rate, 44100u);
  auto sys = get_device_and_config(system_audio_device());
  ASSERT_TRUE(sys) << sys.error().message;
  EXPECT_EQ(sys->device.id, "d1");
  EXPECT_EQ(sys->config, (dravel::DeviceConfig{2, 48000, {}, SampleKind::f32}));
}

TEST(AudioStream, DeliversMonoBuffersAndStops) {
  Bench bench;
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto stream = bench.run(AudioStream::create(system_audio_device(), running));
  ASSERT_TRUE(stream) << stream.error().message;
  EXPECT_EQ((*stream)->sample_rate(), 48000u);
  EXPECT_EQ((*stream)->channels(), 2u);
  auto rx = (*stream)->subscribe();
  ASSERT_TRUE(eventually([&] { return dravel::scripted_stats(*bench.backend).builds == 1; }));
  ASSERT_TRUE(eventually([&] { return bench.clock->pending_timers() >= 1; }));
  bench.clock->advance(30ms);  // three 10 ms blocks
  std::vector<float> got;
  for (int i = 0; i < 3; ++i) {
    auto b = bench.run(rx.recv());
    ASSERT_TRUE(b);
    got.insert(got.end(), (*b)->begin(), (*b)->end());
  }
  EXPECT_EQ(got.size(), 1440u);  // mono at 48 kHz
  EXPECT_NEAR(got[12], 0.25 * std::sin(2 * std::numbers::pi * 1000 * 12 / 48000.0), 1e-6);
  bench.run((*stream)->stop());
  EXPECT_TRUE((*stream)->is_disconnected());
  EXPECT_EQ(dravel::scripted_stats(*bench.backend).pauses, 1);
  bench.run((*stream)->stop());  // twice is harmless
}

TEST(AudioStream, AConfigurationRejectionRetriesWithTheDefaultConfiguration) {
  Bench bench;
  auto logs = vistrel::testing::LogCapture::install();
  auto stream = bench.run(AudioStream::create({"Picky Mic", DeviceType::Input}, nullptr, {.voice_processing = true}));
  ASSERT_TRUE(stream) << stream.error().message;
  ASSERT_TRUE(eventually([&] { return dravel::scripted_stats(*bench.backend).builds == 2; }));
  EXPECT_EQ(logs->count(log::Level::warn, "primary input config rejected for Picky Mic ("), 1u);
  EXPECT_EQ(logs->count("VoiceProcessingIO stream creation failed"), 0u);
  // Not the default microphone: no voice processing, said once.
  EXPECT_EQ(logs->count("vistrel-audio: macOS VPIO requested but using HAL"), 1u);
  bench.run((*stream)->stop());
  log::install(nullptr);
}

TEST(AudioStream, AnUnsupportedSampleKindEndsTheThread) {
  Bench bench;
  auto logs = vistrel::testing::LogCapture::install();
  auto stream = bench.run(AudioStream::create({"Odd Mic", DeviceType::Input}, nullptr));
  ASSERT_TRUE(stream);
  ASSERT_TRUE(
      eventually([&] { return logs->contains("Failed to build input stream: unsupported sample format: u8"); }));
  bench.run((*stream)->stop());  // the thread has ended already
  log::install(nullptr);
}

TEST(AudioStream, AnUnpluggedDeviceStopsAfterHalfASecond) {
  Bench bench;
  auto stream = bench.run(AudioStream::create({"Unplugged Mic", DeviceType::Input}, nullptr));
  ASSERT_TRUE(stream);
  ASSERT_TRUE(eventually([&] { return bench.clock->pending_timers() >= 2; }));
  bench.clock->advance(100ms);
  EXPECT_TRUE((*stream)->is_disconnected());
  // The next block's timer and the stream thread's half-second wait.
  ASSERT_TRUE(eventually([&] { return bench.clock->pending_timers() >= 2; }));
  bench.clock->advance(499ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(dravel::scripted_stats(*bench.backend).pauses, 0);
  bench.clock->advance(1ms);
  EXPECT_TRUE(eventually([&] { return dravel::scripted_stats(*bench.backend).pauses == 1; }));
}

TEST(AudioStream, AnInvalidatedDeviceClearsItsFlagAndEnds) {
  Bench bench;
  DeviceManager manager;
  const AudioDevice mic{"Invalid Mic", DeviceType::Input};
  auto flag = manager.state(mic);
  flag->store(true);
  auto logs = vistrel::testing::LogCapture::install();
  auto stream = bench.run(AudioStream::create(mic, flag));
  ASSERT_TRUE(stream);
  manager.insert_stream(mic, *stream);
  ASSERT_TRUE(eventually([&] { return bench.clock->pending_timers() >= 2; }));
  bench.clock->advance(100ms);
  EXPECT_FALSE(manager.is_running(mic));
  EXPECT_TRUE((*stream)->is_disconnected());
  EXPECT_EQ(logs->count(log::Level::error,
                        "an error occurred on the audio stream: A backend-specific error has "
                        "occurred: device is no longer valid"),
            1u);
  EXPECT_EQ(logs->count(log::Level::warn, "audio device disconnected. stopping recording."), 1u);
  ASSERT_TRUE(eventually([&] { return bench.clock->pending_timers() >= 2; }));  // a block, the wait
  bench.clock->advance(500ms);                                                  // the error's stop waits half a second
  ASSERT_TRUE(eventually([&] { return dravel::scripted_stats(*bench.backend).pauses == 1; }));
  // The flag is false, so the stop answers "already stopped", and the stream is gone anyway.
  auto stopped = bench.run(manager.stop_device(mic));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "Device Invalid Mic (input) already stopped");
  EXPECT_FALSE(manager.stream(mic));
  log::install(nullptr);
}

// A device layer whose pause never returns until released.
class WedgedBackend final : public dravel::Backend {
 public:
  std::atomic<bool> release{false};
  std::atomic<bool> wedge_listing{false};
  std::expected<std::vector<dravel::HostDevice>, dravel::DravelError> devices(dravel::HostKind h) override {
    while (wedge_listing && !release) std::this_thread::sleep_for(1ms);
    return std::vector<dravel::HostDevice>{{h, "w", false}};
  }
  std::optional<dravel::HostDevice> default_input_device(dravel::HostKind) override { return std::nullopt; }
  std::optional<dravel::HostDevice> default_output_device(dravel::HostKind) override { return std::nullopt; }
  std::expected<std::string, dravel::DravelError> device_name(const dravel::HostDevice&) override { return "Wedge"; }
  std::expected<std::vector<ConfigRange>, dravel::DravelError> supported_input_configs(
      const dravel::HostDevice&) override {
    return std::vector<ConfigRange>{{1, 16000, 16000, {}, SampleKind::f32}};
  }
  std::expected<std::vector<ConfigRange>, dravel::DravelError> supported_output_configs(
      const dravel::HostDevice&) override {
    return std::vector<ConfigRange>{};
  }
  std::expected<dravel::DeviceConfig, dravel::DravelError> default_input_config(const dravel::HostDevice&) override {
    return dravel::DeviceConfig{1, 16000, {}, SampleKind::f32};
  }
  std::expected<std::unique_ptr<dravel::HostStream>, dravel::DravelError> create_input_stream(
      const dravel::HostDevice&, const dravel::StreamSettings&, SampleKind, dravel::DataCallback,
      dravel::ErrorCallback) override {
    struct S final : dravel::HostStream {
      WedgedBackend* b;
      explicit S(WedgedBackend* o) : b(o) {}
      std::expected<void, dravel::DravelError> play() override { return {}; }
      std::expected<void, dravel::DravelError> pause() override {
        while (!b->release) std::this_thread::sleep_for(1ms);
        return {};
      }
    };
    return std::make_unique<S>(this);
  }
};

TEST(AudioStream, AThreadThatDoesNotEndIsLeftAfterThreeSecondsWithAWarning) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  auto rt = testing::make_runtime(clock);
  auto wedged = std::make_shared<WedgedBackend>();
  dravel::set_default_backend(wedged);
  auto logs = vistrel::testing::LogCapture::install();
  auto created = rt->block_on(AudioStream::create({"Wedge", DeviceType::Input}, nullptr));
  ASSERT_TRUE(created && *created);
  auto stream = **created;
  auto stopper = runtime::spawn(
      rt->handle(), "stop",
      [](std::shared_ptr<AudioStream> s) -> boost::asio::awaitable<void> { co_await s->stop(); }(stream));
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(2999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(logs->contains("did not exit within 3s"));
  for (int i = 0; i < 10 && !logs->contains("did not exit within 3s"); ++i) {
    clock->advance(10ms);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(rt->block_on(stopper.join()));
  EXPECT_EQ(logs->count(log::Level::warn,
                        "audio stream thread did not exit within 3s; aborting (potential dravel/CoreAudio wedge)"),
            1u);
  EXPECT_TRUE(stream->is_disconnected());
  wedged->release = true;  // the detached thread ends on its own
  log::install(nullptr);
  dravel::set_default_backend(nullptr);
}

TEST(AudioDevices, AnEnumerationWithoutAnswerFailsAfterFiveSeconds) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  auto rt = testing::make_runtime(clock);
  auto wedged = std::make_shared<WedgedBackend>();
  wedged->wedge_listing = true;
  dravel::set_default_backend(wedged);
  reset_device_list_cache_for_tests();
  auto lister = runtime::spawn(rt->handle(), "list", list_audio_devices());
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(4999ms);
  std::this_thread::sleep_for(20ms);
  clock->advance(1ms);
  auto got = rt->block_on(lister.join());
  ASSERT_TRUE(got && *got);
  ASSERT_FALSE(**got);
  EXPECT_EQ((**got).error().message, "audio device enumeration gave no answer within 5s");
  wedged->wedge_listing = false;  // the next listing enumerates again
  auto again = rt->block_on(list_audio_devices());
  ASSERT_TRUE(again && *again) << (*again).error().message;
  EXPECT_EQ((*again)->size(), 2u);  // "Wedge" and System Audio
  wedged->release = true;
  dravel::set_default_backend(nullptr);
  reset_device_list_cache_for_tests();
}

TEST(DeviceManager, StoppingDevices) {
  Bench bench;
  DeviceManager manager;
  const AudioDevice mic{"USB Mic", DeviceType::Input};
  const AudioDevice mic_out{"USB Mic", DeviceType::Output};
  manager.state(mic)->store(true);
  manager.state(mic_out)->store(true);
  auto stream = bench.run(AudioStream::create(mic, manager.state(mic)));
  ASSERT_TRUE(stream);
  manager.insert_stream(mic, *stream);
  ASSERT_TRUE(bench.run(manager.stop_device(mic)));
  EXPECT_FALSE(manager.is_running(mic));
  EXPECT_FALSE(manager.stream(mic));
  EXPECT_TRUE((*stream)->is_disconnected());
  EXPECT_TRUE(manager.is_running(mic_out));  // the other direction is another device
  EXPECT_EQ(bench.run(manager.stop_device(mic)).error().message, "Device USB Mic (input) already stopped");
  // Running without a stream: the flag is cleared and the stop succeeds.
  EXPECT_TRUE(bench.run(manager.stop_device(mic_out)));
  EXPECT_FALSE(manager.is_running(mic_out));
  EXPECT_EQ(bench.run(manager.stop_device({"Never", DeviceType::Input})).error().message,
            "Device Never (input) already stopped");
}

}  // namespace
}  // namespace vistrel::audio
