#include "vistrel/engine/record/crash.hpp"

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "record_support.hpp"

namespace vistrel::engine::record {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(CrashReporting, IgnoreListIsCaseSensitiveAndSearchedAnywhere) {
  struct Case {
    std::string_view text;
    bool ignored;
  };
  for (auto c : std::initializer_list<Case>{
           {"failed: database is locked (code 5)", true},
           {"Database is locked", false},
           {"Screen recording permission denied", true},
           {"no such table: main.speaker_embeddings", true},
           {"no such table: mainXspeaker_embeddings", false},
           {"dyld: Library not loaded: /opt/lib/libx265.199.dylib", true},
           {"you're likely already running vistrel instance in a different environment", true},
           {"Failed to load ayatana-appindicator3 or appindicator3 dynamic library", true},
           {"deepgram transcription failed: Cannot resolve audio transcription server", true},
           {"disk full", false},
       }) {
    EXPECT_EQ(is_crash_report_ignored(c.text), c.ignored) << c.text;
  }
  EXPECT_EQ(crash_report_ignore_patterns().size(), 7u);
}

TEST(CrashReporting, HomePathsAreScrubbed) {
  auto env = core::map_env_reader({{"HOME", "/srv/people/ana"}});
  struct Case {
    std::string_view in, out;
  };
  for (auto c : std::initializer_list<Case>{
           {"open /Users/bob/Library/x and c:\\users\\Bob\\AppData\\y", "open ~/Library/x and ~\\AppData\\y"},
           {"/home/carol/.vistrel/db.sqlite", "~/.vistrel/db.sqlite"},
           {"read /srv/people/ana/notes.txt failed", "read ~/notes.txt failed"},
           {"/srv/people/anabel stays", "/srv/people/anabel stays"},
           {"/Users/ then space", "/Users/ then space"},
           {"nothing here", "nothing here"},
       }) {
    EXPECT_EQ(scrub_user_paths(c.in, env), c.out) << c.in;
  }
}

TEST(CrashReporting, FilterDropsIgnoredReportsAndScrubsTheRest) {
  auto env = core::map_env_reader({});
  EXPECT_FALSE(crash_report_before_send({.message = "x: database is locked"}, env));
  EXPECT_FALSE(crash_report_before_send({.message = "fine", .exceptions = {"database is locked"}}, env));
  auto kept = crash_report_before_send({.message = "at /home/dan/a", .exceptions = {"/Users/eve/b"}}, env);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->message, "at ~/a");
  EXPECT_EQ(kept->exceptions, std::vector<std::string>{"~/b"});
  EXPECT_EQ(crash_release(core::map_env_reader({{"SENTRY_RELEASE_NAME_APPEND", "-beta"}})),
            "vistrel-engine@0.4.15-beta");
}

class FakeIngest final : public core::HttpClient {
 public:
  std::expected<core::HttpResponse, core::HttpClientError> send(const core::HttpRequest& r) override {
    std::lock_guard lk(mu);
    sent.push_back(r);
    return core::HttpResponse{200, "{}"};
  }
  std::mutex mu;
  std::vector<core::HttpRequest> sent;
};

