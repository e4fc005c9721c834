#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "vistrel/engine/logging.hpp"
#include "vistrel/testing/matchers.hpp"
#include "vistrel/testing/temp_dir.hpp"

using vistrel::testing::IsOk;

namespace {
using namespace vistrel::engine;
namespace fs = std::filesystem;
using namespace std::chrono;
namespace vlog = vistrel::log;

constexpr sys_seconds kNoon{seconds{1'740'830'400}};  // 2025-03-01T12:00:00Z

struct TempDir : vistrel::testing::TempDir {
  TempDir() : vistrel::testing::TempDir("vistrel-loginit", Env::untouched) {}
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Harness {
  std::map<std::string, std::string> env{{"NO_COLOR", "1"}};
  std::mutex mu;
  std::string out;
  std::string err;
  std::shared_ptr<ScriptedSystemLog> system_log = std::make_shared<ScriptedSystemLog>();

  LoggingOptions options() {
    LoggingOptions o;
    o.env = [this](std::string_view n) -> std::optional<std::string> {
      auto it = env.find(std::string(n));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    o.stderr_writer = [this](std::string_view t) {
      std::lock_guard lk(mu);
      err += t;
    };
    o.stdout_writer = [this](std::string_view t) {
      std::lock_guard lk(mu);
      out += t;
    };
    o.system_log = system_log;
    o.clock = LogClock{[] { return system_clock::time_point(kNoon); }, locate_log_zone("UTC")};
    return o;
  }
};

TEST(LogLine, LayoutAndColours) {
  const auto t = system_clock::time_point(kNoon) + microseconds(123456) + nanoseconds(789);
  const vlog::Field fields[] = {{"device", "mic"}, {"tries", 3}};
  const vlog::Record r{vlog::Level::info, "vistrel_audio::device", "stream restarted", fields};
  EXPECT_EQ(format_log_line(t, r, false),
            "2025-03-01T12:00:00.123456Z  INFO vistrel_audio::device: stream restarted device=mic tries=3\n");
  EXPECT_EQ(format_log_line(t, vlog::Record{vlog::Level::error, "x", "boom", {}}, false),
            "2025-03-01T12:00:00.123456Z ERROR x: boom\n");

  const std::string coloured = format_log_line(t, r, true);
  EXPECT_NE(coloured.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("2025-03-01T12:00:00.123456Z"), std::string::npos);
  EXPECT_TRUE(coloured.ends_with("\n"));

  auto env = [](std::optional<std::string> v) { return [v](std::string_view) { return v; }; };
  EXPECT_TRUE(log_colours_enabled(env(std::nullopt)));
  EXPECT_TRUE(log_colours_enabled(env("")));  // set but empty: colours stay on
  EXPECT_FALSE(log_colours_enabled(env("1")));
}

TEST(InitLogging, WritesFilteredLinesToFileAndConsoleAndEverythingToTheSystemLog) {
  TempDir dir;
  Harness h;
  h.env["VISTREL_LOG"] = "vistrel_db=warn,bogus=loud";
  auto guard =
      init_logging(dir.path(), /*debug=*/false, /*telemetry_disabled=*/true, /*file_logging=*/true, h.options());
  ASSERT_TRUE(guard.has_value()) << guard.error().message;
  const fs::path file = dir.path() / "vistrel.2025-03-01.0.log";
  EXPECT_EQ(guard->log_file(), file);
  EXPECT_TRUE(fs::exists(file));

  vlog::info("vistrel_core::x", "hello {}", 42);
  vlog::debug("vistrel_core::x", "hidden");
  vlog::info("vistrel_db::pool", "quiet");
  vlog::warn("vistrel_db::pool", vlog::Fields{{"ops", 5}}, "slow");
  spdlog::info("from a library");
  guard->release();
  vlog::info("vistrel_core::x", "after release");  // discarded

  const std::string expected =
      "2025-03-01T12:00:00.000000Z  INFO vistrel_core::x: hello 42\n"
      "2025-03-01T12:00:00.000000Z  WARN vistrel_db::pool: slow ops=5\n"
      "2025-03-01T12:00:00.000000Z  INFO spdlog: from a library\n";
  EXPECT_EQ(read_file(file), expected);
  EXPECT_EQ(h.out, expected);
  // One warning although two layers carry the filter.
  EXPECT_EQ(h.err,
            "warning: invalid log directive 'bogus=loud': unknown level \"loud\", expected one of error, warn, info, "
            "debug, trace or off\n");

  // The system log has no filter of its own: the debug event and the quiet target arrive too.
  const auto events = h.system_log->events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[1].message, "hidden");
  EXPECT_EQ(events[3].target, "vistrel_db::pool");
  EXPECT_EQ(events[3].fields, (std::vector<std::pair<std::string, std::string>>{{"ops", "5"}}));
  EXPECT_EQ(events[0].subsystem, "com.kovalo.quarnelo.recorder");
  EXPECT_EQ(events[0].category, "server");
  EXPECT_EQ(vlog::installed(), nullptr);
}

TEST(InitLogging, DebugFlagAndContinuedFile) {
  TempDir dir;
  { std::ofstream(dir.path() / "vistrel.2025-03-01.2.log") << "earlier\n"; }
  Harness h;
  auto guard = init_logging(dir.path(), true, true, true, h.options());
  ASSERT_THAT(guard, IsOk());
  EXPECT_EQ(guard->log_file(), dir.path() / "vistrel.2025-03-01.2.log");
  vlog::debug("vistrel_core::x", "now visible");
  vlog::debug("other", "still hidden");
  guard->flush();
  EXPECT_EQ(read_file(dir.path() / "vistrel.2025-03-01.2.log"),
            "earlier\n2025-03-01T12:00:00.000000Z DEBUG vistrel_core::x: now visible\n");
}

TEST(InitLogging, WithoutFileLoggingWritesNoFile) {
  TempDir dir;
  Harness h;
  auto guard = init_logging(dir.path() / "data", false, true, false, h.options());
  ASSERT_THAT(guard, IsOk());
  EXPECT_EQ(guard->log_file(), std::nullopt);
  vlog::info("vistrel_core::x", "console only");
  guard->release();
  EXPECT_FALSE(fs::exists(dir.path() / "data"));
  EXPECT_EQ(h.out, "2025-03-01T12:00:00.000000Z  INFO vistrel_core::x: console only\n");
}

TEST(InitLogging, FailsWhenTheLogFolderOrFileCannotBeOpened) {
  TempDir dir;
  std::ofstream(dir.path() / "plain") << "x";
  Harness h;
  auto no_folder = init_logging(dir.path() / "plain" / "data", false, true, true, h.options());
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error().kind, LoggingError::Kind::create_folder);
  EXPECT_EQ(no_folder.error().code, std::errc::not_a_directory);
  EXPECT_EQ(no_folder.error().message, "failed to create log folder " + (dir.path() / "plain" / "data").string() +
                                           ": " + std::make_error_code(std::errc::not_a_directory).message());
  EXPECT_EQ(vlog::installed(), nullptr);

  fs::create_directories(dir.path() / "d" / "vistrel.2025-03-01.0.log");  // a folder where the file goes
  auto no_file = init_logging(dir.path() / "d", false, true, true, h.options());
  ASSERT_FALSE(no_file.has_value());
  EXPECT_EQ(no_file.error().kind, LoggingError::Kind::open_file);
  EXPECT_EQ(no_file.error().path, dir.path() / "d" / "vistrel.2025-03-01.0.log");
  EXPECT_EQ(vlog::installed(), nullptr);
}

TEST(InitLogging, OnceWhileAGuardLives) {
  TempDir dir;
  Harness h;
  auto first = init_logging(dir.path(), false, true, false, h.options());
  ASSERT_THAT(first, IsOk());
  auto second = init_logging(dir.path(), false, true, false, h.options());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, LoggingError::Kind::already_initialized);
  first->release();
  auto third = init_logging(dir.path(), false, true, false, h.options());
  EXPECT_THAT(third, IsOk());
}

TEST(InitLogging, LinesLostToAFullQueueAreCountedInTheFile) {
  TempDir dir;
  Harness h;
  auto o = h.options();
  o.queue_capacity = 16;
  o.stdout_writer = [](std::string_view) {};
  o.system_log = nullptr;
  auto guard = init_logging(dir.path(), false, true, true, o);
  ASSERT_THAT(guard, IsOk());
  constexpr int kThreads = 4, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) vlog::info("vistrel_core::load", "thread {} line {}", t, i);
    });
  for (auto& t : threads) t.join();
  guard->flush();
  const std::uint64_t dropped = guard->dropped_lines();
  guard->release();

  std::ifstream in(dir.path() / "vistrel.2025-03-01.0.log");
  std::uint64_t written = 0, reported = 0;
  const std::string marker = "WARN vistrel_engine::logging: ";
  for (std::string line; std::getline(in, line);) {
    if (auto at = line.find(marker); at != std::string::npos) {
      reported += std::stoull(line.substr(at + marker.size()));
      EXPECT_NE(line.find("log lines dropped: the log file queue was full"), std::string::npos) << line;
    } else {
      ++written;
    }
  }
  EXPECT_EQ(reported, dropped);
  EXPECT_EQ(written + dropped, std::uint64_t{kThreads * kLines});
}

