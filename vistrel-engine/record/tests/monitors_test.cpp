// The system monitors in the program's start-up and shutdown.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>

#include "record_support.hpp"

namespace vistrel::engine::record {
namespace {

using test::Engine;
using test::expect_in_order;
using namespace std::chrono_literals;

std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

TEST(RecordMonitors, StartWithTheRunAndAPausedQueueDoesNotHoldTheShutdown) {
  Engine e;
  const auto session = e.dir.path() / "session.txt";
  std::ofstream(session) << "unlocked\n";
  e.env = {{"VISTREL_POWER_SOURCE", "fixed:battery:nominal:15"},
           {"VISTREL_SESSION_BACKEND", "scripted:" + session.string()}};
  auto args = e.record_args(test::free_port());
  for (int day = 0; day < 7; ++day) {
    args.push_back("--schedule-rule");
    args.push_back(std::to_string(day) + ",00:00,23:59,audio_only");
  }
  e.start(args);
  ASSERT_TRUE(e.wait_for_output("Server listening on 127.0.0.1:")) << e.output();
  ASSERT_TRUE(e.wait_for_output("initial power state: audio disabled (battery <=20%, battery=Some(15))")) << e.output();
  // Asleep: the write queue is paused until a wake that never comes.
  std::ofstream(session, std::ios::app) << "sleep\n";
  ASSERT_TRUE(e.wait_for_output("write_queue: pause requested (sleep)")) << e.output();
  const auto stopped_at = std::chrono::steady_clock::now();
  ::kill(e.pid, SIGINT);
  EXPECT_EQ(e.wait_exit(), 0) << e.output();
  // Well inside the queue's 120 s pause limit.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 15s);
  const auto text = e.output();
  EXPECT_EQ(count(text, "power monitor is not available"), 0U);
  EXPECT_EQ(count(text, "schedule monitor is not available"), 0U);
  EXPECT_EQ(count(text, "work-hours schedule monitor started"), 1U) << text;
  expect_in_order(
      text,
      {"permission monitor started", "schedule monitor started with 7 rules", "Starting scripted sleep/wake monitor",
       "power manager started (poll interval: 10s)", "initial power profile: AudioPaused", "System is going to sleep",
       "schedule monitor shutting down", "write_queue: resume requested (wake)", "shutdown complete"});
}

}  // namespace
}  // namespace vistrel::engine::record
