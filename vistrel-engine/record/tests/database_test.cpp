// The database as `record` opens and keeps it: sized for the machine's tier, checkpointed while
// the engine runs and no longer once it has stopped. The command runs in this process on virtual
// time; a watched child process that the test ends stops it.
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/sqlite.hpp"
#include "vistrel/engine/record/record.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/virtual_clock.hpp"

#include "record_support.hpp"

namespace vistrel::engine::record {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

// One `record` run with vision and audio off, from start to its ending.
class RecordRun {
 public:
  struct Sizing {
    std::uint64_t cache_kb = 0;
    std::size_t read_max = 0, read_min = 0, write_max = 0;
    bool operator==(const Sizing&) const = default;
    friend void PrintTo(const Sizing& s, std::ostream* os) {
      *os << fmt::format("cache {} KB, read pool {}..{}, write pool {}", s.cache_kb, s.read_min, s.read_max,
                         s.write_max);
    }
  };

  RecordRun() {
    watched = ::fork();  // before the runtime's threads exist
    if (watched == 0) {
      ::pause();
      ::_exit(0);
    }
    runtime::RuntimeOptions o;
    o.worker_threads = 4;
    o.clock = clock;
    rt = std::move(*runtime::Runtime::create(std::move(o)));
  }
  ~RecordRun() {
    if (watched > 0) end_watched();
    if (!thread.joinable()) return;
    // A failed check left the engine running: let its watcher see the process gone.
    for (int i = 0; i < 200 && !finished; ++i) {
      clock->advance(5s);
      std::this_thread::sleep_for(10ms);
    }
    thread.join();
  }

  void start() {
    cli::RecordArgs args;
    args.data_dir = dir.path().string();
    args.port = port;
    args.debug = true;  // the checkpoint's success line is a debug line
    args.disable_audio = true;
    args.disable_vision = true;
    args.disable_telemetry = true;
    args.retention_days = 0;
    args.auto_destruct_pid = static_cast<std::uint32_t>(watched);
    RecordDeps deps;
    deps.env = core::map_env_reader(
        {{"HOME", dir.path().string()}, {"VISTREL_ANALYTICS_ID", ""}, {"VISTREL_NO_UPDATE_CHECK", "1"}});
    deps.permissions = PermissionProbe::scripted({PermissionState{}});
    deps.write_stderr = [this](std::string_view s) {
      std::lock_guard lk(mu);
      err += s;
    };
    deps.stop_signals = {SIGUSR2};
    deps.database_opened = [this](const std::shared_ptr<db::DatabaseManager>& db) {
      sizing = Sizing{db->config().cache_kb, db->read_pool()->options().max_connections,
                      db->read_pool()->options().min_connections, db->write_pool()->options().max_connections};
    };
    thread = std::thread([this, args = std::move(args), deps = std::move(deps)]() mutable {
      auto r = rt->block_on(run_record(std::move(args), cli::RecordExplicitFlags{}, dir.path(), std::move(deps)));
      result = r ? *r : EngineResult(std::unexpected(EngineError(r.error().to_string())));
      finished = true;
    });
  }

