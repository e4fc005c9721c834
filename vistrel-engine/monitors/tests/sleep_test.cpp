// Sleep, wake and screen lock over a session double: the lock flags and signals, the poll, the
// write-queue pause across sleep, the health probe after wake and the stop.
#include <atomic>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include "vistrel/core/download/testing/loopback_server.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/db/write_queue.hpp"
#include "vistrel/engine/monitors/permission_monitor.hpp"
#include "vistrel/engine/monitors/sleep_monitor.hpp"
#include "vistrel/engine/server/analytics.hpp"
#include "vistrel/events/flags.hpp"
#include "vistrel/runtime/notify.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/sck_capture/scripted.hpp"
#include "vistrel/testing/eventually.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/scoped_env.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace vistrel::engine::monitors {
namespace {

using namespace std::chrono_literals;

// The session as the tests play it: callbacks called from the test thread, as from a platform
// thread.
struct FakeSession final : platform::SessionPlatform {
  std::atomic<bool> locked{false};
  platform::SessionCallbacks cb;
  std::atomic<int> stops{0};
  std::string_view name() const override { return "scripted"; }
  bool screen_locked() override { return locked; }
  std::expected<void, std::string> start(platform::SessionCallbacks c) override {
    cb = std::move(c);
    return {};
  }
  void stop() override { ++stops; }
};

// A loopback port nothing listens on.
std::uint16_t dead_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Captured {
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<std::pair<std::string, nlohmann::json>> take() {
    std::lock_guard lk(mu);
    return std::exchange(events, {});
  }
};

struct SleepFixture : ::testing::Test {
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  db::test::TestRuntime rt{clock};
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  vistrel::testing::ScopedLogCapture logs{{.min_level = log::Level::info}};
  std::shared_ptr<Captured> analytics_events = std::make_shared<Captured>();

