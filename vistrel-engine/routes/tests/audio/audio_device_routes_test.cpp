// The six audio device routes over the scripted device layer and a real audio manager whose
// recording and handler tasks are parked: one table of scenarios, each a sequence of requests
// with the replies they must give.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vistrel/dravel/dravel.hpp"
#include "vistrel/dravel/scripted.hpp"

#include "audio_harness.hpp"

namespace vistrel::engine::routes::test {
namespace {

constexpr const char* kMicCamSystem = R"({
  "default_input": "mic",
  "devices": [
    {"id": "mic", "name": "USB Mic", "input": [{"channels": 1, "min_rate": 16000, "max_rate": 16000, "kind": "f32"}],
     "block_frames": 160},
    {"id": "cam", "name": "Webcam Mic", "input": [{"channels": 1, "min_rate": 48000, "max_rate": 48000, "kind": "f32"}],
     "block_frames": 480},
    {"id": "sys", "host": "system_audio", "name": "Built-in Output", "input": [{"channels": 2, "min_rate": 48000}],
     "block_frames": 480}
  ]})";
// The label "Ghost (input)" paused before the device exists, then the device plugged in.
constexpr const char* kWithGhost = R"({
  "default_input": "mic",
  "devices": [
    {"id": "mic", "name": "USB Mic", "input": [{"channels": 1, "min_rate": 16000, "max_rate": 16000, "kind": "f32"}]},
    {"id": "ghost", "name": "Ghost", "input": [{"channels": 1, "min_rate": 16000, "max_rate": 16000, "kind": "f32"}]},
    {"id": "sys", "host": "system_audio", "name": "Built-in Output", "input": [{"channels": 2, "min_rate": 48000}]}
  ]})";
constexpr const char* kSystemOnly = R"({
  "devices": [{"id": "sys", "host": "system_audio", "name": "Built-in Output", "input": [{"channels": 2, "min_rate": 48000}]}]
})";
// A default microphone without a usable stream configuration, and no system audio: nothing listed.
constexpr const char* kNothingUsable = R"({
  "default_input": "mic", "devices": [{"id": "mic", "name": "Broken Mic", "input": []}]})";

struct Step {
  std::string method;
  std::string target;
  std::string body;  // JSON unless `content_type` says otherwise
  long status;
  std::string expect;             // the exact body, or with a leading '~' a text it must contain
  const char* backend = nullptr;  // switch the device layer before this step
  std::string content_type = "application/json";
  bool keep_cached_list = false;  // switch the backend under a listing the layer still caches
};

struct Scenario {
  const char* what;
  const char* backend;
  bool manager = true;
  std::set<std::string> enabled;
  bool audio_disabled = false;
  std::vector<Step> steps;
};

void use_backend(const char* json, bool keep_cached_list = false) {
  auto b = dravel::make_scripted_backend(json);
  ASSERT_TRUE(b) << b.error();
  dravel::set_default_backend(*b);
  if (!keep_cached_list) vistrel::audio::reset_device_list_cache_for_tests();
}