struct RecordingCrashLayer final : CrashReportLayer {
  std::vector<std::string> seen;
  bool enabled(vlog::Level level, std::string_view) const override { return level >= vlog::Level::warn; }
  void on_event(const vlog::Record& r) override { seen.emplace_back(r.message); }
};

TEST(InitLogging, CrashReportSlotOnlyWithTelemetry) {
  TempDir dir;
  Harness h;
  auto layer = std::make_shared<RecordingCrashLayer>();
  EXPECT_FALSE(set_crash_report_layer(layer));  // no logging yet
  {
    auto guard = init_logging(dir.path(), false, /*telemetry_disabled=*/false, false, h.options());
    ASSERT_THAT(guard, IsOk());
    EXPECT_TRUE(set_crash_report_layer(layer));
    vlog::info("vistrel_core::x", "info");
    vlog::error("vistrel_ext::screen_capture::window", "reported even where the console filter is off");
    vlog::trace("vistrel_core::x", "trace");
  }
  EXPECT_EQ(layer->seen, (std::vector<std::string>{"reported even where the console filter is off"}));
  {
    auto guard = init_logging(dir.path(), false, /*telemetry_disabled=*/true, false, h.options());
    ASSERT_THAT(guard, IsOk());
    EXPECT_FALSE(set_crash_report_layer(layer));
    vlog::error("vistrel_core::x", "not reported");
  }
  EXPECT_EQ(layer->seen.size(), 1u);
}

