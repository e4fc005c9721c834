// Audio in the `record` start-up: the devices it picks, the delayed start and its DRM check, the
// served metrics and health, and a run with audio off. The command runs in this process on
// virtual time, over the scripted device layer.
#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vistrel/audio/audio_manager/manager.hpp"
#include "vistrel/audio/core/device_list.hpp"
#include "vistrel/db/sqlite.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/dravel/scripted.hpp"
#include "vistrel/engine/record/record.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/events/flags.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/time.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/vault/manager.hpp"

#include "../record_support.hpp"

namespace vistrel::engine::record {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kDevices = R"({
  "default_input": "mic",
  "devices": [
    {"id": "mic", "name": "USB Mic", "input": [{"channels": 1, "min_rate": 16000, "max_rate": 16000, "kind": "f32"}],
     "block_frames": 160},
    {"id": "sys", "host": "system_audio", "name": "Built-in Output", "input": [{"channels": 2, "min_rate": 48000}],
     "block_frames": 480}
  ]})";

struct ScriptedDevices {
  ScriptedDevices() {
    auto b = dravel::make_scripted_backend(kDevices);
    if (!b) throw std::runtime_error(b.error());
    dravel::set_default_backend(*b);
    audio::reset_device_list_cache_for_tests();
  }
  ~ScriptedDevices() {
    dravel::set_default_backend(nullptr);
    audio::reset_device_list_cache_for_tests();
  }
};

TEST(AudioStartup, DeviceSelectionTable) {
  ScriptedDevices devices;
  auto logs = test::Capture::install();
  auto with_default = [] { return std::optional<std::string>("USB Mic"); };
  auto without_default = [] { return std::optional<std::string>(); };
  struct Case {
    std::vector<std::string> configured;
    bool follow_default;
    bool has_default;
    std::vector<std::string> picked;
  };
  const std::vector<Case> cases{
      {{}, false, true, {"USB Mic (input)"}},
      {{"Other (input)"}, true, true, {"USB Mic (input)"}},
      {{"Default"}, false, true, {"USB Mic (input)"}},
      {{"default", "Other (input)"}, false, true, {"Other (input)"}},
      {{"Other (input)", "System Audio (output)"}, false, true, {"Other (input)", "System Audio (output)"}},
      {{"Nowhere"}, false, true, {}},
      {{}, false, false, {}},
  };
  for (const auto& c : cases) {
    logs->clear();
    auto picked = select_audio_devices(c.configured, c.follow_default,
                                       c.has_default ? std::function(with_default) : std::function(without_default));
    EXPECT_EQ(picked, c.picked) << fmt::format("{}", fmt::join(c.configured, ","));
    EXPECT_EQ(logs->contains("no audio devices available."), c.picked.empty());
  }
  EXPECT_FALSE(select_audio_devices({"Nowhere"}, false, with_default).size());
  EXPECT_TRUE(logs->contains("skipping unparseable audio device 'Nowhere': "));
  log::install(nullptr);
}

// Counts what the start-up asks of audio.
class FakeAudio final : public AudioService {
 public:
  std::shared_ptr<runtime::VirtualClock> clock;
  std::atomic<int> starts{0}, drm_stops{0}, stops{0};
  std::atomic<bool> fail_start{false};
  runtime::Instant started_at{};
  boost::asio::awaitable<std::expected<void, std::string>> start() override {
    started_at = clock->now();
    ++starts;
    if (fail_start) co_return std::unexpected(std::string("no devices today"));
    co_return std::expected<void, std::string>{};
  }
  boost::asio::awaitable<std::expected<void, std::string>> stop() override {
    ++stops;
    co_return std::expected<void, std::string>{};
  }
  boost::asio::awaitable<void> shutdown() override { co_return; }
  boost::asio::awaitable<std::expected<void, std::string>> stop_output_devices_for_drm() override {
    ++drm_stops;
    co_return std::expected<void, std::string>{};
  }
};

