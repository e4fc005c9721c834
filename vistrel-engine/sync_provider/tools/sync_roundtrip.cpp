// Two devices of one account against a sync API, by hand:
//   fake-cloud --port 4999 &
//   sync-roundtrip --cloud http://127.0.0.1:4999/api/sync --password pw --seed 500
// Device A creates the account (or unlocks it) and uploads one chunk of `seed` records; device B
// unlocks with the same password, downloads, imports into its own database, then does it again.
#include <cstdio>
#include <filesystem>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "vistrel/core/uuid.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/engine/sync_provider/provider.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/sync/manager.hpp"

namespace {

namespace sync = vistrel::sync;
namespace sp = vistrel::engine::sync_provider;
using Result = std::expected<std::string, std::string>;

// `seed` records: half frames (rounded up), the rest OCR texts of those frames.
sync::SyncChunk seeded_chunk(int seed, const std::string& machine, std::string& search_text) {
  sync::SyncChunk c;
  c.machine_id = machine;
  c.time_start = "2026-05-01T08:00:00+00:00";
  c.time_end = "2026-05-01T08:59:59+00:00";
  const int frames = (seed + 1) / 2;
  for (int i = 0; i < frames; ++i) {
    sync::FrameRecord f{sync::new_sync_id(),
                        fmt::format("2026-05-01T08:{:02}:{:02}+00:00", (i / 60) % 60, i % 60),
                        i,
                        "Roundtrip",
                        "Seed",
                        std::nullopt,
                        "display-1",
                        std::nullopt};
    c.frames.push_back(std::move(f));
  }
  for (int i = 0; i < seed - frames; ++i) {
    auto text = fmt::format("roundtrip record {}", i);
    search_text += text + " ";
    c.ocr_records.push_back(
        {sync::new_sync_id(), c.frames[i].sync_id, std::move(text), false, std::nullopt, std::nullopt});
  }
  return c;
}

std::shared_ptr<sync::SyncManager> device(const std::string& url, const std::string& token, std::string id) {
  auto config = sync::sync_config_new(token, std::move(id), "sync-roundtrip", "linux");
  config.api_url = url;
  auto m = sync::SyncManager::create(std::move(config));
  if (!m) throw std::runtime_error(m.error().to_string());
  return *m;
}

boost::asio::awaitable<std::expected<sp::ImportStats, std::string>> pull(std::shared_ptr<sync::SyncManager> m,
                                                                         const sp::EngineSyncProvider* provider) {
  sync::DownloadRequest request;
  request.blob_types = std::vector{sync::BlobType::ocr};
  auto outcome = co_await m->download(std::move(request));
  if (!outcome) co_return std::unexpected(outcome.error().to_string());
  for (const auto& f : outcome->failures) fmt::print(stderr, "blob {} failed: {}\n", f.blob_id, f.error.to_string());
  auto stats = co_await provider->import_blobs(outcome->blobs);
  if (!stats) co_return std::unexpected(stats.error().to_string());
  co_return *stats;
}

boost::asio::awaitable<Result> roundtrip(std::string url, std::string token, std::string password, int seed,
                                         std::filesystem::path folder) {
  const std::string a_id = vistrel::core::random_uuid_v4(), b_id = vistrel::core::random_uuid_v4();
  auto a = device(url, token, a_id);
  auto b = device(url, token, b_id);
  auto made = co_await a->sync_initialize(password);
  if (!made) co_return std::unexpected("A: " + made.error().to_string());
  std::string search_text;
  const auto chunk = sync::write_sync_chunk(seeded_chunk(seed, a_id, search_text));
  const sync::Bytes data(chunk.begin(), chunk.end());
  auto up = co_await a->upload(data, sync::BlobType::ocr, "2026-05-01T08:00:00+00:00", "2026-05-01T08:59:59+00:00",
                               search_text);
  if (!up) co_return std::unexpected("A: " + up.error().to_string());
  auto unlocked = co_await b->sync_initialize(password);
  if (!unlocked) co_return std::unexpected("B: " + unlocked.error().to_string());

  auto db = co_await vistrel::db::DatabaseManager::open((folder / "b.sqlite").string());
  if (!db) co_return std::unexpected("B database: " + db.error().to_string());
  sp::EngineSyncProvider provider(b_id, *db);
  auto first = co_await pull(b, &provider);
  std::expected<sp::ImportStats, std::string> second = std::unexpected(std::string("not run"));
  if (first) second = co_await pull(b, &provider);
  auto closed = co_await (*db)->close();
  (void)closed;
  if (!first) co_return std::unexpected("B: " + first.error());
  if (!second) co_return std::unexpected("B: " + second.error());
  co_return fmt::format("A uploaded 1 chunk, B imported {} records, re-import {}", first->imported(),
                        second->imported());
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Two devices of one sync account: upload on one, download and import on the other"};
  std::string url, password, token;
  int seed = 500;
  app.add_option("--cloud", url, "base URL of the sync API (http only to loopback)")->required();
  app.add_option("--password", password, "the account's sync password")->required();
  app.add_option("--token", token, "bearer token of the account (default: a fresh one per run)");
  app.add_option("--seed", seed, "records in the uploaded chunk")->check(CLI::Range(1, 1000000));
  CLI11_PARSE(app, argc, argv);
  if (token.empty()) token = "roundtrip-" + vistrel::core::random_uuid_v4();

  std::error_code ec;
  const auto folder = std::filesystem::temp_directory_path() / ("sync-roundtrip-" + vistrel::core::random_uuid_v4());
  std::filesystem::create_directories(folder, ec);
  vistrel::runtime::RuntimeOptions ro;
  ro.worker_threads = 2;
  ro.blocking_threads = 4;
  auto rt = vistrel::runtime::Runtime::create(std::move(ro));
  if (!rt) {
    fmt::print(stderr, "sync-roundtrip: {}\n", rt.error().to_string());
    return 1;
  }
  auto done = (*rt)->block_on(roundtrip(url, token, password, seed, folder));
  std::filesystem::remove_all(folder, ec);
  if (!done) {
    fmt::print(stderr, "sync-roundtrip: {}\n", done.error().to_string());
    return 1;
  }
  if (!*done) {
    fmt::print(stderr, "sync-roundtrip: {}\n", done->error());
    return 1;
  }
  fmt::print("{}\n", **done);
  return 0;
}
