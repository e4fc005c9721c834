// Tasks: spawn and join, abort, the fatal-task hook, the blocking pool, block_on, timeouts and
// cancellation tokens.
#include "vistrel/runtime/task.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vistrel/runtime/cancellation.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/notify.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/time.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/matchers.hpp"

using vistrel::testing::IsOk;

namespace vr = vistrel::runtime;
using boost::asio::awaitable;
using namespace std::chrono_literals;

namespace {

std::unique_ptr<vr::Runtime> make_runtime(std::size_t workers = 2) {
  auto rt = vr::Runtime::create({.worker_threads = workers, .blocking_threads = 2});
  EXPECT_THAT(rt, IsOk());
  return std::move(*rt);
}

awaitable<int> add(int a, int b) {
  co_await vr::yield_now();
  co_return a + b;
}

awaitable<void> wait_forever(std::atomic<bool>* unwound) {
  struct Mark {
    std::atomic<bool>* flag;
    ~Mark() { flag->store(true); }
  } mark{unwound};
  vr::Notify never;
  co_await never.notified();
}

}  // namespace

TEST(Task, SpawnJoinReturnsValue) {
  auto rt = make_runtime();
  auto r = rt->block_on([]() -> awaitable<int> {
    auto h = vr::spawn("adder", add(2, 3));
    auto v = co_await h.join();
    co_return v.value();
  }());
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*r, 5);
}

TEST(Task, SpawnOutsideRuntimeReportsNoRuntime) {
  auto h = vr::spawn("orphan", add(1, 1));
  EXPECT_TRUE(h.is_finished());
  auto rt = make_runtime();
  auto r = rt->block_on(h.join());
  ASSERT_THAT(r, IsOk());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().kind, vr::ErrorKind::no_runtime);
}

TEST(Task, AbortCancelsSuspendedTaskAndUnwindsIt) {
  auto rt = make_runtime();
  std::atomic<bool> unwound{false};
  auto h = rt->spawn("sleeper", wait_forever(&unwound));
  h.abort();
  auto r = rt->block_on(h.join());
  ASSERT_THAT(r, IsOk());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().kind, vr::ErrorKind::cancelled);
  EXPECT_TRUE(unwound.load());
  // Aborting a finished task is harmless.
  h.abort();
}

TEST(Task, FatalErrorIsLoggedReportedAndEndsOnlyThatTask) {
  auto sink = vistrel::testing::LogCapture::install();
  std::mutex m;
  std::vector<vr::TaskFailure> failures;
  vr::set_fatal_task_hook([&](const vr::TaskFailure& f) {
    std::lock_guard lk(m);
    failures.push_back(f);
  });
  auto rt = make_runtime();
  auto bad = rt->spawn("exploder", []() -> awaitable<int> {
    co_await vr::yield_now();
    throw std::runtime_error("boom");
  }());
  auto good = rt->spawn("survivor", add(20, 22));
  auto rb = rt->block_on(bad.join());
  auto rg = rt->block_on(good.join());
  vr::set_fatal_task_hook({});
  vistrel::log::install(nullptr);

  ASSERT_THAT(rb, IsOk());
  ASSERT_FALSE(rb->has_value());
  EXPECT_EQ(rb->error().kind, vr::ErrorKind::task_failed);
  EXPECT_NE(rb->error().message.find("boom"), std::string::npos);
  ASSERT_THAT(rg, IsOk());
  EXPECT_EQ(rg->value(), 42);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].name, "exploder");
  EXPECT_NE(failures[0].message.find("boom"), std::string::npos);
  bool logged = false;
  for (const auto& l : sink->lines()) {
    logged |= l.level == vistrel::log::Level::error && l.target.starts_with("vistrel_runtime::task") &&
              l.text().find("exploder") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST(Task, BlockOnReportsFatalErrorAsValue) {
  auto rt = make_runtime();
  auto r = rt->block_on([]() -> awaitable<void> {
    throw std::logic_error("bad state");
    co_return;
  }());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, vr::ErrorKind::task_failed);
}

