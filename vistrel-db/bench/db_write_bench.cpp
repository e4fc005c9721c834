// Write-queue throughput against raw prepared INSERTs, on the same schema in the same run.
//
//   db_write_bench [--db PATH] [--ops N] [--rounds R] [--workers W]
//   db_write_bench --frames N [--keep DIR]   (frames with their element rows; see frames_bench.cpp)
//
// The two sides take turns for R rounds (3 by default; the order swaps each round) on fresh
// files, so that a change in disk or machine load during the run falls on both. Prints each
// round, then the medians: the fresh open+migrate time, both throughputs, the submit latency
// p99, the processor time per op of each side and, last, "write-queue/raw throughput ratio: X.XX"
// (median over median). --workers sets the runtime's worker threads (the hardware's by default).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sys/resource.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/write_queue.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/runtime.hpp"

#include "frames_bench.hpp"

namespace db = vistrel::db;
namespace rt = vistrel::runtime;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kProducers = 8;

// Counts the write queue's batches (from its debug events) for the report.
class BatchCounter : public vistrel::log::Sink {
 public:
  bool enabled(vistrel::log::Level level, std::string_view target) const override {
    return level == vistrel::log::Level::debug && target == "vistrel_db::write_queue";
  }
  void write(vistrel::log::Level, std::string_view, std::string_view message) override {
    constexpr std::string_view prefix = "write_queue: draining batch of ";
    if (!message.starts_with(prefix)) return;
    batches.fetch_add(1);
    ops.fetch_add(std::strtoull(std::string(message.substr(prefix.size())).c_str(), nullptr, 10));
  }
  std::atomic<std::uint64_t> batches{0}, ops{0};
};
constexpr int kLanesPerProducer = 256;  // submits each producer keeps in flight

// Processor time of the whole process (every thread), which a busy machine does not inflate the
// way it does wall time.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void remove_db(const std::string& path) {
  for (auto suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

boost::asio::awaitable<void> lane(std::shared_ptr<db::DatabaseManager> m, int id, int count,
                                  std::vector<double>* latencies_us, std::atomic<int>* failures) {
  for (int i = 0; i < count; ++i) {
    db::WriteOp op = db::InsertAudioChunk{fmt::format("/bench/audio/{}-{}.mp4", id, i), std::nullopt};
    auto t0 = Clock::now();
    auto submit = m->submit(std::move(op));
    auto r = co_await std::move(submit);
    latencies_us->push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!r) failures->fetch_add(1);
  }
}

boost::asio::awaitable<void> producer(std::shared_ptr<db::DatabaseManager> m, int id, int count,
                                      std::vector<double>* latencies_us, std::atomic<int>* failures) {
  std::vector<rt::JoinHandle<void>> lanes;
  std::vector<std::vector<double>> per_lane(kLanesPerProducer);
  for (int l = 0; l < kLanesPerProducer; ++l) {
    int n = count / kLanesPerProducer + (l < count % kLanesPerProducer ? 1 : 0);
    per_lane[static_cast<std::size_t>(l)].reserve(static_cast<std::size_t>(n));
    lanes.push_back(
        rt::spawn(fmt::format("bench-lane-{}-{}", id, l),
                  lane(m, id * kLanesPerProducer + l, n, &per_lane[static_cast<std::size_t>(l)], failures)));
  }
  for (auto& h : lanes) (void)co_await h.join();
  for (auto& v : per_lane) latencies_us->insert(latencies_us->end(), v.begin(), v.end());
}

struct QueueRun {
  double open_ms = 0;
  double ops_per_s = 0;
  double p99_us = 0;
  int failures = 0;
};

boost::asio::awaitable<db::DbResult<QueueRun>> run_queue(std::string path, int ops) {
  QueueRun out;
  auto t0 = Clock::now();
  // Named: GCC 12 destroys temporaries of a co_await expression twice.
  auto open = db::DatabaseManager::open(path, db::db_config_for_tier("high"));
  VISTREL_CO_TRY(auto opened, co_await std::move(open));
  out.open_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  auto m = opened;

  std::atomic<int> failures{0};
  std::vector<std::vector<double>> lat(kProducers);
  std::vector<rt::JoinHandle<void>> producers;
  auto start = Clock::now();
  for (int p = 0; p < kProducers; ++p) {
    int n = ops / kProducers + (p < ops % kProducers ? 1 : 0);
    producers.push_back(rt::spawn(fmt::format("bench-producer-{}", p),
                                  producer(m, p, n, &lat[static_cast<std::size_t>(p)], &failures)));
  }
  for (auto& h : producers) (void)co_await h.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  out.ops_per_s = ops / secs;
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  if (!all.empty()) out.p99_us = all[std::min(all.size() - 1, static_cast<std::size_t>(all.size() * 0.99))];
  out.failures = failures.load();
  VISTREL_CO_TRY_VOID(co_await m->close());
  co_return out;
}

