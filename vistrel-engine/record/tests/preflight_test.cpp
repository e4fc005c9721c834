#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vistrel/engine/record/record.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/testing/matchers.hpp"
#include "vistrel/testing/scoped_env.hpp"

#include "record_support.hpp"

using vistrel::testing::IsOk;

namespace vistrel::engine::record {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 at a free port; closed on destruction.
struct HeldPort {
  int fd = -1;
  std::uint16_t port = 0;
  explicit HeldPort(in_addr_t address = htonl(INADDR_LOOPBACK)) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd); }
};

TEST(RecordPreflight, HeldSocketMeansPortInUse) {
  std::uint16_t freed = 0;
  {
    HeldPort loopback;
    EXPECT_FALSE(port_is_free(loopback.port));
    freed = loopback.port;
  }
  EXPECT_TRUE(port_is_free(freed));
  HeldPort any(htonl(INADDR_ANY));  // a LAN listener also takes the loopback port
  EXPECT_FALSE(port_is_free(any.port));
}

class PermissionWait : public ::testing::Test {
 protected:
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::unique_ptr<runtime::Runtime> rt;
  std::mutex mu;
  std::string err;

  void SetUp() override {
    runtime::RuntimeOptions o;
    o.worker_threads = 1;
    o.clock = clock;
    rt = std::move(*runtime::Runtime::create(o));
  }
  std::string text() {
    std::lock_guard lk(mu);
    return err;
  }
  // Runs the loop, stepping virtual time 2 s at a time; returns the result and the virtual
  // seconds it took.
  std::pair<EngineResult, long> run(std::shared_ptr<PermissionProbe> probe, bool no_vision, bool no_audio) {
    const auto t0 = clock->now();
    auto h = rt->spawn("wait", wait_for_permissions(*probe, no_vision, no_audio, [this](std::string_view s) {
                         std::lock_guard lk(mu);
                         err += s;
                       }));
    while (!h.is_finished()) {
      if (clock->wait_for_timers(1, 50ms)) clock->advance(2s);
    }
    EngineResult r = **rt->block_on(h.join());
    return {r, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(clock->now() - t0).count())};
  }
};

std::size_t occurrences(const std::string& hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

TEST_F(PermissionWait, GrantAfterThirtySecondsPrintsWaitingOnce) {
  std::vector<PermissionState> states(15, PermissionState{.screen_missing = true});
  states.push_back({});
  auto [r, secs] = run(PermissionProbe::scripted(states), false, true);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(secs, 30);
  const auto e = text();
  EXPECT_EQ(occurrences(e, "  screen recording: waiting — grant access to \""), 1u);
  EXPECT_EQ(occurrences(e, "  (will continue automatically once permissions are granted)\n"), 1u);
  EXPECT_NE(e.find("  screen recording: ok\n  accessibility: ok\n"), std::string::npos);
  EXPECT_EQ(e.find("microphone"), std::string::npos);
}

TEST_F(PermissionWait, NeverGrantedTimesOutAfterTwoMinutes) {
  auto [r, secs] = run(PermissionProbe::scripted({PermissionState{.microphone_missing = true}}), true, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "timed out waiting for permissions.");
  EXPECT_EQ(secs, 122);
  EXPECT_NE(text().find("timed out waiting for permissions.\n"), std::string::npos);
  EXPECT_EQ(occurrences(text(), "  microphone: waiting"), 1u);
}

TEST_F(PermissionWait, TheTimeOutPrintsTheReportAndItsVerdictDecides) {
  vistrel::testing::ScopedEnv term("TERM_PROGRAM", "kitty");
  // Still missing when the report reads: it names what is missing and the start fails.
  {
    auto [r, secs] = run(PermissionProbe::scripted({PermissionState{.screen_missing = true}}), false, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "timed out waiting for permissions.");
    const auto e = text();
    EXPECT_NE(e.find("  screen recording: waiting \u2014 grant access to \"kitty\"\n"), std::string::npos) << e;
    EXPECT_NE(e.find("timed out waiting for permissions.\n  screen recording: missing\n"
                     "    grant access to \"kitty\" in:\n"
                     "    an X display this process can reach (DISPLAY)\n"
                     "  accessibility: ok\n\nrun \"vistrel\" again after granting permissions.\n"),
              std::string::npos)
        << e;
  }
}

TEST_F(PermissionWait, AGrantSeenByTheReportLetsTheStartGoOn) {
  std::vector<PermissionState> states(62, PermissionState{.microphone_missing = true});
  states.push_back({});
  auto [r, secs] = run(PermissionProbe::scripted(states), true, false);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(secs, 122);
  EXPECT_NE(text().find("timed out waiting for permissions.\n  microphone: ok\n  accessibility: ok\n"),
            std::string::npos)
      << text();
  EXPECT_EQ(text().find("run \"vistrel\" again"), std::string::npos);
}

TEST_F(PermissionWait, BothDisabledEndsAtOnceWithOnlyTheAccessibilityLine) {
  auto [r, secs] = run(PermissionProbe::scripted({{true, true, true}}), true, true);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(secs, 0);
  EXPECT_EQ(text(), "checking permissions...\n  accessibility: missing (input capture disabled)\n");
}

TEST(AutoDestruct, ProcessIdsThatAddressGroupsCountAsGone) {
  EXPECT_FALSE(process_alive(0));
  EXPECT_FALSE(process_alive(2147483648ull));
  EXPECT_FALSE(process_alive(4294967295ull));
  EXPECT_TRUE(process_alive(static_cast<std::uint64_t>(::getpid())));
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(process_alive(static_cast<std::uint64_t>(child)));
}

TEST(AutoDestruct, ExitAtTwelveSecondsIsSeenAtFifteen) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  runtime::RuntimeOptions o;
  o.worker_threads = 1;
  o.clock = clock;
  auto rt = std::move(*runtime::Runtime::create(o));
  const auto t0 = clock->now();
  auto alive = [clock, t0](std::uint64_t) { return clock->now() - t0 < 12s; };
  auto h = rt->spawn("watch", auto_destruct_watch(1234, alive));
  while (!h.is_finished()) {
    if (clock->wait_for_timers(1, 50ms)) clock->advance(1s);
  }
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(clock->now() - t0).count(), 15);

  const auto t1 = clock->now();
  auto gone = rt->spawn("watch0", auto_destruct_watch(0, process_alive));
  while (!gone.is_finished()) {
    if (clock->wait_for_timers(1, 50ms)) clock->advance(1s);
  }
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(clock->now() - t1).count(), 5);
}

}  // namespace
}  // namespace vistrel::engine::record