TEST(CrashReporting, ErrorEventsReachTheIngestOnceScrubbed) {
  EXPECT_EQ(crash_sink_for_dsn(""), nullptr);
  EXPECT_TRUE(default_crash_dsn().empty());
  auto ingest = std::make_shared<FakeIngest>();
  auto sink = crash_sink_for_dsn("https://0123456789abcdef0123456789abcdef@ingest.test/42", ingest);
  CrashReportingLayer layer(sink, "vistrel-engine@0.4.15", 1.0, core::map_env_reader({}));
  const log::Record error{log::Level::error, "t", "failed to open /home/fay/.vistrel/db.sqlite", {}};
  const log::Record ignored{log::Level::error, "t", "database is locked", {}};
  const log::Record warning{log::Level::warn, "t", "just a warning", {}};
  for (const auto* r : {&error, &ignored, &warning})
    if (layer.enabled(r->level, r->target)) layer.on_event(*r);
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lk(ingest->mu);
      if (!ingest->sent.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // nothing more follows
  std::lock_guard lk(ingest->mu);
  ASSERT_EQ(ingest->sent.size(), 1u);
  const auto& req = ingest->sent[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "https://ingest.test/42");
  EXPECT_EQ(req.body, R"({"level":"error","message":"failed to open ~/.vistrel/db.sqlite","exceptions":[],)"
                      R"("release":"vistrel-engine@0.4.15","server_name":"vistrel-cli"})");
  EXPECT_NE(std::find(req.headers.begin(), req.headers.end(),
                      std::pair<std::string, std::string>{"X-Report-Key", "0123456789abcdef0123456789abcdef"}),
            req.headers.end());
}

TEST(CrashReporting, ExtraTextListsTheIdentityPairsThatAreSet) {
  EXPECT_EQ(panic_extra_text(core::map_env_reader({})), "");
  EXPECT_EQ(panic_extra_text(core::map_env_reader({{"VISTREL_SUPPORT_ID", "s1"}, {"VISTREL_EMBEDDER", "app"}})),
            "\nvistrel_support_id=s1 vistrel_embedder=app");
  // The same reader as the usage events: later variables of a pair, trimmed, blank skipped.
  EXPECT_EQ(panic_extra_text(core::map_env_reader({{"VISTREL_SUPPORT_ID", "  "},
                                                   {"VISTREL_TELEMETRY_ID", " abc "},
                                                   {"VISTREL_TELEMETRY_HOST_VERSION", "2.0"}})),
            "\nvistrel_support_id=abc vistrel_embedder_version=2.0");
  EXPECT_EQ(format_panic_report("T", "main", "a.cpp:1:2", "boom", "", "bt\n"),
            "[T] PANIC on thread 'main' at a.cpp:1:2: boom\n\nBacktrace:\nbt\n");
}

// Runs `body` in a child with the hooks installed for `dir`; returns its stderr and wait status.
std::pair<std::string, int> crash_child(const fs::path& dir, void (*body)(), std::shared_ptr<CrashReportSink> sink) {
  const fs::path err = dir / "stderr.txt";
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    rotate_last_panic_log(dir);
    install_panic_hooks(dir, "\nvistrel_support_id=s1", std::move(sink), "vistrel-engine@0.4.15");
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {slurp(err), status};
}

TEST(CrashReporting, PanickingChildWritesTheReportToStderrAndThePanicLog) {
  test::TempDir dir;
  auto [err, status] = crash_child(
      dir.path(), [] { panic("boom"); }, nullptr);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
  const std::regex report(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] PANIC on thread 'main' at [^:]*crash_test\.cpp:\d+:\d+: boom)"
      R"(\nvistrel_support_id=s1\n\nBacktrace:\n(  \d+: .*\n)+\n)");
  const auto logged = slurp(dir.path() / "last-panic.log");
  EXPECT_TRUE(std::regex_match(logged, report)) << logged;
  EXPECT_NE(err.find(logged), std::string::npos) << err;
  EXPECT_TRUE(err.starts_with("PANIC: ")) << err;
  EXPECT_EQ(err.find("fatal signal"), std::string::npos) << "the abort after a panic is not a second report";

  // The next start moves it aside; a fatal signal is written too, and the process still dies of it.
  auto [err2, status2] = crash_child(
      dir.path(), [] { ::raise(SIGSEGV); }, nullptr);
  EXPECT_TRUE(WIFSIGNALED(status2) && WTERMSIG(status2) == SIGSEGV);
  EXPECT_EQ(slurp(dir.path() / "last-panic.log.prev"), logged);
  const auto second = slurp(dir.path() / "last-panic.log");
  EXPECT_NE(
      second.find(
          "] PANIC on thread 'main' at <signal>:0:0: fatal signal SIGSEGV\nvistrel_support_id=s1\n\nBacktrace:\n"),
      std::string::npos)
      << second;
  EXPECT_NE(err2.find("fatal signal SIGSEGV"), std::string::npos);
}

TEST(CrashReporting, UncaughtExceptionOnAWorkerThreadIsReportedWithItsMessage) {
  test::TempDir dir;
  auto [err, status] = crash_child(
      dir.path(),
      [] {
        std::thread t([] {
          ::pthread_setname_np(::pthread_self(), "crash-worker");
          throw std::runtime_error("worker gave up");
        });
        t.join();
      },
      nullptr);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
  const auto logged = slurp(dir.path() / "last-panic.log");
  EXPECT_NE(logged.find("PANIC on thread 'crash-worker' at <terminate>:0:0: worker gave up"), std::string::npos)
      << logged;
}

}  // namespace
}  // namespace vistrel::engine::record
