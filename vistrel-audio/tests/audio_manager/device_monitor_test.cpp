// The device monitor's cycle against a scripted host: what it starts, stops and logs, in which
// order, on a virtual clock.
#include "vistrel/audio/audio_manager/device_monitor.hpp"

#include <deque>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/events/flags.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/testing/log_capture.hpp"

namespace vistrel::audio {
namespace {

using boost::asio::awaitable;

AudioDevice in(std::string n) { return {std::move(n), DeviceType::Input}; }
AudioDevice out(std::string n) { return {std::move(n), DeviceType::Output}; }
std::string key(const AudioDevice& d) { return format_audio_device(d); }

// A machine and a manager in a few sets: the calls land in `calls`, in order.
class FakeHost final : public MonitorHost {
 public:
  bool running = true;
  bool follow_defaults = false;
  bool disabled_audio = false;
  DeviceSet enabled;
  DeviceSet user_disabled;
  std::vector<AudioDevice> listed;
  std::optional<AudioDevice> def_in;
  std::optional<AudioDevice> def_out;
  std::string def_out_error = "no default output";
  std::set<std::string> recording;                              // keys with a live recording task
  std::set<std::string> finished;                               // keys whose task ended
  std::map<std::string, std::deque<std::string>> start_errors;  // per key, one per attempt
  std::vector<std::string> calls;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
  // Central handlers.
  bool audio_dead = false;
  int restarts = 0;
  bool capabilities_changed = false;
  int capability_restarts = 0;
  int backfills = 0;

  awaitable<bool> is_running() override { co_return running; }
  awaitable<DeviceSet> enabled_devices() override { co_return enabled; }
  awaitable<DeviceSet> user_disabled_devices() override { co_return user_disabled; }
  awaitable<bool> use_system_default_audio() override { co_return follow_defaults; }
  awaitable<bool> audio_disabled() override { co_return disabled_audio; }
  awaitable<void> remove_enabled_entry(std::string e) override {
    calls.push_back("remove " + e);
    enabled.erase(e);
    co_return;
  }
  awaitable<OpResult> start_device(AudioDevice d) override {
    const auto k = key(d);
    calls.push_back("start " + k);
    auto& errs = start_errors[k];
    if (!errs.empty()) {
      auto e = errs.front();
      if (errs.size() > 1) errs.pop_front();
      if (!e.empty()) co_return std::unexpected(e);
    }
    if (user_disabled.contains(k)) co_return OpResult{};
    recording.insert(k);
    enabled.insert(k);
    co_return OpResult{};
  }
  awaitable<OpResult> stop_device(AudioDevice d) override {
    calls.push_back("stop " + key(d));
    recording.erase(key(d));
    co_return OpResult{};
  }
  awaitable<OpResult> stop_and_remove_device(std::string n) override {
    calls.push_back("stop_and_remove " + n);
    enabled.erase(n);
    recording.erase(n);
    co_return OpResult{};
  }
  awaitable<OpResult> cleanup_stale_device(std::string n) override {
    calls.push_back("cleanup " + n);
    finished.erase(n);
    recording.erase(n);
    co_return OpResult{};
  }
  std::vector<AudioDevice> recording_devices() override {
    std::vector<AudioDevice> v;
    for (const auto& k : recording) v.push_back(*parse_device(k));
    for (const auto& k : finished) v.push_back(*parse_device(k));
    return v;
  }
  std::vector<AudioDevice> finished_recordings() override {
    std::vector<AudioDevice> v;
    for (const auto& k : finished) v.push_back(*parse_device(k));
    return v;
  }
  bool running_flag(const AudioDevice& d) override { return recording.contains(key(d)); }
  bool device_is_recording(const AudioDevice& d) override { return recording.contains(key(d)); }
  awaitable<std::expected<std::vector<AudioDevice>, std::string>> list_devices() override { co_return listed; }
  awaitable<std::expected<AudioDevice, std::string>> default_input() override {
    if (!def_in) co_return std::unexpected(std::string("No default input device detected"));
    co_return *def_in;
  }
  awaitable<std::expected<AudioDevice, std::string>> default_output() override {
    if (!def_out) co_return std::unexpected(def_out_error);
    co_return *def_out;
  }
  std::expected<AudioDevice, std::string> parse_device(std::string_view t) override {
    for (auto [suffix, type] : {std::pair{" (input)", DeviceType::Input}, std::pair{" (output)", DeviceType::Output}}) {
      std::string_view s(suffix);
      if (t.size() > s.size() && t.ends_with(s))
        return AudioDevice{std::string(t.substr(0, t.size() - s.size())), type};
    }
    return std::unexpected(std::string("no direction"));
  }
  awaitable<bool> handler_dead(CentralHandler which) override {
    co_return which == CentralHandler::AudioReceiver&& audio_dead;
  }
  awaitable<DeadHandlerRestart> restart_if_dead(CentralHandler which) override {
    if (which != CentralHandler::AudioReceiver || !audio_dead) co_return DeadHandlerRestart::Alive;
    ++restarts;
    calls.push_back("restart audio handler");
    co_return DeadHandlerRestart::Restarted;
  }
  awaitable<HandlerRestartReport> restart_handlers_for_capability_refresh() override {
    ++capability_restarts;
    HandlerRestartReport r;
    r.audio_receiver_restarted = r.transcription_receiver_restarted = true;
    co_return r;
  }
  awaitable<bool> refresh_model_capabilities() override { co_return std::exchange(capabilities_changed, false); }
  awaitable<void> backfill_speakers() override {
    ++backfills;
    co_return;
  }
  void publish(std::string_view e, const nlohmann::ordered_json& p) override { events.emplace_back(std::string(e), p); }

