// Downloads through the sync manager against the fake cloud (real sockets): listing, storage
// GETs with their retries on the virtual clock, the listing's failure replies, and blobs that
// cannot be opened.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vistrel/sync/manager.hpp"
#include "vistrel/sync/testing/fake_cloud.hpp"
#include "vistrel/sync/testing/sync_test_support.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/matchers.hpp"

namespace vistrel::sync {
namespace {

using namespace std::chrono_literals;
using testing::FakeCloud;
using testing::FakeScriptedReply;
using testing::VirtualRuntime;
using vistrel::testing::HasErrorKind;
using vistrel::testing::IsOk;
using vistrel::testing::ScopedLogCapture;

constexpr std::string_view kToken = "download-token";

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

boost::asio::awaitable<std::expected<UploadResult, SyncError>> upload(std::shared_ptr<SyncManager> m, std::string data,
                                                                      BlobType type, std::string start,
                                                                      std::string end) {
  const auto bytes = bytes_of(data);
  co_return co_await m->upload(bytes, type, std::move(start), std::move(end), std::nullopt);
}

boost::asio::awaitable<std::expected<DownloadOutcome, SyncError>> download(std::shared_ptr<SyncManager> m,
                                                                           DownloadRequest request) {
  co_return co_await m->download(std::move(request));
}

boost::asio::awaitable<void> install(std::shared_ptr<SyncManager> m, UnlockedKeys keys) {
  co_await m->install_keys(std::move(keys));
}

class SyncDownload : public ::testing::Test {
 protected:
  VirtualRuntime vrt_;
  std::unique_ptr<FakeCloud> cloud_ = FakeCloud::start();
  SyncClientOptions options_ = [] {
    SyncClientOptions o;
    o.api_timeout = 400ms;  // real time: the fake's slow reply runs on a real clock
    return o;
  }();
  std::shared_ptr<SyncManager> manager_ = testing::manager_for(*cloud_, std::string(kToken), "device-a", options_);

  void SetUp() override { vrt_.run(install(manager_, sync_derive_subkeys(vault::Key32::random(), 1))); }