TEST(Task, SpawnBlockingRunsOffTheWorkersAndRethrows) {
  auto rt = make_runtime();
  auto r = rt->block_on([]() -> awaitable<std::pair<bool, std::string>> {
    auto caller = std::this_thread::get_id();
    auto other = co_await vr::spawn_blocking([caller] { return std::this_thread::get_id() != caller; });
    std::string err;
    try {
      co_await vr::spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      err = e.what();
    }
    co_return std::pair{other, err};
  }());
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->first);
  EXPECT_EQ(r->second, "disk gone");
}

TEST(Task, HandleCurrentInsideTasksAndBlockingJobs) {
  auto rt = make_runtime();
  EXPECT_FALSE(vr::Handle::current().has_value());
  auto r = rt->block_on([]() -> awaitable<std::pair<bool, bool>> {
    bool in_task = vr::Handle::current().has_value();
    bool in_pool = co_await vr::spawn_blocking([] { return vr::Handle::current().has_value(); });
    co_return std::pair{in_task, in_pool};
  }());
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->first);
  EXPECT_TRUE(r->second);
}

TEST(Task, BlockOnFromAWorkerIsRefused) {
  auto rt = make_runtime();
  auto* raw = rt.get();
  auto r = rt->block_on([raw]() -> awaitable<bool> {
    auto inner = raw->block_on(add(1, 2));
    co_return !inner.has_value() && inner.error().kind == vr::ErrorKind::invalid_use;
  }());
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(*r);
}

TEST(Task, RuntimeShutdownWithSuspendedTasksDestroysThem) {
  std::atomic<bool> unwound{false};
  vr::JoinHandle<void> h;
  {
    auto rt = make_runtime();
    h = rt->spawn("stuck", wait_forever(&unwound));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(unwound.load());
  EXPECT_TRUE(h.is_finished());
  h.abort();  // must not touch the destroyed runtime
}

TEST(Cancellation, TokenCancelsChildrenAndWakesWaiters) {
  auto rt = make_runtime();
  vr::CancellationToken parent;
  auto child = parent.child();
  auto waiter = rt->spawn("token-waiter", [](vr::CancellationToken t) -> awaitable<bool> {
    co_await t.cancelled();
    co_return t.is_cancelled();
  }(child));
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(waiter.is_finished());
  parent.cancel();
  auto r = rt->block_on(waiter.join());
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_TRUE(**r);
  EXPECT_TRUE(child.is_cancelled());
  // A child made from a cancelled parent starts cancelled; cancelling a child leaves the parent.
  EXPECT_TRUE(parent.child().is_cancelled());
  vr::CancellationToken root;
  auto c2 = root.child();
  c2.cancel();
  EXPECT_FALSE(root.is_cancelled());
}

TEST(Cancellation, WithCancellationStopsTheWork) {
  auto rt = make_runtime();
  vr::CancellationToken token;
  std::atomic<bool> unwound{false};
  auto h = rt->spawn("guarded", [](vr::CancellationToken t, std::atomic<bool>* u) -> awaitable<vr::ErrorKind> {
    auto r = co_await vr::with_cancellation(t, wait_forever(u));
    co_return r ? vr::ErrorKind::closed : r.error().kind;
  }(token, &unwound));
  std::this_thread::sleep_for(10ms);
  token.cancel();
  auto r = rt->block_on(h.join());
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ(**r, vr::ErrorKind::cancelled);
  EXPECT_TRUE(unwound.load());
}

TEST(Cancellation, ProcessShutdownSignal) {
  auto rt = make_runtime();
  auto h = rt->spawn("shutdown-waiter", []() -> awaitable<void> { co_await vr::wait_for_shutdown(); }());
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(h.is_finished());
  EXPECT_FALSE(vr::shutdown_requested());
  vr::request_shutdown();
  auto r = rt->block_on(h.join());
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_TRUE(vr::shutdown_requested());
}