  std::vector<std::string> take_calls() { return std::exchange(calls, {}); }
};

class DeviceMonitor : public ::testing::Test {
 protected:
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  db::test::TestRuntime rt{clock};
  FakeHost host;
  MonitorState state;
  std::shared_ptr<testing::LogCapture> logs = testing::LogCapture::install();

  void SetUp() override { events::AUDIO_INVALIDATE_REQUESTED = false; }
  void TearDown() override {
    events::AUDIO_INVALIDATE_REQUESTED = false;
    log::install(nullptr);
  }
  void begin() { state = rt.run(initial_monitor_state(host)); }
  // One cycle, then the 2 s pause.
  void cycle() {
    rt.run(run_monitor_cycle(host, state));
    clock->advance(kMonitorCycle);
  }
};

TEST_F(DeviceMonitor, InvalidationStopsEveryEnabledDeviceOnlyWhileRunning) {
  host.enabled = {"Mic (input)", "System Audio (output)", "junk"};
  host.recording = {"Mic (input)", "System Audio (output)"};
  host.listed = {in("Mic"), out("System Audio")};
  begin();
  events::AUDIO_INVALIDATE_REQUESTED = true;
  host.running = false;
  cycle();
  EXPECT_TRUE(host.calls.empty());
  EXPECT_TRUE(events::AUDIO_INVALIDATE_REQUESTED.load()) << "a stopped manager leaves the request for later";

  host.running = true;
  cycle();
  EXPECT_EQ(host.take_calls(), (std::vector<std::string>{"stop Mic (input)", "stop System Audio (output)"}));
  EXPECT_FALSE(events::AUDIO_INVALIDATE_REQUESTED.load());
  EXPECT_EQ(host.enabled.size(), 3u) << "devices stay enabled";
  cycle();
  const auto calls = host.take_calls();
  EXPECT_EQ(std::ranges::count(calls, "start Mic (input)"), 1);
  EXPECT_EQ(std::ranges::count(calls, "start System Audio (output)"), 1);
}

TEST_F(DeviceMonitor, EmptyListingDisconnectsNothing) {
  host.enabled = {"Mic (input)"};
  host.recording = {"Mic (input)"};
  begin();
  cycle();
  EXPECT_TRUE(logs->contains("device list returned empty"));
  EXPECT_TRUE(std::ranges::none_of(host.calls, [](auto& c) { return c.starts_with("stop"); }));
}

TEST_F(DeviceMonitor, LegacyEntriesAreDroppedAndMigratedOnce) {
  host.enabled = {" Default ", "default mic", "DELL Display (output)", "DELL Display (input)"};
  host.listed = {out("System Audio"), in("DELL Display")};
  begin();
  cycle();
  const auto calls = host.take_calls();
  EXPECT_EQ(calls[0], "remove  Default ");
  EXPECT_EQ(calls[1], "stop_and_remove DELL Display (output)");
  EXPECT_EQ(calls[2], "start System Audio (output)");
  EXPECT_TRUE(host.enabled.contains("default mic")) << "only the bare sentinel is legacy";
  EXPECT_TRUE(host.enabled.contains("DELL Display (input)"));
  EXPECT_TRUE(logs->contains("migrating legacy output devices [\"DELL Display (output)\"] → System Audio (output)"));
  host.enabled.insert("Other Display (output)");
  cycle();
  EXPECT_EQ(std::ranges::count(host.take_calls(), "stop_and_remove Other Display (output)"), 0) << "first cycle only";
}

TEST_F(DeviceMonitor, StaleRecordingsAreCleanedAndRestartedUnlessUserDisabled) {
  host.enabled = {"Mic (input)", "Cam (input)"};
  host.listed = {in("Mic"), in("Cam")};
  host.finished = {"Mic (input)", "Cam (input)"};
  host.user_disabled = {"Cam (input)"};
  begin();
  cycle();
  const auto calls = host.take_calls();
  EXPECT_EQ(calls[0], "cleanup Cam (input)");
  EXPECT_EQ(calls[1], "cleanup Mic (input)");
  EXPECT_EQ(calls[2], "start Mic (input)") << "the pending restart";
  EXPECT_TRUE(logs->contains("[DEVICE_RECOVERY] successfully restarted device Mic (input)"));
  EXPECT_EQ(std::ranges::count(calls, "start Cam (input)"), 0);
  EXPECT_TRUE(state.pending_restarts.empty());
}

TEST_F(DeviceMonitor, UnpluggedDeviceIsRetriedUntilItReturns) {
  host.enabled = {"USB (input)", "Mic (input)"};
  host.recording = {"USB (input)", "Mic (input)"};
  host.listed = {in("Mic")};
  host.start_errors["USB (input)"] = {"device USB (input) not found"};
  begin();
  cycle();
  EXPECT_EQ(logs->count("Device USB (input) disconnected"), 1u);
  EXPECT_FALSE(host.enabled.contains("USB (input)"));
  cycle();
  cycle();
  EXPECT_EQ(logs->count("Device USB (input) disconnected"), 1u) << "logged once";
  EXPECT_GE(logs->count("[DEVICE_RECOVERY] failed to restart device USB (input)"), 2u);
  host.listed.push_back(in("USB"));
  host.start_errors["USB (input)"] = {""};
  cycle();
  EXPECT_TRUE(host.enabled.contains("USB (input)"));
  EXPECT_TRUE(state.pending_restarts.empty());
}

TEST_F(DeviceMonitor, StartErrorsAreClassifiedByText) {
  struct Case {
    std::string error;
    log::Level level;
    std::string line;
  };
  const std::vector<Case> cases{
      {"Device X (input) already running.", log::Level::trace, ""},
      {"device X (input) not found", log::Level::trace, ""},
      {"SCK callback never fired", log::Level::warn, "device check transient error (will retry): "},
      {"user declined TCCs for app", log::Level::warn, "device check: permission not granted (will retry): "},
      {"Screen recording permission denied", log::Level::warn, "device check: permission not granted (will retry): "},
      {"boom", log::Level::error, "device check error: "},
  };
  for (const auto& c : cases) {
    FakeHost h;
    h.enabled = {"X (input)"};
    h.listed = {in("X")};
    h.start_errors["X (input)"] = {c.error};
    logs->clear();
    auto st = rt.run(initial_monitor_state(h));
    rt.run(run_monitor_cycle(h, st));
    if (c.line.empty()) {
      EXPECT_FALSE(logs->contains(c.error)) << c.error;
    } else {
      EXPECT_TRUE(logs->has(c.level, c.line + c.error)) << c.error;
    }
  }
}

TEST_F(DeviceMonitor, InputSwitchStartsTheNewDefaultBeforeStoppingTheOld) {
  host.follow_defaults = true;
  host.enabled = {"Old (input)", "Speakers (output)"};
  host.recording = {"Old (input)", "Speakers (output)"};
  host.listed = {in("Old"), in("New"), out("Speakers")};
  host.def_in = in("Old");
  host.def_out = out("Speakers");
  begin();
  cycle();
  host.take_calls();

  // A switch whose start fails keeps the old input recording.
  host.def_in = in("New");
  host.start_errors["New (input)"] = {"Failed to build input stream", ""};
  cycle();
  auto calls = host.take_calls();
  EXPECT_EQ(calls.front(), "start New (input)");
  EXPECT_EQ(std::ranges::count(calls, "stop_and_remove Old (input)"), 0);
  EXPECT_TRUE(host.recording.contains("Old (input)"));
  EXPECT_TRUE(
      logs->contains("failed to start new default input New (input): Failed to build input stream (will back off)"));

  // The next switch succeeds: the new input first, then the old one goes.
  host.def_in = in("Old");
  cycle();
  host.def_in = in("New");
  cycle();
  calls = host.take_calls();
  const auto start = std::ranges::find(calls, "start New (input)");
  const auto stop = std::ranges::find(calls, "stop_and_remove Old (input)");
  ASSERT_NE(start, calls.end());
  ASSERT_NE(stop, calls.end());
  EXPECT_LT(start, stop);
  EXPECT_EQ(host.enabled, (DeviceSet{"New (input)", "Speakers (output)"}));
}

TEST_F(DeviceMonitor, OutputSwitchKeepsOldOutputsOnFailure) {
  host.follow_defaults = true;
  host.enabled = {"Mic (input)", "A (output)"};
  host.recording = {"Mic (input)", "A (output)"};
  host.listed = {in("Mic"), out("A"), out("B")};
  host.def_in = in("Mic");
  host.def_out = out("A");
  begin();
  cycle();
  host.def_out = out("B");
  host.start_errors["B (output)"] = {"boom", ""};
  cycle();
  EXPECT_TRUE(host.enabled.contains("A (output)"));
  EXPECT_TRUE(logs->contains("failed to start new default output B (output): boom — keeping old devices running"));
  host.def_out = out("A");
  cycle();
  host.def_out = out("B");
  cycle();
  EXPECT_EQ(host.enabled, (DeviceSet{"Mic (input)", "B (output)"}));
  EXPECT_TRUE(logs->contains("[DEVICE_RECOVERY] stopping old output device: A (output)"));
}

TEST_F(DeviceMonitor, OutputRetryDelays) {
  std::vector<std::int64_t> transient, permanent;
  for (std::uint32_t a = 0; a <= 8; ++a) {
    transient.push_back(output_retry_delay(a, false).count());
    permanent.push_back(output_retry_delay(a, true).count());
  }
  EXPECT_EQ(transient, (std::vector<std::int64_t>{0, 2, 4, 8, 8, 8, 8, 8, 8}));
  EXPECT_EQ(permanent, (std::vector<std::int64_t>{0, 2, 4, 8, 16, 32, 64, 120, 120}));
}

TEST_F(DeviceMonitor, OutputWatchdogBacksOffOnTheClock) {
  host.follow_defaults = true;
  host.def_in = in("Mic");
  host.enabled = {"Mic (input)"};
  host.recording = {"Mic (input)"};
  host.listed = {in("Mic")};
  host.def_out_error = "no display audio device found";
  begin();
  const auto t0 = clock->now();
  std::vector<std::int64_t> attempts_at;
  std::uint32_t seen = 0;
  for (int i = 0; i < 200; ++i) {
    cycle();
    if (state.output_attempts != seen) {
      seen = state.output_attempts;
      attempts_at.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock->now() - t0).count() - 2);
    }
  }
  // Each attempt comes at the first 2 s cycle once its delay has passed.
  std::vector<std::int64_t> gaps;
  for (std::size_t i = 1; i < attempts_at.size() && i < 9; ++i) gaps.push_back(attempts_at[i] - attempts_at[i - 1]);
  EXPECT_EQ(gaps, (std::vector<std::int64_t>{2, 4, 8, 16, 32, 64, 120, 120}));
  EXPECT_EQ(logs->count("no output device available (attempt"), 3u) << "attempts 1 to 3 only, so far";
  EXPECT_TRUE(logs->contains("(attempt 1, permanent, next retry in 2s): no display audio device found"));
}