  std::string put(std::string data, BlobType type, std::string start, std::string end) {
    auto r = vrt_.run(upload(manager_, std::move(data), type, std::move(start), std::move(end)));
    if (!r) throw std::runtime_error(r.error().to_string());
    return r->blob_id;
  }
  std::expected<DownloadOutcome, SyncError> get(DownloadRequest request = {}) {
    return vrt_.run(download(manager_, std::move(request)));
  }
  std::size_t storage_gets() const { return cloud_->count_requests("GET", "/storage/"); }
};

TEST_F(SyncDownload, ListsNewestFirstFiltersAndFetchesWithoutApiHeaders) {
  const auto early = put("early", BlobType::ocr, "2026-01-01T00:00:00Z", "2026-01-01T00:05:00Z");
  const auto late = put("late", BlobType::ocr, "2026-01-02T00:00:00Z", "2026-01-02T00:05:00Z");
  const auto audio = put("audio", BlobType::transcripts, "2026-01-03T00:00:00Z", "2026-01-03T00:05:00Z");

  auto all = get();
  ASSERT_THAT(all, IsOk());
  ASSERT_EQ(all->blobs.size(), 3u);
  EXPECT_EQ(text_of(all->blobs[0].data), "audio");
  EXPECT_EQ(all->blobs[0].blob_type, BlobType::transcripts);
  EXPECT_EQ(text_of(all->blobs[1].data), "late");
  EXPECT_EQ(text_of(all->blobs[2].data), "early");
  EXPECT_TRUE(all->failures.empty());

  DownloadRequest filtered;
  filtered.blob_types = std::vector{BlobType::ocr};
  filtered.time_range = DownloadTimeRange{"2026-01-01T12:00:00Z", std::nullopt};
  auto some = get(filtered);
  ASSERT_THAT(some, IsOk());
  ASSERT_EQ(some->blobs.size(), 1u);
  EXPECT_EQ(text_of(some->blobs[0].data), "late");

  // The listing request leaves out what is unset; storage sees no API header.
  for (const auto& r : cloud_->requests()) {
    if (r.path == "/api/sync/download" && r.body.find("time_range") != std::string::npos) {
      EXPECT_EQ(r.body, R"({"time_range":{"start":"2026-01-01T12:00:00Z"},"blob_types":["ocr"]})");
    }
    if (r.method != "GET") continue;
    EXPECT_FALSE(r.authorization.has_value()) << r.path;
    EXPECT_FALSE(r.device_id.has_value()) << r.path;
  }
  (void)early;
  (void)late;
  (void)audio;
}

TEST_F(SyncDownload, ACorruptBlobIsReportedAndTheOthersStillArrive) {
  put("one", BlobType::ocr, "2026-01-01T00:00:00Z", "2026-01-01T00:00:01Z");
  const auto bad = put("two", BlobType::ocr, "2026-01-01T00:00:00Z", "2026-01-01T00:00:02Z");
  put("three", BlobType::ocr, "2026-01-01T00:00:00Z", "2026-01-01T00:00:03Z");
  cloud_->corrupt_blob(bad);

  auto r = get();
  ASSERT_THAT(r, IsOk());
  ASSERT_EQ(r->blobs.size(), 2u);
  EXPECT_EQ(text_of(r->blobs[0].data), "three");
  EXPECT_EQ(text_of(r->blobs[1].data), "one");
  ASSERT_EQ(r->failures.size(), 1u);
  EXPECT_EQ(r->failures[0].blob_id, bad);
  EXPECT_EQ(r->failures[0].blob_type, BlobType::ocr);
  EXPECT_EQ(r->failures[0].error.kind, SyncErrorKind::Crypto);

  // A manifest fetch (one blob wanted) fails with the blob's error.
  cloud_->corrupt_blob(cloud_->completed_blobs().back().blob_id);
  DownloadRequest one;
  one.limit = 1;
  EXPECT_THAT(get(one), HasErrorKind(SyncErrorKind::Crypto));
}

TEST_F(SyncDownload, ListingFailuresFailTheCall) {
  struct Case {
    std::string name;
    FakeScriptedReply reply;
    SyncErrorKind kind;
    std::string message;
  };
  const std::string html = "<html><body>Bad Gateway</body></html>";
  const std::vector<Case> cases = {
      {"html 500", {500, html, "text/html"}, SyncErrorKind::Serialization, html},
      {"refused",
       {200, R"({"success":false,"error":"range too wide"})", "application/json"},
       SyncErrorKind::Server,
       "range too wide"},
      {"refused without text",
       {200, R"({"success":false,"error":null})", "application/json"},
       SyncErrorKind::Server,
       "download request failed"},
      {"401", {401, "", "text/plain"}, SyncErrorKind::Auth, "unauthorized"},
      {"403 empty", {403, "", "text/plain"}, SyncErrorKind::Server, "forbidden"},
      {"403 text", {403, R"({"error":"device revoked"})", "application/json"}, SyncErrorKind::Server, "device revoked"},
      {"unknown type",
       {200,
        R"({"success":true,"blobs":[{"blob_id":"b","blob_type":"video","download_url":"u",)"
        R"("size_bytes":1,"checksum":"c","encryption_nonce":"n","key_version":1,)"
        R"("time_start":"s","time_end":"e"}]})",
        "application/json"},
       SyncErrorKind::Serialization,
       "blob_type"},
  };
  for (const auto& c : cases) {
    cloud_->clear();
    cloud_->script("POST", "/api/sync/download", c.reply);
    auto r = get();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << c.name << ": " << r.error().message;
    EXPECT_EQ(cloud_->count_requests("POST", "/api/sync/download"), 1u) << c.name << ": a reply is never retried";
  }
  // The whole HTML body is in the message.
  cloud_->script("POST", "/api/sync/download", {500, html, "text/html"});
  auto r = get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("failed to parse response: ")) << r.error().message;
  EXPECT_TRUE(r.error().message.ends_with(" - body: " + html)) << r.error().message;
}

TEST_F(SyncDownload, AReplyWithoutBlobsIsAnEmptyDownload) {
  cloud_->script("POST", "/api/sync/download", {200, R"({"success":true})", "application/json"});
  auto r = get();
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->blobs.empty());
  EXPECT_TRUE(r->failures.empty());
}

