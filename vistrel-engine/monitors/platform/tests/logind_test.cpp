// The logind session layer and the power-profiles reading against fake-system-bus on a private
// system bus (DBUS_SYSTEM_BUS_ADDRESS, started by scripts/with-xvfb.sh --system-bus).
#include <atomic>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "vistrel/engine/monitors/platform/session.hpp"
#include "vistrel/engine/power/power_source.hpp"
#include "vistrel/testing/eventually.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/scoped_env.hpp"

namespace vistrel::engine::monitors::platform {
namespace {

std::string fake() {
  const char* p = std::getenv("VISTREL_FAKE_SYSTEM_BUS");
  return p ? p : "fake-system-bus";
}

// Runs one control command; its standard output.
std::string drive(const std::string& args) {
  std::string out;
  FILE* f = ::popen((fake() + " " + args).c_str(), "r");
  if (!f) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, f)) out += buf;
  EXPECT_EQ(::pclose(f), 0) << args;
  return out;
}

struct Counts {
  std::atomic<int> locked{0}, unlocked{0}, will_sleep{0}, did_wake{0};
  std::atomic<int> held_during_sleep{-1};
};

class Logind : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) GTEST_SKIP() << "needs scripts/with-xvfb.sh --system-bus";
    drive("session yes");
    drive("unlock-quiet");
  }
  SessionCallbacks callbacks(Counts& c) {
    SessionCallbacks cb;
    cb.locked = [&c] { ++c.locked; };
    cb.unlocked = [&c] { ++c.unlocked; };
    cb.will_sleep = [&c] {
      // The delay lock is still held while will-sleep's steps run.
      c.held_during_sleep = std::stoi(drive("inhibitors"));
      ++c.will_sleep;
    };
    cb.did_wake = [&c] { ++c.did_wake; };
    return cb;
  }
};

TEST_F(Logind, LockedHintWithAndWithoutItsSignal) {
  auto s = make_logind_session();
  Counts c;
  ASSERT_TRUE(s->start(callbacks(c)));
  EXPECT_TRUE(s->tracks_lock());
  EXPECT_FALSE(s->screen_locked());
  drive("lock");
  ASSERT_TRUE(vistrel::testing::eventually([&] { return c.locked == 1; }));
  EXPECT_TRUE(s->screen_locked());
  drive("unlock");
  ASSERT_TRUE(vistrel::testing::eventually([&] { return c.unlocked == 1; }));
  // A change without its signal: only a reading (the monitor's poll) sees it.
  drive("lock-quiet");
  EXPECT_TRUE(s->screen_locked());
  EXPECT_EQ(c.locked, 1);
  s->stop();
}

TEST_F(Logind, SleepAndWakeWithTheDelayLock) {
  auto s = make_logind_session();
  Counts c;
  ASSERT_TRUE(s->start(callbacks(c)));
  EXPECT_EQ(drive("inhibitors"), "1\n");
  drive("sleep");
  ASSERT_TRUE(vistrel::testing::eventually([&] { return c.will_sleep == 1; }));
  EXPECT_EQ(c.held_during_sleep, 1);
  ASSERT_TRUE(vistrel::testing::eventually([&] { return drive("inhibitors") == "0\n"; }));
  drive("wake");
  ASSERT_TRUE(vistrel::testing::eventually([&] { return c.did_wake == 1; }));
  EXPECT_EQ(drive("inhibitors"), "1\n");  // taken again for the next sleep
  s->stop();
  ASSERT_TRUE(vistrel::testing::eventually([&] { return drive("inhibitors") == "0\n"; }));
}

TEST_F(Logind, NoSessionMeansUnlockedAndUntracked) {
  drive("session no");
  drive("lock-quiet");
  vistrel::testing::ScopedLogCapture logs;
  auto s = make_logind_session();
  Counts c;
  ASSERT_TRUE(s->start(callbacks(c)));
  EXPECT_FALSE(s->tracks_lock());
  EXPECT_FALSE(s->screen_locked());
  EXPECT_EQ(logs->count("no login session for this process: screen lock is not tracked"), 1U) << logs->dump();
  drive("sleep");  // sleep and wake are still followed
  ASSERT_TRUE(vistrel::testing::eventually([&] { return c.will_sleep == 1; }));
  drive("wake");
  ASSERT_TRUE(vistrel::testing::eventually([&] { return c.did_wake == 1; }));
  s->stop();
}

TEST_F(Logind, PowerSaverFromTheProfilesDaemon) {
  drive("profile power-saver");
  EXPECT_EQ(power::query_power_profiles_daemon(), "power-saver");
  drive("profile balanced");
  EXPECT_EQ(power::query_power_profiles_daemon(), "balanced");
}

TEST(LogindUnreachable, NoBusIsAnError) {
  vistrel::testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vistrel-system-bus");
  auto s = make_logind_session();
  auto started = s->start({});
  EXPECT_FALSE(started);
  EXPECT_FALSE(s->screen_locked());
}

}  // namespace
}  // namespace vistrel::engine::monitors::platform