TEST(InitLogging, SystemLogBackendFromTheEnvironment) {
  std::string err;
  auto pick = [&](std::optional<std::string> v) {
    return system_log_backend_from_env([v](std::string_view) { return v; }, [&](std::string_view t) { err += t; });
  };
  EXPECT_EQ(pick(std::nullopt), SystemLogBackend::syslog);
  EXPECT_EQ(pick("off"), SystemLogBackend::off);
  EXPECT_EQ(pick("scripted"), SystemLogBackend::scripted);
  EXPECT_EQ(err, "");
  EXPECT_EQ(pick("journal"), SystemLogBackend::syslog);
  EXPECT_EQ(err, "warning: invalid VISTREL_SYSTEM_LOG value 'journal': expected off, syslog or scripted\n");

  TempDir dir;
  Harness h;
  h.env["VISTREL_SYSTEM_LOG"] = "scripted";
  auto o = h.options();
  o.system_log.reset();
  auto guard = init_logging(dir.path(), false, true, false, o);
  ASSERT_THAT(guard, IsOk());
  auto scripted = std::dynamic_pointer_cast<ScriptedSystemLog>(guard->system_log());
  ASSERT_NE(scripted, nullptr);
  vlog::info("vistrel_core::x", "to the scripted log");
  ASSERT_EQ(scripted->events().size(), 1u);
  EXPECT_EQ(scripted->events()[0].message, "to the scripted log");
}

}  // namespace
