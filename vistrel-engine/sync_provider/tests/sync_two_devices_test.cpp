// Two devices of one account through the fake cloud (real sockets): A creates the account and
// uploads a chunk; B unlocks with the same password, downloads, imports and finds the text.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/engine/sync_provider/provider.hpp"
#include "vistrel/sync/manager.hpp"
#include "vistrel/sync/testing/fake_cloud.hpp"
#include "vistrel/sync/testing/sync_test_support.hpp"
#include "vistrel/testing/matchers.hpp"
#include "vistrel/vault/key.hpp"

namespace vistrel::engine::sync_provider {
namespace {

using sync::testing::FakeCloud;
using vistrel::testing::IsOk;

constexpr std::string_view kWords[] = {"marmalade", "quokka", "zeppelin"};

boost::asio::awaitable<std::expected<ImportStats, sync::SyncError>> pull(std::shared_ptr<sync::SyncManager> m,
                                                                         const EngineSyncProvider* provider) {
  sync::DownloadRequest request;
  request.blob_types = std::vector{sync::BlobType::ocr};
  VISTREL_CO_TRY(auto outcome, co_await m->download(std::move(request)));
  if (!outcome.failures.empty()) co_return std::unexpected(outcome.failures.front().error);
  co_return co_await provider->import_blobs(outcome.blobs);
}

boost::asio::awaitable<std::expected<bool, sync::SyncError>> push(std::shared_ptr<sync::SyncManager> m,
                                                                  std::string password, std::string chunk,
                                                                  std::string text) {
  VISTREL_CO_TRY(auto is_new, co_await m->sync_initialize(std::move(password)));
  const sync::Bytes data(chunk.begin(), chunk.end());
  VISTREL_CO_TRY_VOID(co_await m->upload(data, sync::BlobType::ocr, "2026-04-01T09:00:00+00:00",
                                         "2026-04-01T09:10:00+00:00", std::move(text)));
  co_return is_new;
}

boost::asio::awaitable<std::expected<bool, sync::SyncError>> unlock(std::shared_ptr<sync::SyncManager> m,
                                                                    std::string password) {
  co_return co_await m->sync_initialize(std::move(password));
}

TEST(SyncTwoDevices, AnotherDeviceImportsAndFindsWhatTheFirstUploaded) {
  db::test::TempDir dir;
  const auto dump = dir.path() / "dump";
  sync::testing::FakeCloudOptions options;
  options.dump_dir = dump;
  auto cloud = FakeCloud::start(options);
  db::test::TestRuntime vrt;  // nothing here waits on a retry
  auto a = sync::testing::manager_for(*cloud, "shared-token", "machine-a");
  auto b = sync::testing::manager_for(*cloud, "shared-token", "machine-b");

  sync::SyncChunk chunk;
  chunk.machine_id = "machine-a";
  chunk.time_start = "2026-04-01T09:00:00+00:00";
  chunk.time_end = "2026-04-01T09:10:00+00:00";
  std::string search_text;
  for (int i = 0; i < 3; ++i) {
    sync::FrameRecord f{
        sync::new_sync_id(), fmt::format("2026-04-01T09:0{}:00+00:00", i), i, "Notes", "Day", std::nullopt, "display-1",
        std::nullopt};
    const auto text = fmt::format("{} note {}", kWords[i], i);
    chunk.ocr_records.push_back({sync::new_sync_id(), f.sync_id, text, true, std::nullopt, std::nullopt});
    chunk.frames.push_back(std::move(f));
    search_text += text + " ";
  }
  auto created = vrt.run(push(a, "family password", sync::write_sync_chunk(chunk), search_text));
  ASSERT_THAT(created, IsOk());
  EXPECT_TRUE(*created);
  auto unlocked = vrt.run(unlock(b, "family password"));
  ASSERT_THAT(unlocked, IsOk());
  EXPECT_FALSE(*unlocked);

  auto b_db = db::test::open_db(vrt, (dir.path() / "b.sqlite").string());
  auto a_db = db::test::open_db(vrt, (dir.path() / "a.sqlite").string());
  EngineSyncProvider b_side("machine-b", b_db);
  EngineSyncProvider a_side("machine-a", a_db);

  auto imported = vrt.run(pull(b, &b_side));
  ASSERT_THAT(imported, IsOk());
  EXPECT_EQ(*imported, (ImportStats{3, 3, 0, 0, 0, 0}));
  auto raw = db::test::open_raw((dir.path() / "b.sqlite").string(), false);
  for (auto word : kWords) {
    EXPECT_EQ(db::test::scalar<std::int64_t>(
                  raw, fmt::format("SELECT COUNT(*) FROM frames_fts JOIN frames f ON f.id = frames_fts.rowid WHERE "
                                   "frames_fts MATCH '{}' AND f.machine_id = 'machine-a'",
                                   word)),
              1)
        << word;
  }

  auto again = vrt.run(pull(b, &b_side));
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->imported(), 0u);
  EXPECT_EQ(again->skipped, 6u);

  // A downloads its own chunk too, and leaves it alone.
  auto own = vrt.run(pull(a, &a_side));
  ASSERT_THAT(own, IsOk());
  EXPECT_EQ(*own, (ImportStats{0, 0, 0, 0, 0, 6}));
  auto a_raw = db::test::open_raw((dir.path() / "a.sqlite").string(), false);
  EXPECT_EQ(db::test::scalar<std::int64_t>(a_raw, "SELECT COUNT(*) FROM frames"), 0);

  // What the cloud kept holds none of the text.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dump)) {
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    for (auto word : kWords) EXPECT_EQ(content.str().find(word), std::string::npos) << entry.path() << " " << word;
  }
  EXPECT_EQ(files, 2u) << "the blob and its metadata";
  vrt.run(b_db->close());
  vrt.run(a_db->close());
}

}  // namespace
}  // namespace vistrel::engine::sync_provider