  void SetUp() override {
    for (auto* f : {&events::SCREEN_IS_LOCKED, &events::AUDIO_SCREEN_LOCKED, &events::CAPTURE_INVALIDATE_REQUESTED,
                    &events::AUDIO_INVALIDATE_REQUESTED})
      f->store(false);
    drain_signals();
    testing::reset_permission_monitor();
    analytics::set_enabled(true);
    analytics::set_sink([ev = analytics_events](std::string_view name, nlohmann::json&& props) {
      std::lock_guard lk(ev->mu);
      ev->events.emplace_back(std::string(name), std::move(props));
    });
  }
  void TearDown() override {
    rt.run(sleep_monitor_stop());
    analytics::set_sink(nullptr);
    analytics::set_enabled(false);
  }
  void start(std::uint16_t port = dead_port(), std::optional<std::string> key = std::nullopt,
             std::shared_ptr<sck_capture::ScreenPlatform> displays = nullptr) {
    auto body = [](SleepMonitorOptions o) -> boost::asio::awaitable<void> {
      sleep_monitor_start(std::move(o));
      co_return;
    };
    rt.run(body(SleepMonitorOptions{session, std::move(displays), port, std::move(key)}));
    ASSERT_TRUE(clock->wait_for_timers(1));  // the lock poll
  }
  // Whether the signal holds a permit (taken).
  bool signalled(runtime::Notify& n) {
    auto take = [](runtime::Notify* n) -> boost::asio::awaitable<bool> {
      co_return co_await n->notified_for(runtime::Duration::zero());
    };
    return rt.run(take(&n));
  }
  void drain_signals() {
    (void)signalled(events::SCREEN_UNLOCK_NOTIFY);
    (void)signalled(events::DISPLAY_CHANGE_NOTIFY);
  }
  // A wake, returned once its recovery task waits on the clock beside the lock poll.
  void wake() {
    const auto before = clock->pending_timers();
    session->cb.did_wake();
    ASSERT_TRUE(clock->wait_for_timers(before + 1));
  }
  void poll_once() {
    const auto before = clock->pending_timers();
    clock->advance(kLockPollInterval);
    ASSERT_TRUE(clock->wait_for_timers(before));
    std::this_thread::sleep_for(20ms);
  }
};

TEST_F(SleepFixture, LockNoticesPollAndWakeReadings) {
  struct Expect {
    bool locked, audio_locked, capture_invalidate, audio_invalidate, unlock_signal;
    const char* line;  // a log line the step writes, or nullptr
  };
  struct Step {
    const char* name;
    std::function<void(SleepFixture&)> act;
    Expect want;
  };
  const Step steps[] = {
      {"lock notice", [](SleepFixture& f) { f.session->cb.locked(); }, {true, true, false, false, false, nullptr}},
      {"unlock notice", [](SleepFixture& f) { f.session->cb.unlocked(); }, {false, false, true, false, true, nullptr}},
      {"unlock notice while unlocked",
       [](SleepFixture& f) { f.session->cb.unlocked(); },
       {false, false, false, false, false, nullptr}},
      {"locked without a notice: the poll",
       [](SleepFixture& f) {
         f.session->locked = true;
         f.poll_once();
       },
       {true, true, false, false, false, "Screen locked (session safety-net poll)"}},
      {"a missed unlock: the poll",
       [](SleepFixture& f) {
         f.session->locked = false;
         f.poll_once();
       },
       {false, false, true, false, true, "Screen unlocked (session safety-net poll)"}},
      {"sleep",
       [](SleepFixture& f) { f.session->cb.will_sleep(); },
       {true, true, false, false, false, "System is going to sleep"}},
      {"wake at the password prompt",
       [](SleepFixture& f) {
         f.clock->advance(1s);  // off the poll's beat, so the wake task's check comes second
         f.session->locked = true;
         f.wake();
       },
       {true, true, true, true, false, "Detected system wake on scripted"}},
      {"unlocked within the check delay, notice lost",
       [](SleepFixture& f) {
         f.clock->advance(kWakeCheckDelay - 1s);    // the poll still reads locked
         ASSERT_TRUE(f.clock->wait_for_timers(2));  // the poll again, beside the wake task
         std::this_thread::sleep_for(20ms);
         f.session->locked = false;
         f.clock->advance(1s);
         ASSERT_TRUE(vistrel::testing::eventually(
             [&] { return f.logs->contains("Screen unlocked after wake (session safety-net cleared"); }));
       },
       {false, false, true, false, true, "Screen unlocked after wake (session safety-net cleared SCREEN_IS_LOCKED)"}},
  };
  start();
  for (const auto& s : steps) {
    logs->clear();
    s.act(*this);
    EXPECT_EQ(events::SCREEN_IS_LOCKED.load(), s.want.locked) << s.name;
    EXPECT_EQ(events::AUDIO_SCREEN_LOCKED.load(), s.want.audio_locked) << s.name;
    EXPECT_EQ(events::CAPTURE_INVALIDATE_REQUESTED.exchange(false), s.want.capture_invalidate) << s.name;
    EXPECT_EQ(events::AUDIO_INVALIDATE_REQUESTED.exchange(false), s.want.audio_invalidate) << s.name;
    EXPECT_EQ(signalled(events::SCREEN_UNLOCK_NOTIFY), s.want.unlock_signal) << s.name;
    if (s.want.line) {
      EXPECT_EQ(logs->count(s.want.line), 1U) << s.name << "\n" << logs->dump();
    }
  }
}

TEST_F(SleepFixture, LockedAtStartIsSetBeforeAnyNotice) {
  session->locked = true;
  start();
  EXPECT_TRUE(events::SCREEN_IS_LOCKED);
  EXPECT_TRUE(events::AUDIO_SCREEN_LOCKED);
  EXPECT_EQ(logs->count("Screen is locked at startup \u2014 setting SCREEN_IS_LOCKED"), 1U);
}

TEST_F(SleepFixture, DisplayChangesInvalidateOnceCompleted) {
  auto screen = std::make_shared<sck_capture::ScriptedPlatform>(nlohmann::json::object(), std::filesystem::path("."));
  events::DISPLAY_WATCHER_ACTIVE = false;
  start(3030, std::nullopt, screen);
  EXPECT_TRUE(events::DISPLAY_WATCHER_ACTIVE);
  screen->emit_reconfiguration(1, sck_capture::kReconfigurationBegin);
  EXPECT_FALSE(events::CAPTURE_INVALIDATE_REQUESTED);
  EXPECT_FALSE(events::AUDIO_INVALIDATE_REQUESTED);
  EXPECT_FALSE(signalled(events::DISPLAY_CHANGE_NOTIFY));
  screen->emit_reconfiguration(1, 0);
  screen->emit_reconfiguration(2, 0);
  EXPECT_TRUE(events::CAPTURE_INVALIDATE_REQUESTED.exchange(false));
  EXPECT_TRUE(events::AUDIO_INVALIDATE_REQUESTED.exchange(false));
  EXPECT_TRUE(signalled(events::DISPLAY_CHANGE_NOTIFY));
  EXPECT_FALSE(signalled(events::DISPLAY_CHANGE_NOTIFY));  // one permit for both displays
}

TEST_F(SleepFixture, AWriteAfterSleepLandsFiveSecondsAfterWake) {
  vistrel::testing::TempDir dir{"sleep-db"};
  auto db = db::test::open_db(rt, (dir.path() / "db.sqlite").string());
  start();
  session->cb.will_sleep();
  EXPECT_TRUE(db::write_queue_paused());
  auto write = rt.rt().spawn("write", db->submit(db::InsertAudioChunk{"/audio/1.mp4", std::nullopt}));
  ASSERT_TRUE(vistrel::testing::eventually([&] { return logs->contains("write_queue: paused for sleep, holding 1"); }));
  clock->advance(30s);  // asleep
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(write.is_finished());
  wake();
  clock->advance(4s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(write.is_finished());
  clock->advance(1s);
  auto done = rt.run(write.join());
  ASSERT_TRUE(done && *done);
  EXPECT_FALSE(db::write_queue_paused());
  EXPECT_TRUE(rt.run(db->close()));
}

TEST_F(SleepFixture, StopDuringAPauseResumesTheQueue) {
  vistrel::testing::TempDir dir{"sleep-db"};
  auto db = db::test::open_db(rt, (dir.path() / "db.sqlite").string());
  start();
  session->cb.will_sleep();
  auto write = rt.rt().spawn("write", db->submit(db::InsertAudioChunk{"/audio/1.mp4", std::nullopt}));
  ASSERT_TRUE(vistrel::testing::eventually([&] { return logs->contains("write_queue: paused for sleep, holding 1"); }));
  wake();  // its task still waits out the check delay
  rt.run(sleep_monitor_stop());
  EXPECT_EQ(session->stops, 1);
  auto done = rt.run(write.join());
  ASSERT_TRUE(done && *done);
  // No timer needs to move: close() does not wait out the pause limit.
  EXPECT_TRUE(rt.run(db->close()));
  EXPECT_FALSE(db::write_queue_paused());
}

TEST_F(SleepFixture, WakeProbesTheConfiguredPortWithTheKey) {
  struct Case {
    const char* body;
    bool audio, vision;
  };
  // A proxy named by the environment never sees the probe or its key.
  core::download::testing::LoopbackServer proxy([](const std::string&) {
    return core::download::testing::LoopbackServer::reply(502, "Bad Gateway", "", "text/plain");
  });
  vistrel::testing::ScopedEnv http_proxy("http_proxy", proxy.url());
  vistrel::testing::ScopedEnv no_proxy("no_proxy", std::nullopt);
  for (const Case& c : {Case{R"({"frame_status":"degraded","audio_status":"ok"})", true, false},
                        Case{R"({"frame_status":"healthy","audio_status":"ok"})", true, true}}) {
    const std::string body = c.body;
    core::download::testing::LoopbackServer server([body](const std::string&) {
      return core::download::testing::LoopbackServer::reply(200, "OK", body, "application/json");
    });
    start(server.port(), "k-123");
    logs->clear();
    (void)analytics_events->take();
    wake();
    clock->advance(kWakeCheckDelay);
    ASSERT_TRUE(vistrel::testing::eventually([&] { return analytics_events->events.size() == 1; })) << c.body;
    auto ev = analytics_events->take();
    EXPECT_EQ(ev[0].first, "system_did_wake");
    EXPECT_EQ(ev[0].second, (nlohmann::json{{"platform", "linux"},
                                            {"audio_healthy_after_wake", c.audio},
                                            {"vision_healthy_after_wake", c.vision},
                                            {"check_delay_secs", 5}}));
    ASSERT_EQ(server.requests().size(), 1U);
    const auto head = server.requests()[0];
    EXPECT_TRUE(head.starts_with("GET /health HTTP/1.1\r\n")) << head;
    EXPECT_NE(head.find("Authorization: Bearer k-123\r\n"), std::string::npos) << head;
    EXPECT_EQ(logs->count("Recording degraded after wake: audio=true, vision=false"), c.vision ? 0U : 1U)
        << logs->dump();
    rt.run(sleep_monitor_stop());
  }
  EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(SleepFixture, AFailedProbeIsUnhealthy) {
  start(dead_port());
  wake();
  clock->advance(kWakeCheckDelay);
  ASSERT_TRUE(vistrel::testing::eventually([&] { return analytics_events->events.size() == 1; }));
  EXPECT_EQ(logs->count("Failed to check health after wake: "), 1U) << logs->dump();
  EXPECT_EQ(logs->count("Recording degraded after wake: audio=false, vision=false"), 1U);
}

TEST(WakeHealth, BodiesThatDoNotSayOkAreUnhealthy) {
  struct Case {
    const char* body;
    bool audio, vision;
  };
  for (const Case& c : {Case{R"({"frame_status":"ok","audio_status":"healthy"})", true, true},
                        Case{R"({"frame_status":"OK","audio_status":"ok "})", false, false},
                        Case{R"({"frame_status":"ok"})", false, true}, Case{R"({"audio_status":1})", false, false},
                        Case{"not json", false, false}, Case{R"(["ok","ok"])", false, false}, Case{"", false, false}}) {
    const auto h = wake_health_of(c.body);
    EXPECT_EQ(h.audio, c.audio) << c.body;
    EXPECT_EQ(h.vision, c.vision) << c.body;
  }
}

TEST(WakeGrace, AWakeHoldsPermissionChangesBack) {
  testing::reset_permission_monitor();
  vistrel::testing::ScopedLogCapture logs{{.min_level = log::Level::debug}};
  permission_monitor_note_wake();
  permission_check(PermissionKind::Microphone, false, "poll");
  EXPECT_EQ(logs->count("permission change suppressed (wake grace)"), 1U) << logs->dump();
  EXPECT_EQ(logs->count("permission lost"), 0U);
}

}  // namespace
}  // namespace vistrel::engine::monitors
