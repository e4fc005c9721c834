// media-tool: the media layer's work without the engine.
//   compact --data-dir D [--min-age-secs N]: one compaction pass over the data folder's database
//     (engine stopped), as the worker would run it on AC power at nominal temperature.
//   export --data-dir D --start T --end T --out F: the range as one MP4 (Ctrl-C cancels it).
//   frame-cache stats [--dir D]: what the frame cache's index holds, read without changing it.
#include <charconv>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/engine/meeting_export/export.hpp"
#include "vistrel/engine/snapshot_compaction/worker.hpp"
#include "vistrel/engine/video_cache/frame_cache.hpp"
#include "vistrel/engine/video_utils/frame_cache_names.hpp"
#include "vistrel/runtime/cancellation.hpp"
#include "vistrel/runtime/runtime.hpp"

namespace sc = vistrel::engine::snapshot_compaction;
namespace me = vistrel::engine::meeting_export;
namespace vc = vistrel::engine::video_cache;

namespace {

int usage() {
  fmt::print(stderr,
             "usage: media-tool compact --data-dir DIR [--min-age-secs N]\n"
             "       media-tool export --data-dir DIR --start TIME --end TIME --out FILE\n"
             "       media-tool frame-cache stats [--dir DIR]\n");
  return 2;
}

boost::asio::awaitable<std::shared_ptr<vistrel::db::DatabaseManager>> open_db(const std::string& data_dir) {
  // Named first: GCC 12 destroys an aggregate temporary of a co_await expression twice.
  std::string path = data_dir + "/db.sqlite";
  vistrel::db::DbConfig config;
  auto opened = co_await vistrel::db::DatabaseManager::open(std::move(path), std::move(config));
  if (!opened) {
    fmt::print(stderr, "cannot open the database: {}\n", opened.error().to_string());
    co_return nullptr;
  }
  co_return *opened;
}

boost::asio::awaitable<int> compact(std::string data_dir, long min_age) {
  auto database = co_await open_db(data_dir);
  if (!database) co_return 1;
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

boost::asio::awaitable<int> export_range(std::string data_dir, vistrel::db::UtcTime start, vistrel::db::UtcTime end,
                                         std::string out) {
  auto database = co_await open_db(data_dir);
  if (!database) co_return 1;
  me::ExportOptions options;
  options.data_dir = data_dir;
  options.cancel = vistrel::runtime::shutdown_token().child();
  auto r = co_await me::export_range_video(database, out, start, end, std::move(options));
  int code = 0;
  if (!r) {
    fmt::print(stderr, "export failed: {}\n", r.error().to_string());
    code = 1;
  } else {
    fmt::print("output: {}\nframes: {}\naudio chunks: {}\nduration: {:.1f} s\nbytes: {}\n", r->output_path,
               r->frame_count, r->audio_chunk_count, r->duration_secs, r->file_size_bytes);
  }
  auto closed = co_await database->close();
  (void)closed;
  co_return code;
}

int frame_cache_stats(std::string dir) {
  if (dir.empty()) {
    auto found = vc::default_frame_cache_dir();
    if (!found) {
      fmt::print(stderr, "{}\n", found.error().to_string());
      return 1;
    }
    dir = found->string();
  }
  auto s = vc::read_frame_cache_stats(dir);
  if (!s) {
    fmt::print(stderr, "cannot read the frame cache at {}: {}\n", dir, s.error().to_string());
    return 1;
  }
  fmt::print("folder: {}\nentries: {}\nmissing frame files: {}\nframe bytes: {}\nindex bytes: {}\n", dir, s->records,
             s->missing_files, s->frame_bytes, s->index_bytes);
  if (s->oldest)
    fmt::print("oldest: {}\nnewest: {}\n", vistrel::db::format_db_timestamp(*s->oldest),
               vistrel::db::format_db_timestamp(*s->newest));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  if (command == "frame-cache") {
    if (argc < 3 || std::string_view(argv[2]) != "stats") return usage();
    std::string dir;
    for (int i = 3; i < argc; ++i) {
      if (std::string_view(argv[i]) == "--dir" && i + 1 < argc) {
        dir = argv[++i];
      } else {
        return usage();
      }
    }
    return frame_cache_stats(std::move(dir));
  }
  if (command != "compact" && command != "export") return usage();
  std::string data_dir, out;
  std::optional<vistrel::db::UtcTime> start, end;
  long min_age = sc::kMinSnapshotAge.count();
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--data-dir" && i + 1 < argc) {
      data_dir = argv[++i];
    } else if (command == "compact" && a == "--min-age-secs" && i + 1 < argc) {
      const std::string_view v = argv[++i];
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), min_age);
      if (ec != std::errc{} || p != v.data() + v.size() || min_age < 0) return usage();
    } else if (command == "export" && (a == "--start" || a == "--end") && i + 1 < argc) {
      auto t = vistrel::engine::video_utils::parse_flexible_timestamp(argv[++i]);
      if (!t) {
        fmt::print(stderr, "{}\n", t.error());
        return 2;
      }
      (a == "--start" ? start : end) = *t;
    } else if (command == "export" && a == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else {
      return usage();
    }
  }
  if (data_dir.empty()) return usage();
  if (command == "export" && (!start || !end || out.empty())) return usage();
  auto rt = vistrel::runtime::Runtime::create({.worker_threads = 2});
  if (!rt) {
    fmt::print(stderr, "cannot start the runtime: {}\n", rt.error().to_string());
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::expected<int, vistrel::runtime::RuntimeError> code = 1;
  if (command == "compact") {
    code = (*rt)->block_on(compact(std::move(data_dir), min_age));
  } else {
    (*rt)->handle_signals({SIGINT, SIGTERM});
    code = (*rt)->block_on(export_range(std::move(data_dir), *start, *end, std::move(out)));
  }
  return code ? *code : 1;
}
