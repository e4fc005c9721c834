// media-tool compact --data-dir D [--min-age-secs N]: one compaction pass over the data folder's
// database (engine stopped), as the worker would run it on AC power at nominal temperature.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/engine/snapshot_compaction/worker.hpp"
#include "vistrel/runtime/runtime.hpp"

namespace sc = vistrel::engine::snapshot_compaction;

namespace {

int usage() {
  fmt::print(stderr, "usage: media-tool compact --data-dir DIR [--min-age-secs N]\n");
  return 2;
}

boost::asio::awaitable<int> compact(std::string data_dir, long min_age) {
  // Named first: GCC 12 destroys an aggregate temporary of a co_await expression twice.
  std::string path = data_dir + "/db.sqlite";
  vistrel::db::DbConfig config;
  auto opened = co_await vistrel::db::DatabaseManager::open(std::move(path), std::move(config));
  if (!opened) {
    fmt::print(stderr, "cannot open the database: {}\n", opened.error().to_string());
    co_return 1;
  }
  auto database = *opened;
  sc::WorkerConfig cfg;
  cfg.db = database;
  cfg.video_quality = "balanced";
  cfg.min_age = std::chrono::seconds(min_age);
  sc::CompactionWorker worker(std::move(cfg));
  auto found = co_await worker.compact_cycle(sc::throttle_for(sc::ThermalState::Nominal).batch_size);
  int code = 0;
  if (!found) {
    fmt::print(stderr, "compaction failed: {}\n", found.error().to_string());
    code = 1;
  } else {
    fmt::print("eligible frames: {}\nleft out (undecodable): {}\n", *found, worker.skipped().size());
  }
  auto closed = co_await database->close();
  (void)closed;
  co_return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "compact") return usage();
  std::string data_dir;
  long min_age = sc::kMinSnapshotAge.count();
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--data-dir" && i + 1 < argc) {
      data_dir = argv[++i];
    } else if (a == "--min-age-secs" && i + 1 < argc) {
      const std::string_view v = argv[++i];
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), min_age);
      if (ec != std::errc{} || p != v.data() + v.size() || min_age < 0) return usage();
    } else {
      return usage();
    }
  }
  if (data_dir.empty()) return usage();
  auto rt = vistrel::runtime::Runtime::create({.worker_threads = 2});
  if (!rt) {
    fmt::print(stderr, "cannot start the runtime: {}\n", rt.error().to_string());
    return 1;
  }
  auto code = (*rt)->block_on(compact(std::move(data_dir), min_age));
  return code ? *code : 1;
}
