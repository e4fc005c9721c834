// The PulseAudio backend against the `pulse` fixture's server (modules loaded under names of
// this run), and a private server of the test's own for the restart case.
#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "vistrel/audio/core/device_list.hpp"
#include "vistrel/audio/core/stream.hpp"
#include "vistrel/core/process.hpp"
#include "vistrel/dravel/dravel.hpp"
#include "vistrel/runtime/time.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/scoped_env.hpp"
#include "vistrel/testing/temp_dir.hpp"

#include "../signal/signal_fixtures.hpp"

namespace vistrel::audio {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string run_out(std::vector<std::string> argv) {
  core::Command cmd(argv.front());
  argv.erase(argv.begin());
  cmd.args(std::move(argv));
  auto r = core::run(cmd);
  if (!r || !r->status.success()) {
    throw std::runtime_error("command failed: " + cmd.program() + (r ? " " + r->stderr_data : ""));
  }
  return r->stdout_data;
}

// A module of this run, unloaded at the end.
struct Module {
  std::string id;
  explicit Module(std::vector<std::string> args) {
    args.insert(args.begin(), {"pactl", "load-module"});
    id = run_out(std::move(args));
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  }
  void unload() {
    if (id.empty()) return;
    (void)core::run(core::Command("pactl").args({"unload-module", id}));
    id.clear();
  }
  ~Module() { unload(); }
};

std::string tag() { return std::to_string(::getpid()); }

// Rising zero crossings per second.
double frequency(const std::vector<float>& s, double rate) {
  int crossings = 0;
  std::size_t first = 0, last = 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) {
      if (crossings++ == 0) first = i;
      last = i;
    }
  }
  return crossings < 2 ? 0.0 : (crossings - 1) * rate / static_cast<double>(last - first);
}

double rms(const std::vector<float>& s) {
  double a = 0;
  for (float v : s) a += double(v) * v;
  return s.empty() ? 0 : std::sqrt(a / double(s.size()));
}

struct PulseTest : ::testing::Test {
  std::unique_ptr<runtime::Runtime> rt = testing::make_runtime();
  void SetUp() override {
    dravel::set_default_backend(dravel::pulse_backend());
    reset_device_list_cache_for_tests();
  }
  void TearDown() override {
    dravel::set_default_backend(nullptr);
    reset_device_list_cache_for_tests();
  }
  // Collects `seconds` of a stream's buffers.
  std::vector<float> record(AudioStream& s, std::chrono::milliseconds span) {
    auto rx = s.subscribe();
    auto collect = [](runtime::broadcast::Receiver<SampleBuffer> rx,
                      std::chrono::milliseconds span) -> boost::asio::awaitable<std::vector<float>> {
      std::vector<float> out;
      const auto end = co_await runtime::now() + span;
      while (co_await runtime::now() < end) {
        auto b = co_await runtime::timeout(200ms, rx.recv());
        if (b && *b) out.insert(out.end(), (**b)->begin(), (**b)->end());
      }
      co_return out;
    };
    return *rt->block_on(collect(std::move(rx), span));
  }
};

TEST_F(PulseTest, ListsSourcesSinksAndMonitorsWithTheirDefaults) {
  Module sink(
      {"module-null-sink", "sink_name=dravel_sink_" + tag(), "sink_properties=device.description=DravelSink" + tag()});
  const auto dev = dravel::host(dravel::HostKind::Device);
  const auto sys = dravel::host(dravel::HostKind::SystemAudio);
  auto devices = dravel::host_devices(dev);
  ASSERT_TRUE(devices) << devices.error().to_string();
  bool sink_output = false;
  for (const auto& d : *devices) {
    if (*dravel::host_device_name(dev, d) == "DravelSink" + tag()) {
      sink_output = dravel::device_supports_output(dev, d) && !dravel::device_supports_input(dev, d);
    }
  }
  EXPECT_TRUE(sink_output);
  auto monitors = dravel::host_devices(sys);
  ASSERT_TRUE(monitors);
  ASSERT_GE(monitors->size(), 2u);
  EXPECT_EQ(*dravel::host_device_name(sys, monitors->front()), "VistrelNull");  // the default sink first
  EXPECT_EQ(dravel::supported_input_configs(sys, monitors->front())->front(),
            (dravel::ConfigRange{2, 48000, 48000, {}, dravel::SampleKind::f32}));
  // The fixture's default source is a monitor: no default input.
  EXPECT_FALSE(dravel::host_default_input_device(dev));
  auto listed = *rt->block_on(list_audio_devices());
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(listed->back(), system_audio_device());
}