TEST_F(SyncDownload, ALockedManagerSendsNothing) {
  vrt_.run(manager_->lock());
  EXPECT_THAT(get(), HasErrorKind(SyncErrorKind::Key));
  EXPECT_EQ(cloud_->count_requests("POST", "/api/sync/download"), 0u);
}

TEST_F(SyncDownload, StorageStatusesAreRetriedOrNotAsTheyShould) {
  // Byte 500 of the body falls inside a two-byte character: the cut keeps 499 bytes.
  const std::string long_body = std::string(499, 'x') + "\u00e9" + std::string(40, 'y');
  struct Case {
    std::string name;
    std::vector<FakeScriptedReply> replies;
    std::vector<runtime::Duration> sleeps;
    bool ok;
    std::string message;
    std::size_t gets;
  };
  const std::vector<Case> cases = {
      {"503 twice", {{503, "busy"}, {503, "busy"}}, {2s, 4s}, true, "", 3},
      {"503 three times",
       {{503, "first"}, {503, "second"}, {503, "third"}},
       {2s, 4s},
       false,
       "S3 download failed with status: 503 Service Unavailable body: third",
       3},
      {"404 at once", {{404, "gone"}}, {}, false, "S3 download failed with status: 404 Not Found body: gone", 1},
      {"403 body cut",
       {{403, long_body}},
       {},
       false,
       "S3 download failed with status: 403 Forbidden body: " + std::string(499, 'x'),
       1},
  };
  for (const auto& c : cases) {
    cloud_->clear();
    put("payload", BlobType::ocr, "2026-01-01T00:00:00Z", "2026-01-01T00:00:01Z");
    for (const auto& reply : c.replies) cloud_->script("GET", "/storage/", reply);
    ScopedLogCapture logs;
    auto task = vrt_.spawn(download(manager_, DownloadRequest{}));
    for (auto wait : c.sleeps) vrt_.expect_sleep_then_advance(wait);
    auto r = vrt_.join(task);
    ASSERT_THAT(r, IsOk()) << c.name;
    EXPECT_EQ(storage_gets(), c.gets) << c.name;
    EXPECT_EQ(logs->count(log::Level::warn, "download retry "), c.sleeps.size()) << c.name;
    if (c.sleeps.size() == 2) {
      EXPECT_EQ(logs->count("download retry 2/3 after 2s"), 1u) << c.name;
      EXPECT_EQ(logs->count("download retry 3/3 after 4s"), 1u) << c.name;
    }
    if (c.ok) {
      ASSERT_EQ(r->blobs.size(), 1u) << c.name;
      EXPECT_EQ(text_of(r->blobs[0].data), "payload");
      continue;
    }
    ASSERT_EQ(r->failures.size(), 1u) << c.name;
    EXPECT_EQ(r->failures[0].error.kind, SyncErrorKind::Server) << c.name;
    EXPECT_EQ(r->failures[0].error.message, c.message) << c.name;
  }
}

TEST_F(SyncDownload, AListingThatTimesOutIsSentAgain) {
  put("payload", BlobType::ocr, "2026-01-01T00:00:00Z", "2026-01-01T00:00:01Z");
  FakeScriptedReply slow;
  slow.status = 0;
  slow.delay = 1500ms;
  cloud_->script("POST", "/api/sync/download", slow);
  ScopedLogCapture logs;
  auto task = vrt_.spawn(download(manager_, DownloadRequest{}));
  vrt_.expect_sleep_then_advance(2s);
  auto r = vrt_.join(task);
  ASSERT_THAT(r, IsOk());
  ASSERT_EQ(r->blobs.size(), 1u);
  EXPECT_EQ(logs->count(log::Level::warn, "retry "), 1u);
  EXPECT_EQ(logs->count("POST /download retry 2/3 after 2s"), 1u);
}

}  // namespace
}  // namespace vistrel::sync
