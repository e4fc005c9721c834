#include "vistrel/engine/logging_queue.hpp"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {
using namespace vistrel::engine;

// A line writer the test can hold: the first write blocks until `open()`.
struct GatedWriter {
  std::mutex mu;
  std::condition_variable cv;
  bool gate_open = false;
  bool entered = false;
  std::vector<std::string> lines;

  LogLineQueue::LineWriter writer(std::function<bool(std::string_view)> fails = {}) {
    return [this, fails](std::string_view line) -> std::expected<void, std::error_code> {
      std::unique_lock lk(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lk, [&] { return gate_open; });
      if (fails && fails(line)) return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
      lines.emplace_back(line);
      return {};
    };
  }
  void wait_entered() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return entered; });
  }
  void open() {
    std::lock_guard lk(mu);
    gate_open = true;
    cv.notify_all();
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lk(mu);
    return lines;
  }
};

std::string report(const LogLineQueue::LossReport& r) {
  return "lost dropped=" + std::to_string(r.dropped) + " failed=" + std::to_string(r.failed) +
         (r.last_error ? " error=" + r.last_error.message() : "");
}

TEST(LogLineQueue, FullQueueDropsCountsAndReportsOnceDrained) {
  GatedWriter w;
  LogLineQueue q(3, w.writer(), report);
  ASSERT_TRUE(q.try_push("first"));
  w.wait_entered();  // the writer holds "first"; the queue is empty again
  EXPECT_TRUE(q.try_push("a"));
  EXPECT_TRUE(q.try_push("b"));
  EXPECT_TRUE(q.try_push("c"));
  EXPECT_FALSE(q.try_push("d"));
  EXPECT_FALSE(q.try_push("e"));
  EXPECT_EQ(q.dropped_total(), 2u);
  w.open();
  q.flush();
  q.stop();
  EXPECT_EQ(w.snapshot(), (std::vector<std::string>{"first", "a", "b", "c", "lost dropped=2 failed=0"}));
  EXPECT_EQ(q.reports_written(), 1u);
  EXPECT_EQ(q.dropped_total(), 2u);
}

TEST(LogLineQueue, FailedLinesAreSkippedCountedAndReported) {
  GatedWriter w;
  w.open();
  LogLineQueue q(16, w.writer([](std::string_view l) { return l.starts_with("bad"); }), report);
  for (const char* l : {"one", "bad-1", "two", "bad-2"}) ASSERT_TRUE(q.try_push(l));
  q.flush();
  q.stop();
  std::vector<std::string> written;
  std::uint64_t reported = 0;  // a drain between the pushes may split the report in two
  for (const auto& line : w.snapshot()) {
    if (!line.starts_with("lost ")) {
      written.push_back(line);
      continue;
    }
    EXPECT_TRUE(line.starts_with("lost dropped=0 failed=")) << line;
    EXPECT_NE(line.find("No space left on device"), std::string::npos) << line;
    reported += std::stoull(line.substr(std::string("lost dropped=0 failed=").size()));
  }
  EXPECT_EQ(written, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(q.failed_total(), 2u);
  EXPECT_EQ(reported, 2u);
}

TEST(LogLineQueue, StopWritesWhatIsQueuedThenRefuses) {
  GatedWriter w;
  LogLineQueue q(100, w.writer(), report);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(q.try_push("line " + std::to_string(i)));
  w.open();
  q.stop();
  EXPECT_EQ(w.snapshot().size(), 50u);
  EXPECT_EQ(w.snapshot().back(), "line 49");
  EXPECT_FALSE(q.try_push("late"));
  q.flush();  // returns at once after stop
}

}  // namespace