TEST_F(DeviceMonitor, PinnedFallbackEngagesAtTwentySecondsAndClears) {
  host.enabled = {"Headset (input)"};
  host.listed = {in("Headset"), in("Built-in")};
  host.def_in = in("Built-in");
  host.start_errors["Headset (input)"] = {"device Headset (input) not found"};
  begin();
  cycle();  // first seen missing at t0
  const auto t0 = state.missing_since.at("Headset (input)");
  // 19.999 s: not yet.
  clock->advance_to(t0 + std::chrono::milliseconds(19'999));
  rt.run(run_monitor_cycle(host, state));
  EXPECT_FALSE(state.fallback);
  EXPECT_TRUE(host.events.empty());
  clock->advance_to(t0 + std::chrono::seconds(20));
  rt.run(run_monitor_cycle(host, state));
  ASSERT_TRUE(state.fallback);
  EXPECT_TRUE(state.fallback->started_by_us);
  ASSERT_EQ(host.events.size(), 1u);
  EXPECT_EQ(host.events[0].first, "audio_device_fallback_engaged");
  EXPECT_EQ(host.events[0].second.dump(),
            R"j({"state":"engaged","pinned_device":"Headset (input)","fallback_device":"Built-in (input)"})j");
  EXPECT_TRUE(
      logs->contains("[PINNED_FALLBACK] pinned input 'Headset (input)' missing > 20s, capturing from system "
                     "default 'Built-in (input)' until it returns"));

  // The headset comes back and records again.
  host.start_errors["Headset (input)"] = {""};
  clock->advance(kMonitorCycle);
  rt.run(run_monitor_cycle(host, state));  // step 13 starts it
  rt.run(run_monitor_cycle(host, state));  // the fallback sees it recording
  EXPECT_FALSE(state.fallback);
  ASSERT_EQ(host.events.size(), 2u);
  EXPECT_EQ(host.events[1].first, "audio_device_fallback_cleared");
  EXPECT_EQ(host.events[1].second["state"], "cleared");
  EXPECT_EQ(std::ranges::count(host.calls, "stop_and_remove Built-in (input)"), 1);
  EXPECT_TRUE(
      logs->contains("clearing fallback 'Built-in (input)' for pinned 'Headset (input)': pinned input returned"));
}

TEST_F(DeviceMonitor, PinnedFallbackRefusesAUserDisabledDefaultOnce) {
  host.enabled = {"Headset (input)"};
  host.listed = {in("Built-in")};
  host.def_in = in("Built-in");
  host.user_disabled = {"Built-in (input)"};
  host.start_errors["Headset (input)"] = {"device Headset (input) not found"};
  begin();
  for (int i = 0; i < 15; ++i) cycle();
  EXPECT_FALSE(state.fallback);
  EXPECT_EQ(logs->count("but system default 'Built-in (input)' is user-disabled — no fallback engaged"), 1u);
}

TEST_F(DeviceMonitor, HandlerRestartStormSuspendsRecovery) {
  host.enabled = {"Mic (input)"};
  host.recording = {"Mic (input)"};
  host.listed = {in("Mic")};
  host.audio_dead = true;
  begin();
  for (int i = 0; i < 5; ++i) cycle();
  EXPECT_EQ(host.restarts, 3) << "the third restart inside 5 min suspends the rest";
  EXPECT_TRUE(state.restarts_suspended);
  EXPECT_TRUE(logs->contains("central audio handlers restarted 3 times in 5 min — stopping recovery"));
  // A capability change meanwhile waits, and is applied once the window empties.
  host.capabilities_changed = true;
  clock->advance(std::chrono::seconds(30));
  cycle();
  EXPECT_TRUE(state.capability_restart_pending);
  EXPECT_EQ(host.capability_restarts, 0);
  EXPECT_EQ(host.backfills, 1);
  host.audio_dead = false;
  clock->advance(std::chrono::seconds(300));
  cycle();
  EXPECT_FALSE(state.restarts_suspended);
  EXPECT_EQ(host.capability_restarts, 1);
  EXPECT_FALSE(state.capability_restart_pending);
}

TEST_F(DeviceMonitor, CapabilityChangeRestartsHandlersAndBackfillsOnce) {
  host.enabled = {"Mic (input)"};
  host.recording = {"Mic (input)"};
  host.listed = {in("Mic")};
  begin();
  cycle();  // the first capability check, nothing changed
  host.capabilities_changed = true;
  for (int i = 0; i < 14; ++i) cycle();  // 28 s: not yet due
  EXPECT_EQ(host.capability_restarts, 0);
  cycle();
  EXPECT_EQ(host.capability_restarts, 1);
  EXPECT_EQ(host.backfills, 1);
  EXPECT_TRUE(logs->contains("model capabilities changed after background download; restarting central handlers"));
}

}  // namespace
}  // namespace vistrel::audio