TEST(AudioDeviceRoutes, Scenarios) {
  const std::string mic_running = R"j({"name":"USB Mic (input)","is_running":true,"is_user_disabled":false})j";
  const std::string mic_paused = R"j({"name":"USB Mic (input)","is_running":false,"is_user_disabled":true})j";
  const std::string cam_idle = R"j({"name":"Webcam Mic (input)","is_running":false,"is_user_disabled":false})j";
  const std::string sys_idle = R"j({"name":"System Audio (output)","is_running":false,"is_user_disabled":false})j";
  const std::vector<Scenario> scenarios = {
      {"the default microphone and system audio are both defaults",
       kMicCamSystem,
       true,
       {},
       false,
       {{"GET", "/audio/list", "", 200,
         R"j([{"name":"USB Mic (input)","is_default":true},{"name":"Webcam Mic (input)","is_default":false},)j"
         R"j({"name":"System Audio (output)","is_default":true}])j"}}},
      {"no input device fails the whole listing, though system audio exists",
       kSystemOnly,
       true,
       {},
       false,
       {{"GET", "/audio/list", "", 500,
         R"({"error":"Failed to get default input device: No default input device detected"})"},
        {"GET", "/audio/device/status", "", 200, "[" + sys_idle + "]"}}},
      {"an empty listing: status is an empty array",
       kNothingUsable,
       true,
       {},
       false,
       {{"GET", "/audio/device/status", "", 200, "[]"},
        {"GET", "/audio/list", "", 500, "~Failed to get default output device: "},
        // Devices plugged in while the empty listing is still the cached one: both defaults
        // resolve, the listing has nothing.
        {"GET", "/audio/list", "", 404, R"({"error":"No audio devices found"})", kMicCamSystem, "application/json",
         true}}},
      {"a paused device is user-disabled and not running, though configured",
       kMicCamSystem,
       true,
       {"USB Mic (input)"},
       false,
       {{"GET", "/audio/device/status", "", 200, "[" + mic_running + "," + cam_idle + "," + sys_idle + "]"},
        {"POST", "/audio/device/stop", R"j({"device_name":"USB Mic (input)"})j", 200,
         R"j({"success":true,"message":"stopped recording audio device: USB Mic (input)"})j"},
        {"GET", "/audio/device/status", "", 200, "[" + mic_paused + "," + cam_idle + "," + sys_idle + "]"},
        // A refused body never reaches the manager: the pause stays.
        {"POST", "/audio/device/start", "{}", 422, "~device_name"},
        {"POST", "/audio/device/start", R"j({"device_name":"USB Mic (input)"})j", 415,
         "Expected request with `Content-Type: application/json`", nullptr, "text/plain"},
        {"GET", "/audio/device/status", "", 200, "[" + mic_paused + "," + cam_idle + "," + sys_idle + "]"},
        {"POST", "/audio/device/start", R"j({"device_name":"USB Mic (input)"})j", 200,
         R"j({"success":true,"message":"started device: USB Mic (input)"})j"},
        {"GET", "/audio/device/status", "", 200, "[" + mic_running + "," + cam_idle + "," + sys_idle + "]"}}},
      {"a label that matches no device is paused all the same",
       kMicCamSystem,
       true,
       {},
       false,
       {{"POST", "/audio/device/stop", R"j({"device_name":"Ghost (input)"})j", 200,
         R"j({"success":true,"message":"stopped recording audio device: Ghost (input)"})j"},
        {"POST", "/audio/device/stop", R"({"device_name":"not a label"})", 200,
         R"({"success":true,"message":"stopped recording audio device: not a label"})"},
        {"GET", "/audio/device/status", "", 200,
         R"j([{"name":"USB Mic (input)","is_running":false,"is_user_disabled":false},)j"
         R"j({"name":"Ghost (input)","is_running":false,"is_user_disabled":true},)j" +
             sys_idle + "]",
         kWithGhost}}},
      {"starting a device that does not exist fails with the manager's text",
       kMicCamSystem,
       true,
       {},
       false,
       {{"POST", "/audio/device/start", R"j({"device_name":"Nope (input)"})j", 500,
         "~\"success\":false,\"message\":\"Failed to start recording device Nope (input): "}}},
      {"start twice and stop twice answer 200 with an empty body",
       kMicCamSystem,
       true,
       {},
       false,
       {{"POST", "/audio/start", "", 200, ""},
        {"POST", "/audio/start", "", 200, ""},
        {"POST", "/audio/stop", "", 200, ""},
        {"POST", "/audio/stop", "", 200, ""}}},
      {"audio disabled: status is empty at once, the listing still works",
       kMicCamSystem,
       true,
       {"USB Mic (input)"},
       true,
       {{"GET", "/audio/device/status", "", 200, "[]"},
        {"GET", "/audio/list", "", 200, "~\"name\":\"System Audio (output)\",\"is_default\":true"}}},
  };

  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.what);
    use_backend(sc.backend);
    {
      AudioHarness h({.audio_manager = sc.manager, .enabled_devices = sc.enabled, .audio_disabled = sc.audio_disabled});
      for (const auto& st : sc.steps) {
        if (st.backend) use_backend(st.backend, st.keep_cached_list);
        const auto r = h.request(st.method, st.target, st.body, st.method == "GET" ? "" : st.content_type);
        EXPECT_EQ(r.status, st.status) << st.method << " " << st.target << " " << st.body << " -> " << r.body;
        if (!st.expect.empty() && st.expect[0] == '~') {
          EXPECT_NE(r.body.find(st.expect.substr(1)), std::string::npos)
              << st.method << " " << st.target << " -> " << r.body;
        } else {
          EXPECT_EQ(r.body, st.expect) << st.method << " " << st.target << " " << st.body;
        }
        if (!r.body.empty() && r.status != 415 && r.status != 422) {
          EXPECT_EQ(r.content_type, "application/json") << st.target;
        }
      }
    }
    dravel::set_default_backend(nullptr);
    vistrel::audio::reset_device_list_cache_for_tests();
  }
}

// With audio disabled the status route answers before it reads the device layer.
TEST(AudioDeviceRoutes, DisabledStatusDoesNotListDevices) {
  auto b = dravel::make_scripted_backend(kMicCamSystem);
  ASSERT_TRUE(b);
  dravel::set_default_backend(*b);
  vistrel::audio::reset_device_list_cache_for_tests();
  {
    AudioHarness h({.audio_manager = false, .audio_disabled = true});
    const int before = dravel::scripted_stats(**b).device_lists;
    EXPECT_EQ(h.get("/audio/device/status").body, "[]");
    EXPECT_EQ(dravel::scripted_stats(**b).device_lists, before);
  }
  dravel::set_default_backend(nullptr);
  vistrel::audio::reset_device_list_cache_for_tests();
}

}  // namespace
}  // namespace vistrel::engine::routes::test
