// vault_migration_bench [--dir /dev/shm] [--db-mib 512] [--files 2000] [--file-kib 256] [--runs 3]
// A lock plus an unlock of a data folder (a database open in a DatabaseManager, media files)
// through the vault manager, against a bare encrypt_file / decrypt_file loop over the same
// files, taking turns in one run. Prints the medians, "vault migration ours/raw: X" (raw time
// divided by ours, target >= 0.9) and "vault quiesce ms: X" (the database suspend, < 2000).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <stdlib.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/sqlite.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/vault/manager.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vistrel;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class T>
T run(runtime::Runtime& rt, boost::asio::awaitable<T> aw) {
  auto r = rt.block_on(std::move(aw));
  if (!r) {
    fmt::print(stderr, "runtime: {}\n", r.error().to_string());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = "/dev/shm";
  int db_mib = 512, files = 2000, file_kib = 256, runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--dir") base = argv[i + 1];
    if (a == "--db-mib") db_mib = std::stoi(argv[i + 1]);
    if (a == "--files") files = std::stoi(argv[i + 1]);
    if (a == "--file-kib") file_kib = std::stoi(argv[i + 1]);
    if (a == "--runs") runs = std::stoi(argv[i + 1]);
  }
  std::string tmpl = (base / "vault-migration-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    fmt::print(stderr, "mkdtemp in {} failed\n", base.string());
    return 1;
  }
  const fs::path root = tmpl;
  runtime::RuntimeOptions ro;
  ro.worker_threads = 2;
  ro.blocking_threads = 4;
  auto rt = runtime::Runtime::create(std::move(ro));
  if (!rt) return 1;

  // The database: the engine's schema plus filler to the size asked for.
  auto opened = run(**rt, db::DatabaseManager::open((root / "db.sqlite").string()));
  if (!opened) {
    fmt::print(stderr, "open: {}\n", opened.error().to_string());
    return 1;
  }
  auto database = *opened;
  {
    db::OpenOptions o;
    auto c = db::Connection::open((root / "db.sqlite").string(), o);
    if (!c) return 1;
    (void)c->execute_batch("CREATE TABLE bench_fill (b BLOB); BEGIN");
    for (int i = 0; i < db_mib; ++i) (void)c->execute("INSERT INTO bench_fill VALUES (randomblob(1048576))");
    (void)c->execute_batch("COMMIT; PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const std::string chunk(static_cast<std::size_t>(file_kib) * 1024, 'm');
  for (int i = 0; i < files; ++i) {
    const fs::path p = root / "data" / fmt::format("d{}", i % 20) / fmt::format("f{}.mp4", i);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << chunk;
  }

  vault::VaultOptions vo;
  vo.kdf.memory_kib = 64;
  vo.kdf.iterations = 1;
  vo.kdf.lanes = 1;
  auto vault = vault::VaultManager::create(root, vo);
  std::vector<double> quiesce;
  vault->set_database(vault::make_participant(
      "database",
      [&]() -> boost::asio::awaitable<std::expected<void, std::string>> {
        const auto t0 = Clock::now();
        auto r = co_await database->suspend();
        quiesce.push_back(ms(Clock::now() - t0));
        if (!r) co_return std::unexpected(r.error().to_string());
        co_return std::expected<void, std::string>{};
      },
      [&]() -> boost::asio::awaitable<std::expected<void, std::string>> {
        auto r = co_await database->resume();
        if (!r) co_return std::unexpected(r.error().to_string());
        co_return std::expected<void, std::string>{};
      }));
  if (!run(**rt, vault->setup("bench"))) return 1;

  const vault::Key32 key = vault::Key32::random();
  std::vector<double> ours, raw;
  auto time_ours = [&]() -> bool {
    const auto t0 = Clock::now();
    if (!run(**rt, vault->lock("bench"))) return false;
    run(**rt, vault->wait_idle());
    if (!run(**rt, vault->unlock("bench"))) return false;
    run(**rt, vault->wait_idle());
    ours.push_back(ms(Clock::now() - t0));
    if (auto e = vault->last_error()) {
      fmt::print(stderr, "migration: {}\n", *e);
      return false;
    }
    return true;
  };
  // The same files, bare, with the database closed as it is for ours (not timed).
  auto time_raw = [&] {
    (void)run(**rt, database->suspend());
    const auto t0 = Clock::now();
    const auto list = vault::list_covered_files(root);
    for (const auto& f : list) (void)vault::encrypt_file(f, key);
    for (const auto& f : list) (void)vault::decrypt_file(f, key);
    raw.push_back(ms(Clock::now() - t0));
    (void)run(**rt, database->resume());
  };
  // Turns alternate which goes first, so neither always meets a warm or a cold cache.
  for (int r = 0; r < runs; ++r) {
    if (r % 2 == 0) {
      if (!time_ours()) return 1;
      time_raw();
    } else {
      time_raw();
      if (!time_ours()) return 1;
    }
  }
  (void)run(**rt, database->close());
  std::error_code ec;
  fs::remove_all(root, ec);

  fmt::print("data: {} MiB database, {} x {} KiB files in {}\n", db_mib, files, file_kib, base.string());
  fmt::print("lock+unlock ours ms (median of {}): {:.0f}\n", runs, median(ours));
  fmt::print("encrypt+decrypt raw ms (median of {}): {:.0f}\n", runs, median(raw));
  fmt::print("vault migration ours/raw: {:.2f} (raw time / ours; target >= 0.9)\n", median(raw) / median(ours));
  fmt::print("vault quiesce ms: {:.0f} (target < 2000)\n", median(quiesce));
  return 0;
}