TEST_F(PulseTest, AToneThroughAPipeSourceArrivesMonoAtTheSourceRate) {
  vistrel::testing::TempDir dir;
  const auto fifo = dir.path() / "pipe";
  const std::string name = "DravelPipe" + tag();
  Module pipe({"module-pipe-source", "source_name=dravel_pipe_" + tag(), "file=" + fifo.string(), "format=s16le",
               "rate=44100", "channels=2", "source_properties=device.description=" + name});
  const AudioDevice device{name, DeviceType::Input};
  auto stream = *rt->block_on(AudioStream::create(device, nullptr));
  ASSERT_TRUE(stream) << stream.error().message;
  EXPECT_EQ((*stream)->sample_rate(), 44100u);
  EXPECT_EQ((*stream)->channels(), 2u);
  auto writer = core::spawn(core::Command("sox").args({"-n", "-r", "44100", "-c", "2", "-b", "16", "-e", "signed", "-t",
                                                       "raw", fifo.string(), "synth", "3", "sine", "1000"}));
  ASSERT_TRUE(writer);
  auto got = record(**stream, 2000ms);
  (void)writer->wait();
  ASSERT_GT(got.size(), 44100u);  // mono: one value per frame
  std::vector<float> loud;
  for (float v : got) {
    if (std::fabs(v) > 0.0f || !loud.empty()) loud.push_back(v);
  }
  EXPECT_NEAR(frequency(loud, 44100), 1000.0, 10.0);
  rt->block_on((*stream)->stop());

  // Unloading the source ends a stream on it.
  auto again = *rt->block_on(AudioStream::create(device, nullptr));
  ASSERT_TRUE(again) << again.error().message;
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE((*again)->is_disconnected());
  pipe.unload();
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!(*again)->is_disconnected() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE((*again)->is_disconnected());
  rt->block_on((*again)->stop());
}

TEST_F(PulseTest, WhatPlaysIsHeardOnSystemAudio) {
  vistrel::testing::TempDir dir;
  const auto wav = dir.path() / "tone.wav";
  run_out(
      {"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", wav.string(), "synth", "2", "sine", "1000", "vol", "0.5"});
  auto logs = vistrel::testing::LogCapture::install({.min_level = log::Level::warn});
  auto stream = *rt->block_on(AudioStream::create(system_audio_device(), nullptr));
  ASSERT_TRUE(stream) << stream.error().message;
  EXPECT_EQ((*stream)->sample_rate(), 48000u);
  auto player = core::spawn(core::Command("paplay").args({"--device=vistrel_null", wav.string()}));
  ASSERT_TRUE(player);
  // The null sink's monitor carries frames only while something plays, after the player's own
  // buffering: record past the end of the tone.
  auto got = record(**stream, 3500ms);
  auto played = player->wait();
  ASSERT_TRUE(played && played->success());
  const auto first = std::find_if(got.begin(), got.end(), [](float v) { return std::fabs(v) > 1e-3f; });
  const auto last = std::find_if(got.rbegin(), got.rend(), [](float v) { return std::fabs(v) > 1e-3f; }).base();
  const std::vector<float> loud(first, first < last ? last : first);
  EXPECT_GT(loud.size(), 24000u);  // half a second of the tone at least
  EXPECT_NEAR(rms(loud), 0.5 / std::sqrt(2.0), 0.05);
  EXPECT_NEAR(frequency(loud, 48000), 1000.0, 10.0);
  for (const auto& l : logs->lines()) ADD_FAILURE() << l.text();
  log::install(nullptr);
  rt->block_on((*stream)->stop());
}

// A private server: listing works, fails once it is killed, and works again after a restart.
TEST_F(PulseTest, ListingReconnectsAfterAServerRestart) {
  vistrel::testing::TempDir dir;
  const std::string script = std::string(std::getenv("VISTREL_TEST_SOURCE_DIR")) + "/scripts/fixture-pulse.sh";
  const auto fixture = dir.path() / "private";
  auto start = [&] { run_out({"bash", script, "start", fixture.string()}); };
  auto stop = [&] { (void)core::run(core::Command("bash").args({script, "stop", fixture.string()})); };
  start();
  std::vector<std::unique_ptr<vistrel::testing::ScopedEnv>> env;
  std::ifstream in(fixture / "pulse.env");
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    env.push_back(std::make_unique<vistrel::testing::ScopedEnv>(line.substr(0, eq), line.substr(eq + 1)));
  }
  auto backend = dravel::pulse_backend();
  const dravel::AudioHost h{dravel::HostKind::SystemAudio, backend};
  ASSERT_TRUE(dravel::host_devices(h));
  stop();
  auto down = dravel::host_devices(h);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().to_string().starts_with("A backend-specific error has occurred: "))
      << down.error().to_string();
  start();
  auto back = dravel::host_devices(h);
  EXPECT_TRUE(back) << back.error().to_string();
  backend.reset();
  stop();
}

}  // namespace
}  // namespace vistrel::audio