  bool wait_serving() {
    for (int i = 0; i < 1500; ++i) {
      if (accepts(port)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Ends the watched process; its watcher, polling every 5 s, then stops the engine.
  void stop() {
    end_watched();
    clock->advance(5s);
    thread.join();
  }

  // The same, with virtual time moving on in 1 s steps while the shutdown runs, so its bounded
  // waits can run out; `each_step` runs before every step.
  void stop_with_time_passing(const std::function<void()>& each_step) {
    end_watched();
    for (int i = 0; i < 500 && !finished; ++i) {
      each_step();
      clock->advance(1s);
      std::this_thread::sleep_for(20ms);
    }
    thread.join();
  }

  std::string stderr_text() {
    std::lock_guard lk(mu);
    return err;
  }

  // The engine's log file as written so far.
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

  std::size_t count(std::string_view needle) const {
    const auto text = log_text();
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
  }

  bool wait_count(std::string_view needle, std::size_t n) const {
    for (int i = 0; i < 500; ++i) {
      if (count(needle) >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  test::TempDir dir;
  std::uint16_t port = test::free_port();
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::unique_ptr<runtime::Runtime> rt;
  std::optional<EngineResult> result;
  std::optional<Sizing> sizing;

 private:
  void end_watched() {
    ::kill(watched, SIGKILL);
    ::waitpid(watched, nullptr, 0);  // reaped: a zombie still answers signal 0
    watched = -1;
  }

  pid_t watched = -1;
  std::atomic<bool> finished{false};
  std::thread thread;
  std::mutex mu;
  std::string err;
};

// A reader on an older snapshot than the newest write: a TRUNCATE checkpoint waits out SQLite's
// busy time-out (5 s) for it, then reports busy.
struct StaleReader {
  explicit StaleReader(const fs::path& path) {
    writer = open(path);
    reader = open(path);
    EXPECT_TRUE(writer.execute_batch("INSERT INTO tags (name) VALUES ('stale-1')"));
    EXPECT_TRUE(reader.execute_batch("BEGIN; SELECT COUNT(*) FROM tags;"));
    EXPECT_TRUE(writer.execute_batch("INSERT INTO tags (name) VALUES ('stale-2')"));
  }
  void release() { EXPECT_TRUE(reader.execute_batch("COMMIT")); }
  static db::Connection open(const fs::path& path) {
    auto c = db::Connection::open(path.string(), db::OpenOptions{});
    EXPECT_TRUE(c) << c.error().to_string();
    return std::move(*c);
  }
  db::Connection writer, reader;
};

struct ProbeEnv {
  explicit ProbeEnv(const char* spec) { ::setenv("VISTREL_HARDWARE_PROBE", spec, 1); }
  ~ProbeEnv() { ::unsetenv("VISTREL_HARDWARE_PROBE"); }
};

TEST(RecordDatabase, OpensWithThePoolsAndCacheOfTheDetectedTier) {
  struct Case {
    const char* probe;
    const char* tier;
    RecordRun::Sizing sizing;
  };
  for (const auto& c :
       {Case{"fixed:34359738368:8", "High", {64000, 27, 3, 8}}, Case{"fixed:17179869184:4", "Mid", {32000, 12, 2, 6}},
        Case{"fixed:4294967296:2", "Low", {8000, 5, 1, 4}}}) {
    SCOPED_TRACE(c.tier);
    ProbeEnv probe(c.probe);
    RecordRun run;
    run.start();
    ASSERT_TRUE(run.wait_serving()) << run.stderr_text();
    run.stop();
    ASSERT_TRUE(run.result && *run.result) << run.stderr_text();
    EXPECT_NE(run.stderr_text().find(fmt::format("detected hardware tier: {}", c.tier)), std::string::npos)
        << run.stderr_text();
    ASSERT_TRUE(run.sizing);
    EXPECT_EQ(*run.sizing, c.sizing);
  }
}

TEST(RecordDatabase, CheckpointsEveryFiveMinutesUntilShutdown) {
  constexpr std::string_view kDone = "wal checkpoint: truncated, checkpointed";
  RecordRun run;
  run.start();
  ASSERT_TRUE(run.wait_serving()) << run.stderr_text();
  ASSERT_TRUE(run.wait_count(kDone, 1)) << "the first checkpoint runs at start-up\n" << run.log_text();

  run.clock->advance(299s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(run.count(kDone), 1u) << "none before the 300 s are up";
  run.clock->advance(1s);
  EXPECT_TRUE(run.wait_count(kDone, 2));
  run.clock->advance(300s);
  EXPECT_TRUE(run.wait_count(kDone, 3));

  run.stop();
  ASSERT_TRUE(run.result && *run.result) << run.log_text();
  const auto text = run.log_text();
  EXPECT_EQ(run.count(kDone), 3u);
  EXPECT_EQ(run.count("wal checkpoint failed"), 0u) << text;
  EXPECT_EQ(run.count("did not stop within"), 0u) << text;
  ASSERT_NE(text.find("shutdown complete"), std::string::npos) << text;
  EXPECT_LT(text.rfind(kDone), text.find("shutdown complete"));

  // The task has ended with the engine: more time brings no checkpoint, failed or not.
  auto after = std::make_shared<test::Capture>();
  log::install(after);
  run.clock->advance(900s);
  std::this_thread::sleep_for(200ms);
  log::install(nullptr);
  EXPECT_FALSE(after->contains("wal checkpoint")) << "a checkpoint ran after shutdown";
}

TEST(RecordDatabase, ShutdownLeavesACheckpointBehindOnceItsWaitRunsOut) {
  RecordRun run;
  run.start();
  ASSERT_TRUE(run.wait_serving()) << run.stderr_text();
  ASSERT_TRUE(run.wait_count("wal checkpoint: truncated, checkpointed", 1)) << run.log_text();
  StaleReader stale(run.dir.path() / "db.sqlite");
  run.clock->advance(300s);  // the next checkpoint now waits for the reader, in real time
  std::this_thread::sleep_for(300ms);

  constexpr std::string_view kGaveUp = "WAL checkpoint did not stop within 10000 ms";
  bool released = false;
  run.stop_with_time_passing([&] {
    // Once the shutdown has moved on, nothing needs the reader any more.
    if (!released && run.count(kGaveUp) > 0) {
      stale.release();
      released = true;
    }
  });
  ASSERT_TRUE(run.result && *run.result) << run.log_text();
  const auto text = run.log_text();
  const auto gave_up = text.find(kGaveUp);
  const auto done = text.find("shutdown complete");
  ASSERT_NE(done, std::string::npos) << text;
  EXPECT_LT(gave_up, done);
}

}  // namespace
}  // namespace vistrel::engine::record