TEST(AudioStartup, StartTaskWaitsTenSecondsThenChecksDrm) {
  struct Case {
    bool pause_setting, drm_on, fail;
    int drm_stops;
  };
  for (auto c : {Case{true, true, false, 1}, Case{false, true, false, 0}, Case{true, false, false, 0},
                 Case{true, true, true, 0}}) {
    auto clock = std::make_shared<runtime::VirtualClock>();
    runtime::RuntimeOptions o;
    o.worker_threads = 2;
    o.clock = clock;
    auto rt = std::move(*runtime::Runtime::create(std::move(o)));
    auto audio = std::make_shared<FakeAudio>();
    audio->clock = clock;
    audio->fail_start = c.fail;
    events::DRM_CONTENT_PAUSED = c.drm_on;
    const auto t0 = clock->now();
    auto task = rt->spawn("start", audio_manager_start_task(audio, c.pause_setting));
    ASSERT_TRUE(clock->wait_for_timers(1));
    clock->advance(9999ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(audio->starts, 0);
    clock->advance(1ms);
    (void)rt->block_on(task.join());
    EXPECT_EQ(audio->starts, 1);
    EXPECT_EQ(audio->started_at - t0, 10s);
    EXPECT_EQ(audio->drm_stops, c.drm_stops);
  }
  events::DRM_CONTENT_PAUSED = false;
}

bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

constexpr std::string_view kKey = "vl-0123456789abcdef0123456789abcdef";

// A plain GET with the API key; the status and the body.
std::pair<int, std::string> get(std::uint16_t port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {0, ""};
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + std::string(kKey) +
                          "\r\nConnection: close\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), 0);
  std::string resp;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) resp.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const auto sp = resp.find(' ');
  const int status = sp == std::string::npos ? 0 : std::atoi(resp.c_str() + sp + 1);
  const auto body = resp.find("\r\n\r\n");
  return {status, body == std::string::npos ? "" : resp.substr(body + 4)};
}

