// One device at a time through the manager, over the scripted device layer.
#include <thread>

#include "manager_support.hpp"

namespace vistrel::audio::test {
namespace {

const AudioDevice kMic{"USB Mic", DeviceType::Input};
const AudioDevice kCam{"Webcam Mic", DeviceType::Input};
const AudioDevice kSys{"System Audio", DeviceType::Output};

// Device-layer streams opened so far; a stream is opened on its own thread, so this waits for
// the count to reach `expected` (and a little longer, to see one more).
int builds(int expected) {
  auto count = [] { return dravel::scripted_stats(*dravel::default_backend()).builds; };
  for (int i = 0; i < 200 && count() < expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return count();
}

TEST(DeviceOps, ErrorsAreTheFixedTexts) {
  Bench bench;
  auto m = bench.manager();
  struct Case {
    std::string name;
    std::function<boost::asio::awaitable<std::expected<void, AudioError>>()> op;
    std::string error;
  };
  const std::vector<Case> cases{
      {"start of an unknown device",
       [&] {
         return m->start_device({"Ghost Mic", DeviceType::Input});
       },
       "device Ghost Mic (input) not found"},
      {"resume of an unparsable text", [&] { return m->resume_device(""); }, "Device  not found"},
      {"resume of an unknown device", [&] { return m->resume_device("Ghost Mic (input)"); },
       "device Ghost Mic (input) not found"},
      {"stop-and-remove of an unparsable text", [&] { return m->stop_and_remove_device(""); }, "Device  not found"},
      {"clean-up of an unparsable text", [&] { return m->cleanup_stale_device(""); }, "Device  not found"},
  };
  for (const auto& c : cases) {
    auto r = bench.rt.run(c.op());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
  EXPECT_TRUE(bench.rt.run(m->enabled_devices()).empty()) << "failures enable nothing";
  EXPECT_TRUE(bench.rt.run(m->stop_device(kMic))) << "stopping a device never started succeeds";
}

TEST(DeviceOps, StartTwiceKeepsOneStreamAndOneTask) {
  Bench bench;
  auto m = bench.manager();
  ASSERT_TRUE(bench.rt.run(m->start_device(kMic)));
  auto first = m->device_manager()->stream(kMic);
  ASSERT_TRUE(bench.rt.run(m->start_device(kMic)));
  EXPECT_EQ(m->device_manager()->stream(kMic), first);
  EXPECT_EQ(bench.spawned->recordings, 1);
  EXPECT_EQ(builds(1), 1);
  EXPECT_EQ(bench.rt.run(m->enabled_devices()), std::set<std::string>{"USB Mic (input)"});
  EXPECT_TRUE(m->device_is_recording(kMic));

  // Stopped, it stays enabled; started again, it gets a new stream and task.
  ASSERT_TRUE(bench.rt.run(m->stop_device(kMic)));
  EXPECT_FALSE(m->device_manager()->stream(kMic));
  EXPECT_TRUE(m->recording_devices().empty());
  EXPECT_EQ(bench.rt.run(m->enabled_devices()), std::set<std::string>{"USB Mic (input)"});
  ASSERT_TRUE(bench.rt.run(m->start_device(kMic)));
  EXPECT_NE(m->device_manager()->stream(kMic), first);
  EXPECT_EQ(bench.spawned->recordings, 2);
  bench.rt.run(m->stop_device(kMic));
}

TEST(DeviceOps, FiftyConcurrentStartsLeaveOneStreamAndOneTask) {
  Bench bench;
  auto m = bench.manager();
  auto many = [](std::shared_ptr<AudioManager> m) -> boost::asio::awaitable<int> {
    std::vector<runtime::JoinHandle<std::expected<void, AudioError>>> hs;
    for (int i = 0; i < 50; ++i) hs.push_back(runtime::spawn("start", m->start_device(kMic)));
    int ok = 0;
    for (auto& h : hs) {
      auto r = co_await h.join();
      if (r && *r) ++ok;
    }
    co_return ok;
  };
  EXPECT_EQ(bench.rt.run(many(m)), 50);
  EXPECT_EQ(builds(1), 1);
  EXPECT_EQ(bench.spawned->recordings, 1);
  EXPECT_EQ(m->recording_devices().size(), 1u);
  bench.rt.run(m->stop_device(kMic));
}

TEST(DeviceOps, FinishedRecordingIsReplacedOnStart) {
  Bench bench;
  auto hooks = counting_hooks(bench.spawned);
  auto spawned = bench.spawned;
  hooks.spawn_recording = [spawned](RecordingTaskArgs) {
    ++spawned->recordings;
    // The first task ends at once, as a loop that lost its device does.
    if (spawned->recordings == 1) return runtime::spawn("ended", []() -> boost::asio::awaitable<void> { co_return; }());
    return runtime::spawn("test_recording", park());
  };
  auto m = bench.manager(test_options(bench.dir.path()), hooks);
  ASSERT_TRUE(bench.rt.run(m->start_device(kMic)));
  for (int i = 0; i < 200 && m->finished_recordings().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(m->finished_recordings().size(), 1u);
  EXPECT_FALSE(m->device_is_recording(kMic));
  ASSERT_TRUE(bench.rt.run(m->start_device(kMic)));
  EXPECT_EQ(bench.spawned->recordings, 2);
  EXPECT_TRUE(m->device_is_recording(kMic));
  bench.rt.run(m->stop_device(kMic));
}

TEST(DeviceOps, UserPausedAndDrmPausedDevicesDoNotStart) {
  Bench bench;
  auto logs = testing::LogCapture::install();
  auto m = bench.manager();
  ASSERT_TRUE(bench.rt.run(m->start_device(kMic)));
  ASSERT_TRUE(bench.rt.run(m->pause_device("USB Mic (input)")));
  EXPECT_TRUE(logs->contains("user paused audio device: USB Mic (input)"));
  EXPECT_FALSE(m->device_manager()->stream(kMic));
  ASSERT_TRUE(bench.rt.run(m->start_device(kMic)));
  EXPECT_TRUE(logs->contains("skipping auto-start of user-disabled device: USB Mic (input)"));
  EXPECT_EQ(builds(1), 1);

  // A bare name that parses removes only itself from the stop list.
  ASSERT_TRUE(bench.rt.run(m->resume_device("USB Mic")));
  EXPECT_EQ(builds(1), 1);
  ASSERT_TRUE(bench.rt.run(m->resume_device("USB Mic (input)")));
  EXPECT_TRUE(logs->contains("user resumed audio device: USB Mic (input)"));
  EXPECT_EQ(builds(2), 2);
  EXPECT_TRUE(m->device_is_recording(kMic));
  bench.rt.run(m->stop_device(kMic));
  log::install(nullptr);
}

TEST(DeviceOps, DrmPauseStopsOutputsOnlyAndResumeRestartsThem) {
  Bench bench;
  auto logs = testing::LogCapture::install();
  auto m = bench.manager();
  ASSERT_TRUE(bench.rt.run(m->start_device(kMic)));
  ASSERT_TRUE(bench.rt.run(m->start_device(kSys)));
  ASSERT_TRUE(bench.rt.run(m->pause_output_devices_for_drm()));
  EXPECT_TRUE(logs->contains("DRM: stopping 1 output (SCK) audio device(s)"));
  EXPECT_TRUE(m->device_is_recording(kMic));
  EXPECT_FALSE(m->device_is_recording(kSys));
  EXPECT_EQ(bench.rt.run(m->drm_paused_devices()), std::vector{kSys});
  // While paused, neither the monitor's start nor a user's resume opens it.
  ASSERT_TRUE(bench.rt.run(m->start_device(kSys)));
  ASSERT_TRUE(bench.rt.run(m->resume_device("System Audio (output)")));
  EXPECT_FALSE(m->device_manager()->stream(kSys));
  ASSERT_TRUE(bench.rt.run(m->resume_output_devices_after_drm()));
  EXPECT_TRUE(logs->contains("DRM: restarting 1 output (SCK) audio device(s)"));
  EXPECT_TRUE(m->device_is_recording(kSys));
  EXPECT_TRUE(bench.rt.run(m->drm_paused_devices()).empty());
  // Nothing to pause: nothing logged.
  logs->clear();
  bench.rt.run(m->stop_device(kSys));
  ASSERT_TRUE(bench.rt.run(m->pause_output_devices_for_drm()));
  EXPECT_FALSE(logs->contains("DRM: stopping"));
  bench.rt.run(m->stop_device(kMic));
  log::install(nullptr);
}

TEST(DeviceOps, StopAndRemoveOfABareNameDisablesItsDisplayForm) {
  Bench bench;
  auto m = bench.manager();
  ASSERT_TRUE(bench.rt.run(m->start_device(kCam)));
  ASSERT_TRUE(bench.rt.run(m->start_device(kMic)));
  ASSERT_TRUE(bench.rt.run(m->stop_and_remove_device("Webcam Mic")));
  EXPECT_EQ(bench.rt.run(m->enabled_devices()), std::set<std::string>{"USB Mic (input)"});
  EXPECT_FALSE(m->device_manager()->stream(kCam));
  ASSERT_TRUE(bench.rt.run(m->cleanup_stale_device("USB Mic (input)")));
  EXPECT_TRUE(m->recording_devices().empty());
  EXPECT_EQ(bench.rt.run(m->enabled_devices()), std::set<std::string>{"USB Mic (input)"})
      << "clean-up keeps it enabled";
}

TEST(DeviceOps, StopEndsEveryDeviceAndTask) {
  Bench bench;
  auto m = bench.manager();
  ASSERT_TRUE(bench.rt.run(m->start()));
  ASSERT_TRUE(bench.rt.run(m->start_device(kMic)));
  ASSERT_TRUE(bench.rt.run(m->start_device(kSys)));
  bench.rt.run(m->stop());
  EXPECT_TRUE(m->recording_devices().empty());
  EXPECT_TRUE(m->device_manager()->devices().empty());
  EXPECT_FALSE(m->any_device_recording());
}

}  // namespace
}  // namespace vistrel::audio::test
