// The monitor screenshot wrapper: the process-wide permit, durations, exclusions and faults.
#include "vistrel/screen/screenshot.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/time.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/testing/matchers.hpp"

using vistrel::testing::IsOk;

namespace vr = vistrel::runtime;
namespace vs = vistrel::screen;
using boost::asio::awaitable;
using namespace std::chrono_literals;

namespace {

struct Env {
  std::shared_ptr<vr::VirtualClock> clock = std::make_shared<vr::VirtualClock>();
  std::unique_ptr<vr::Runtime> rt;
  Env() {
    auto r = vr::Runtime::create({.worker_threads = 2, .blocking_threads = 4, .clock = clock});
    EXPECT_THAT(r, IsOk());
    rt = std::move(*r);
  }
  ~Env() { vs::detail::set_monitor_capture_fns({}); }
};

vs::MonitorHandle monitor(std::uint32_t id) {
  vs::MonitorDetails d;
  d.name = "Display";
  d.width = 4;
  d.height = 2;
  return vs::MonitorHandle::without_record(id, d, true);
}

vs::RgbaFrame frame() {
  vs::RgbaFrame f;
  f.width = 4;
  f.height = 2;
  f.data.assign(32, 7);
  return f;
}

// A blocking capture that waits until the test opens its gate.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
  }
};

using Result = std::expected<vs::MonitorImage, vs::ScreenCaptureError>;

bool wait_until(const std::function<bool()>& f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return f();
}

}  // namespace

TEST(MonitorScreenshot, WholeMonitorShotsRunInArrivalOrderAndCountTheWait) {
  Env env;
  Gate gate;
  std::mutex mu;
  std::vector<std::uint32_t> started;
  std::atomic<int> running{0}, max_running{0};
  vs::detail::MonitorCaptureFns fns;
  fns.whole = [&](const vs::MonitorHandle& m) -> std::expected<vs::RgbaFrame, vs::ScreenCaptureError> {
    int now = ++running;
    max_running = std::max(max_running.load(), now);
    {
      std::lock_guard lk(mu);
      started.push_back(m.id());
    }
    if (m.id() == 1) gate.wait();
    --running;
    return frame();
  };
  vs::detail::set_monitor_capture_fns(fns);

  auto first = env.rt->spawn("one", vs::capture_monitor_image(monitor(1), {}));
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lk(mu);
    return started.size() == 1;
  }));
  auto second = env.rt->spawn("two", vs::capture_monitor_image(monitor(2), {}));
  ASSERT_TRUE(wait_until([] { return vs::capture_permit().queued() == 1; }));
  env.clock->advance(2s);
  gate.release();
  auto j1 = env.rt->block_on(first.join());
  auto j2 = env.rt->block_on(second.join());
  ASSERT_TRUE(j1 && *j1 && j2 && *j2);
  auto r1 = **j1;
  auto r2 = **j2;
  ASSERT_THAT(r1, IsOk());
  ASSERT_THAT(r2, IsOk());
  EXPECT_EQ(started, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(max_running.load(), 1);
  EXPECT_EQ(r2->duration, 2s);  // the wait for the permit is part of it
  EXPECT_EQ(r2->image.width, 4u);
}

TEST(MonitorScreenshot, ExclusionsNeverWaitForThePermit) {
  Env env;
  Gate gate;
  std::atomic<bool> whole_started{false};
  std::vector<std::uint32_t> seen_ids;
  vs::detail::MonitorCaptureFns fns;
  fns.whole = [&](const vs::MonitorHandle&) -> std::expected<vs::RgbaFrame, vs::ScreenCaptureError> {
    whole_started = true;
    gate.wait();
    return frame();
  };
  fns.excluding = [&](const vs::MonitorHandle&,
                      const std::vector<std::uint32_t>& ids) -> std::expected<vs::RgbaFrame, vs::ScreenCaptureError> {
    seen_ids = ids;
    return frame();
  };
  vs::detail::set_monitor_capture_fns(fns);
  auto whole = env.rt->spawn("whole", vs::capture_monitor_image(monitor(1), {}));
  ASSERT_TRUE(wait_until([&] { return whole_started.load(); }));
  auto excl = env.rt->block_on(vs::capture_monitor_image(monitor(2), {5, 9}));
  ASSERT_TRUE(excl && *excl);
  EXPECT_EQ(seen_ids, (std::vector<std::uint32_t>{5, 9}));
  EXPECT_EQ(vs::capture_permit().available_permits(), 0u);
  gate.release();
  ASSERT_TRUE(env.rt->block_on(whole.join()));
}

TEST(MonitorScreenshot, HungCaptureKeepsThePermitAfterItsCallerGaveUp) {
  Env env;
  Gate gate;
  std::atomic<bool> started{false};
  vs::detail::MonitorCaptureFns fns;
  fns.whole = [&](const vs::MonitorHandle&) -> std::expected<vs::RgbaFrame, vs::ScreenCaptureError> {
    started = true;
    gate.wait();
    return frame();
  };
  vs::detail::set_monitor_capture_fns(fns);
  auto caller = env.rt->spawn("caller", vr::timeout(15s, vs::capture_monitor_image(monitor(1), {})));
  ASSERT_TRUE(wait_until([&] { return started.load(); }));
  ASSERT_TRUE(env.clock->wait_for_timers(1));
  env.clock->advance(15s);
  auto r = env.rt->block_on(caller.join());
  const bool timed_out = r && *r && !**r && (**r).error().is(vr::ErrorKind::timed_out);
  if (!timed_out) gate.release();
  ASSERT_TRUE(timed_out);
  // The caller is gone, the capture is not: nobody else may start one yet.
  EXPECT_EQ(vs::capture_permit().available_permits(), 0u);
  gate.release();
  EXPECT_TRUE(wait_until([] { return vs::capture_permit().available_permits() == 1; }));
}

TEST(MonitorScreenshot, ErrorsAndFaultsAreWrapped) {
  Env env;
  vs::detail::MonitorCaptureFns fns;
  fns.whole = [](const vs::MonitorHandle&) -> std::expected<vs::RgbaFrame, vs::ScreenCaptureError> {
    throw std::runtime_error("boom");
  };
  fns.excluding = [](const vs::MonitorHandle&,
                     const std::vector<std::uint32_t>&) -> std::expected<vs::RgbaFrame, vs::ScreenCaptureError> {
    return std::unexpected(vs::ScreenCaptureError{"Monitor not found"});
  };
  vs::detail::set_monitor_capture_fns(fns);
  auto a = env.rt->block_on(vs::capture_monitor_image(monitor(1), {}));
  ASSERT_THAT(a, IsOk());
  ASSERT_FALSE(*a);
  EXPECT_EQ((*a).error().message, "monitor capture failed: capture task panicked: boom");
  auto b = env.rt->block_on(vs::capture_monitor_image(monitor(1), {3}));
  ASSERT_THAT(b, IsOk());
  ASSERT_FALSE(*b);
  EXPECT_EQ((*b).error().message, "monitor capture failed: Monitor not found");
  EXPECT_EQ(vs::capture_permit().available_permits(), 1u);
}