// One `record` run over the scripted devices, ended by SIGUSR2.
class AudioRun {
 public:
  AudioRun() {
    runtime::RuntimeOptions o;
    o.worker_threads = 4;
    o.clock = clock;
    rt = std::move(*runtime::Runtime::create(std::move(o)));
  }
  ~AudioRun() {
    if (thread.joinable()) {
      ::kill(::getpid(), SIGUSR2);
      for (int i = 0; i < 300 && !finished; ++i) {
        clock->advance(1s);
        std::this_thread::sleep_for(10ms);
      }
      thread.join();
    }
  }
  void start(std::vector<std::string> extra = {}) {
    cli::RecordArgs args;
    args.data_dir = dir.path().string();
    args.port = port;
    args.disable_vision = true;
    args.disable_telemetry = true;
    args.retention_days = 0;
    for (const auto& e : extra) {
      if (e == "--disable-audio") args.disable_audio = true;
      if (e == "--disable-meeting-detector") args.disable_meeting_detector = true;
    }
    cli::RecordExplicitFlags flags;
    if (!audio_devices.empty()) {
      args.audio_device = audio_devices;
      flags.audio_device = true;
    }
    RecordDeps deps;
    deps.env = core::map_env_reader({{"HOME", dir.path().string()},
                                     {"VISTREL_ANALYTICS_ID", ""},
                                     {"VISTREL_NO_UPDATE_CHECK", "1"},
                                     {"VISTREL_API_KEY", std::string(kKey)}});
    deps.permissions = PermissionProbe::scripted({PermissionState{}});
    deps.write_stderr = [](std::string_view) {};
    deps.stop_signals = {SIGUSR2};
    deps.audio = audio;
    deps.serving_state = [this](const std::shared_ptr<server::AppState>& st) { state = st; };
    thread = std::thread([this, args = std::move(args), flags, deps = std::move(deps)]() mutable {
      auto r = rt->block_on(run_record(std::move(args), flags, dir.path(), std::move(deps)));
      result = r ? *r : EngineResult(std::unexpected(EngineError(r.error().to_string())));
      finished = true;
    });
  }
  bool wait_serving() {
    for (int i = 0; i < 1500 && !finished; ++i) {
      if (accepts(port)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void stop() {
    ::kill(::getpid(), SIGUSR2);
    for (int i = 0; i < 300 && !finished; ++i) {
      clock->advance(1s);
      std::this_thread::sleep_for(10ms);
    }
    thread.join();
  }
  std::string log_text() const {
    log::flush();
    std::string out;
    for (const auto& f : fs::directory_iterator(dir.path()))
      if (f.path().extension() == ".log") {
        std::ifstream in(f.path(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        out += s.str();
      }
    return out;
  }

  test::TempDir dir;
  std::uint16_t port = test::free_port();
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::unique_ptr<runtime::Runtime> rt;
  std::shared_ptr<AudioService> audio;  // null: the real service
  std::vector<std::string> audio_devices;
  std::shared_ptr<server::AppState> state;
  std::optional<EngineResult> result;
  std::atomic<bool> finished{false};
  std::thread thread;
};

TEST(AudioStartup, ServesMetricsAndHealthAndStartsAfterTenSeconds) {
  ScriptedDevices devices;
  AudioRun run;
  auto fake = std::make_shared<FakeAudio>();
  fake->clock = run.clock;
  run.audio = fake;
  run.audio_devices = {"USB Mic (input)"};
  run.start();
  ASSERT_TRUE(run.wait_serving()) << run.log_text();
  ASSERT_TRUE(run.state);
  ASSERT_TRUE(run.state->audio_manager);
  EXPECT_FALSE(run.state->audio_disabled);

  auto [status, body] = get(run.port, "/audio/metrics");
  EXPECT_EQ(status, 200) << body;
  auto metrics = nlohmann::json::parse(body, nullptr, false);
  ASSERT_TRUE(metrics.is_object()) << body;
  EXPECT_EQ(metrics.size(), 25u);

  // The manager's device shows in /health.
  auto m = run.state->audio_manager;
  ASSERT_TRUE(run.rt->block_on(m->start_device({"USB Mic", audio::DeviceType::Input})).value());
  auto [hs, hbody] = get(run.port, "/health");
  EXPECT_NE(hbody.find("USB Mic (input)"), std::string::npos) << hbody;

  EXPECT_EQ(fake->starts, 0);
  run.clock->advance(10s);
  for (int i = 0; i < 200 && fake->starts == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fake->starts, 1);
  run.stop();
  ASSERT_TRUE(run.result && *run.result) << run.log_text();
  EXPECT_EQ(fake->stops, 1);
}

TEST(AudioStartup, ALockedStartStartsAudioOnlyAfterTheUnlock) {
  ScriptedDevices devices;
  AudioRun run;
  constexpr std::string_view kPassword = "correct horse";
  auto vault_mgr = vault::VaultManager::create(run.dir.path());
  // On real time: the lock's own waits are not the engine's.
  auto real_rt = std::move(*runtime::Runtime::create(runtime::RuntimeOptions{}));
  auto locked = real_rt->block_on([vault_mgr, kPassword]() -> boost::asio::awaitable<bool> {
    if (!co_await vault_mgr->setup(std::string(kPassword))) co_return false;
    if (!co_await vault_mgr->lock(std::string(kPassword))) co_return false;
    co_await vault_mgr->wait_idle();
    co_return vault::is_locked(vault_mgr->status());
  }());
  ASSERT_TRUE(locked && *locked);

  auto fake = std::make_shared<FakeAudio>();
  fake->clock = run.clock;
  run.audio = fake;
  run.audio_devices = {"USB Mic (input)"};
  run.start();
  ASSERT_TRUE(run.wait_serving()) << run.log_text();
  run.clock->advance(30s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fake->starts, 0) << "no audio while the database is encrypted";

  auto st = run.state;
  ASSERT_TRUE(st && st->vault_manager);
  // The unlock's own steps wait on the engine's (virtual) time: moved along below.
  auto unlock = run.rt->spawn("unlock", [st, kPassword]() -> boost::asio::awaitable<bool> {
    co_return (co_await st->vault_manager->unlock(std::string(kPassword))).has_value();
  }());
  for (int i = 0; i < 600 && fake->starts == 0; ++i) {
    run.clock->advance(100ms);
    std::this_thread::sleep_for(10ms);
  }
  auto unlocked = run.rt->block_on(unlock.join());
  ASSERT_TRUE(unlocked && *unlocked);
  EXPECT_EQ(vault::vault_state_name(st->vault_manager->status()), "unlocked");
  EXPECT_EQ(fake->starts, 1) << run.log_text();
  st.reset();
  run.state.reset();
  run.stop();
  ASSERT_TRUE(run.result && *run.result) << run.log_text();
}

TEST(AudioStartup, DisabledAudioStartsNothingAndStillSaysStopped) {
  ScriptedDevices devices;
  AudioRun run;
  run.start({"--disable-audio"});
  ASSERT_TRUE(run.wait_serving()) << run.log_text();
  ASSERT_TRUE(run.state && run.state->audio_manager) << "built all the same";
  EXPECT_TRUE(run.state->audio_disabled);
  run.clock->advance(20s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(run.rt->block_on(run.state->audio_manager->status()).value(), audio::AudioManagerStatus::Stopped);
  run.state.reset();
  run.stop();
  ASSERT_TRUE(run.result && *run.result) << run.log_text();
  const auto text = run.log_text();
  EXPECT_EQ(text.find("audio manager started"), std::string::npos);
  EXPECT_NE(text.find("meeting watcher skipped because audio capture is disabled"), std::string::npos);
  EXPECT_EQ(text.find("meeting v2: "), std::string::npos);
  const auto stopped = text.find("audio manager stopped");
  ASSERT_NE(stopped, std::string::npos) << text;
  EXPECT_LT(stopped, text.find("shutdown complete"));
}

// The meeting watcher: with audio on, the manager holds the meeting state and the detector runs
// (a manual meeting of the previous run is reattached and ended with "shutdown" before the
// database closes); switched off, neither.
TEST(AudioStartup, TheMeetingWatcherRunsWithAudioAndEndsItsMeetingAtShutdown) {
  ScriptedDevices devices;
  auto run_once = [](const std::optional<fs::path>& db_from, std::vector<std::string> extra,
                     const std::function<void(AudioRun&)>& seed, bool& had_state) {
    auto run = std::make_unique<AudioRun>();
    auto fake = std::make_shared<FakeAudio>();
    fake->clock = run->clock;
    run->audio = fake;
    run->audio_devices = {"USB Mic (input)"};
    if (db_from) fs::copy_file(*db_from, run->dir.path() / "db.sqlite");
    if (seed) seed(*run);
    run->start(std::move(extra));
    EXPECT_TRUE(run->wait_serving()) << run->log_text();
    had_state = run->state && run->rt->block_on(run->state->audio_manager->meeting_detector()).value() != nullptr;
    run->state.reset();
    run->stop();
    EXPECT_TRUE(run->result && *run->result) << run->log_text();
    return run;
  };
  bool had_state = false;
  auto first = run_once(std::nullopt, {}, {}, had_state);
  EXPECT_TRUE(had_state);
  const fs::path first_db = first->dir.path() / "db.sqlite";

  // A manual meeting started an hour before the next run's clock.
  auto seed = [](AudioRun& r) {
    auto c = db::Connection::open((r.dir.path() / "db.sqlite").string(), db::OpenOptions{});
    ASSERT_TRUE(c) << c.error().to_string();
    const auto start = std::chrono::time_point_cast<std::chrono::nanoseconds>(r.clock->system_now()) - 1h;
    ASSERT_TRUE(
        c->execute("INSERT INTO meetings (meeting_start, meeting_app, detection_source) VALUES (?1, "
                   "'manual', 'manual')",
                   db::format_db_timestamp(start)));
  };
  auto end_reason = [](const fs::path& db_file) {
    auto c = db::Connection::open(db_file.string(), db::OpenOptions{});
    auto r = db::query_one<std::optional<std::string>>(*c, "SELECT end_reason FROM meetings WHERE id = 1");
    return r ? r->value_or("(open)") : "(none)";
  };
  auto off = run_once(first_db, {"--disable-meeting-detector"}, seed, had_state);
  EXPECT_FALSE(had_state);
  EXPECT_EQ(end_reason(off->dir.path() / "db.sqlite"), "(open)");
  auto on = run_once(off->dir.path() / "db.sqlite", {}, {}, had_state);
  EXPECT_TRUE(had_state);
  EXPECT_EQ(end_reason(on->dir.path() / "db.sqlite"), "shutdown") << on->log_text();
  const auto text = on->log_text();
  EXPECT_NE(text.find("reattached active meeting on watcher start (id=1, app=manual)"), std::string::npos) << text;
  EXPECT_LT(text.find("shutdown received, exiting detection loop"), text.find("shutdown complete"));
}

TEST(AudioStartup, DeepgramWithoutAKeyEndsTheCommandWithAnError) {
  ScriptedDevices devices;
  AudioRun run;
  {
    std::ofstream store(run.dir.path() / "store.bin");
    store << R"({"settings": {"audioTranscriptionEngine": "deepgram"}})";
  }
  run.start();
  run.thread.join();
  ASSERT_TRUE(run.result);
  ASSERT_FALSE(*run.result);
  EXPECT_NE(run.result->error().report().find("Deepgram API key is required for Deepgram transcription engine"),
            std::string::npos)
      << run.result->error().report();
}

}  // namespace
}  // namespace vistrel::engine::record
