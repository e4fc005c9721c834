// The audio device routes on the `pulse` fixture's server: a virtual microphone of this run made
// the default source, beside the null sink whose monitor is system audio.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "vistrel/core/process.hpp"
#include "vistrel/dravel/dravel.hpp"

#include "audio_harness.hpp"

namespace vistrel::engine::routes::test {
namespace {

std::string pactl(std::vector<std::string> args) {
  auto r = core::run(core::Command("pactl").args(std::move(args)));
  if (!r || !r->status.success())
    throw std::runtime_error("pactl failed" + (r ? ": " + r->stderr_data : std::string()));
  std::string out = r->stdout_data;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(AudioDeviceRoutesPulse, TheVirtualMicrophoneAndSystemAudioAreDefaultsAndAPauseShows) {
  const std::string tag = std::to_string(::getpid());
  const std::string mic = "VistrelMic" + tag;
  const std::string module =
      pactl({"load-module", "module-null-source", "source_name=vistrel_mic_" + tag, "description=" + mic});
  const std::string before = pactl({"get-default-source"});
  pactl({"set-default-source", "vistrel_mic_" + tag});
  dravel::set_default_backend(dravel::pulse_backend());
  vistrel::audio::reset_device_list_cache_for_tests();
  {
    AudioHarness h({.audio_manager = true, .enabled_devices = {mic + " (input)"}});
    const auto list = h.get("/audio/list");
    ASSERT_EQ(list.status, 200) << list.body;
    int defaults = 0;
    for (const auto& d : list.json()) {
      const auto name = d["name"].get<std::string>();
      if (name == mic + " (input)" || name == "System Audio (output)") {
        EXPECT_TRUE(d["is_default"].get<bool>()) << name;
        ++defaults;
      } else {
        EXPECT_FALSE(d["is_default"].get<bool>()) << name;
      }
    }
    EXPECT_EQ(defaults, 2) << list.body;

    auto entry = [&](const HttpReply& r) {
      for (const auto& d : r.json())
        if (d["name"] == mic + " (input)") return d;
      return nlohmann::ordered_json();
    };
    const auto running = entry(h.get("/audio/device/status"));
    EXPECT_EQ(running["is_running"], true) << running.dump();
    const auto stop = h.post("/audio/device/stop", "{\"device_name\":\"" + mic + " (input)\"}");
    EXPECT_EQ(stop.status, 200) << stop.body;
    const auto paused = entry(h.get("/audio/device/status"));
    EXPECT_EQ(paused["is_user_disabled"], true) << paused.dump();
    EXPECT_EQ(paused["is_running"], false) << paused.dump();
  }
  dravel::set_default_backend(nullptr);
  vistrel::audio::reset_device_list_cache_for_tests();
  pactl({"set-default-source", before});
  pactl({"unload-module", module});
}

}  // namespace
}  // namespace vistrel::engine::routes::test