db::DbResult<double> run_raw(const std::string& path, int ops) {
  VISTREL_TRY_VOID(db::bootstrap_db_file(path));
  db::OpenOptions o;
  db::ConnectionPragmas pragmas;
  pragmas.cache_size = -64000;
  o.pragmas = pragmas;
  VISTREL_TRY(auto c, db::Connection::open(path, o));
  VISTREL_TRY_VOID(db::run_migrations(c, db::embedded_migrations()));
  VISTREL_TRY(auto st, c.prepare("INSERT INTO audio_chunks (file_path, timestamp) VALUES (?1, ?2)"));
  auto start = Clock::now();
  for (int done = 0; done < ops;) {
    VISTREL_TRY_VOID(c.execute_batch("BEGIN IMMEDIATE"));
    for (int k = 0; k < 500 && done < ops; ++k, ++done) {
      st.reset();
      st.bind_all(fmt::format("/bench/raw/{}.mp4", done), db::now_db_timestamp());
      VISTREL_TRY_VOID(st.execute());
    }
    VISTREL_TRY_VOID(c.execute_batch("COMMIT"));
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return ops / secs;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = (std::filesystem::temp_directory_path() / "vistrel-db-bench" / "db.sqlite").string();
  int ops = 100000;
  int frames = 0;
  int rounds = 3;
  int workers = 0;
  std::string keep_dir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--db" && i + 1 < argc) {
      path = argv[++i];
    } else if (a == "--ops" && i + 1 < argc) {
      ops = std::atoi(argv[++i]);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (a == "--workers" && i + 1 < argc) {
      workers = std::atoi(argv[++i]);
    } else if (a == "--frames" && i + 1 < argc) {
      frames = std::atoi(argv[++i]);
    } else if (a == "--keep" && i + 1 < argc) {
      keep_dir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--db PATH] [--ops N] [--rounds R] [--workers W] | --frames N [--keep DIR]\n",
                   argv[0]);
      return 2;
    }
  }
  if (frames != 0 || !keep_dir.empty()) {
    if (frames == 0) frames = 2000;
    if (frames < 0) {
      std::fprintf(stderr, "--frames must be positive\n");
      return 2;
    }
    bool keep = !keep_dir.empty();
    std::string folder =
        keep ? keep_dir : (std::filesystem::temp_directory_path() / "vistrel-db-frames-bench").string();
    return run_frames_bench(frames, folder, keep);
  }
  if (ops <= 0 || rounds <= 0 || workers < 0) {
    std::fprintf(stderr, "--ops and --rounds must be positive, --workers not negative\n");
    return 2;
  }
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::string raw_path = path + ".raw-baseline";

  auto counter = std::make_shared<BatchCounter>();
  vistrel::log::install(counter);
  rt::RuntimeOptions options;
  options.worker_threads = static_cast<std::size_t>(workers);
  auto runtime = rt::Runtime::create(options);
  if (!runtime) {
    std::fprintf(stderr, "runtime: %s\n", runtime.error().to_string().c_str());
    return 1;
  }
  std::vector<QueueRun> queue_runs;
  std::vector<double> raw_runs;
  std::vector<double> queue_cpu_us, raw_cpu_us;
  int failures = 0;
  for (int round = 0; round < rounds; ++round) {
    auto run_queue_side = [&]() -> bool {
      remove_db(path);  // the last round's file stays for inspection
      const double cpu0 = cpu_seconds();
      auto q = (*runtime)->block_on(run_queue(path, ops));
      queue_cpu_us.push_back((cpu_seconds() - cpu0) / ops * 1e6);
      if (!q || !*q) {
        std::fprintf(stderr, "write queue run failed: %s\n",
                     q ? (*q).error().to_string().c_str() : q.error().to_string().c_str());
        return false;
      }
      queue_runs.push_back(**q);
      failures += (**q).failures;
      return true;
    };
    auto run_raw_side = [&]() -> bool {
      remove_db(raw_path);
      const double cpu0 = cpu_seconds();
      auto raw = run_raw(raw_path, ops);
      raw_cpu_us.push_back((cpu_seconds() - cpu0) / ops * 1e6);
      remove_db(raw_path);
      if (!raw) {
        std::fprintf(stderr, "raw run failed: %s\n", raw.error().to_string().c_str());
        return false;
      }
      raw_runs.push_back(*raw);
      return true;
    };
    bool ok = round % 2 == 0 ? run_queue_side() && run_raw_side() : run_raw_side() && run_queue_side();
    if (!ok) return 1;
    const auto& q = queue_runs.back();
    fmt::print("round {}: write-queue {:.0f} ops/s, raw {:.0f} ops/s, ratio {:.2f}\n", round + 1, q.ops_per_s,
               raw_runs.back(), q.ops_per_s / raw_runs.back());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> q_ops, q_p99, q_open;
  for (const auto& q : queue_runs) {
    q_ops.push_back(q.ops_per_s);
    q_p99.push_back(q.p99_us);
    q_open.push_back(q.open_ms);
  }
  const double queue_ops = median(q_ops), raw_ops = median(raw_runs);
  fmt::print("db: {}\n", path);
  fmt::print("ops: {} ({} producers x {} in flight), {} rounds, medians below\n", ops, kProducers, kLanesPerProducer,
             rounds);
  fmt::print("fresh open+migrate: {:.1f} ms (target < 500 ms)\n", median(q_open));
  fmt::print("write-queue: {:.0f} ops/s, submit p99 {:.0f} us, failures {}\n", queue_ops, median(q_p99), failures);
  if (counter->batches > 0) {
    fmt::print("write-queue batches: {} (mean {:.0f} ops)\n", counter->batches.load(),
               static_cast<double>(counter->ops.load()) / static_cast<double>(counter->batches.load()));
  }
  fmt::print("raw 500-row transactions: {:.0f} ops/s\n", raw_ops);
  fmt::print("processor time per op: write-queue {:.1f} us (all threads), raw {:.1f} us\n", median(queue_cpu_us),
             median(raw_cpu_us));
  fmt::print("write-queue/raw throughput ratio: {:.2f}\n", queue_ops / raw_ops);
  return failures == 0 ? 0 : 1;
}
