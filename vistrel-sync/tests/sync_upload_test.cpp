// Uploads through the sync manager against the fake cloud (real sockets, our HTTP server), the
// crypto and chunk forms they carry, and the client's and PUT destination's failure paths over a
// scripted HTTP client. Retry waits run on the virtual clock.
#include <deque>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/core/http_client.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/time.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/sync/chunk.hpp"
#include "vistrel/sync/client.hpp"
#include "vistrel/sync/crypto.hpp"
#include "vistrel/sync/destination/http_put.hpp"
#include "vistrel/sync/machine_id.hpp"
#include "vistrel/sync/manager.hpp"
#include "vistrel/sync/testing/fake_cloud.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/matchers.hpp"
#include "vistrel/testing/temp_dir.hpp"
#include "vistrel/vault/base64.hpp"

namespace vistrel::sync {
namespace {

using namespace std::chrono_literals;
using testing::FakeCloud;
using vistrel::testing::HasErrorKind;
using vistrel::testing::IsOk;
using vistrel::testing::LogCapture;
using vistrel::testing::ScopedLogCapture;
using vistrel::testing::TempDir;

constexpr std::string_view kToken = "tok-5ecret-f00d-token";

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A runtime on a virtual clock; tests drive the clock from their own thread.
struct VirtualRuntime {
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::unique_ptr<runtime::Runtime> rt;
  VirtualRuntime() {
    runtime::RuntimeOptions o;
    o.worker_threads = 2;
    o.blocking_threads = 4;
    o.clock = clock;
    rt = std::move(*runtime::Runtime::create(std::move(o)));
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto r = rt->block_on(std::move(task));
    if (!r) throw std::runtime_error(r.error().to_string());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }
  template <class T>
  T join(runtime::JoinHandle<T>& handle) {
    auto r = run(handle.join());
    if (!r) throw std::runtime_error(r.error().to_string());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }
  // Waits until the task sleeps, checks the wait, and lets it pass.
  void expect_sleep_then_advance(runtime::Duration expected) {
    ASSERT_TRUE(clock->wait_for_timers(1, 10s));
    ASSERT_TRUE(clock->next_deadline().has_value());
    EXPECT_EQ(*clock->next_deadline() - clock->now(), expected);
    clock->advance(expected);
  }
};

UnlockedKeys test_keys() { return sync_derive_subkeys(vault::Key32::random(), 1); }

std::shared_ptr<SyncManager> manager_for(const FakeCloud& cloud, std::string token = std::string(kToken)) {
  auto config = sync_config_new(std::move(token), "device-1", "host", "linux");
  config.api_url = cloud.api_url();
  auto m = SyncManager::create(std::move(config));
  if (!m) throw std::runtime_error(m.error().to_string());
  return *m;
}

boost::asio::awaitable<std::expected<UploadResult, SyncError>> upload(std::shared_ptr<SyncManager> m, Bytes data,
                                                                      std::optional<std::string> text = {}) {
  co_return co_await m->upload(data, BlobType::ocr, "2026-01-01T00:00:00Z", "2026-01-01T00:05:00Z", std::move(text));
}

boost::asio::awaitable<void> install(std::shared_ptr<SyncManager> m, UnlockedKeys keys) {
  co_await m->install_keys(std::move(keys));
}

class SyncUpload : public ::testing::Test {
 protected:
  TempDir dir_{"sync-upload"};
  VirtualRuntime vrt_;
  std::unique_ptr<FakeCloud> cloud_ = FakeCloud::start();
  UnlockedKeys keys_ = test_keys();
  std::shared_ptr<SyncManager> manager_ = manager_for(*cloud_);

  void SetUp() override { vrt_.run(install(manager_, keys_)); }

  std::expected<UploadResult, SyncError> upload_now(std::string_view data, std::optional<std::string> text = {}) {
    return vrt_.run(upload(manager_, bytes_of(data), std::move(text)));
  }
};

TEST_F(SyncUpload, BlobsDecryptToThePlaintextAndTheRequestsCarryTheRightHeaders) {
  const std::string plain = R"({"schema_version":2,"machine_id":"m"})";
  auto first = upload_now(plain);
  auto second = upload_now(plain);
  ASSERT_THAT(first, IsOk());
  ASSERT_THAT(second, IsOk());

  auto blobs = cloud_->completed_blobs();
  ASSERT_EQ(blobs.size(), 2u);
  EXPECT_EQ(first->blob_id, blobs[0].blob_id);
  EXPECT_EQ(first->storage_used, blobs[0].bytes.size());
  EXPECT_EQ(second->storage_used, blobs[0].bytes.size() + blobs[1].bytes.size());
  EXPECT_GT(first->storage_limit, 0u);
  for (const auto& b : blobs) {
    EXPECT_EQ(b.meta.blob_type, "ocr");
    EXPECT_EQ(b.meta.device_id, "device-1");
    EXPECT_EQ(b.meta.key_version, 1u);
    EXPECT_EQ(b.meta.time_start, "2026-01-01T00:00:00Z");
    EXPECT_EQ(b.meta.size_bytes, plain.size() + 16);
    EXPECT_EQ(b.meta.encryption_nonce.size(), 16u);
    EXPECT_EQ(b.bytes.find("schema_version"), std::string::npos) << "the cloud must see only ciphertext";
    auto opened =
        sync_crypto::decrypt_blob(bytes_of(b.bytes), b.meta.encryption_nonce, b.meta.checksum, BlobType::ocr, keys_);
    ASSERT_THAT(opened, IsOk());
    EXPECT_EQ(text_of(opened->data), plain);
  }
  // Same plaintext: same checksum, fresh nonce and ciphertext.
  EXPECT_EQ(blobs[0].meta.checksum, blobs[1].meta.checksum);
  EXPECT_NE(blobs[0].meta.encryption_nonce, blobs[1].meta.encryption_nonce);
  EXPECT_NE(blobs[0].bytes, blobs[1].bytes);

  // Another key set cannot open it, and an altered checksum is caught.
  EXPECT_THAT(sync_crypto::decrypt_blob(bytes_of(blobs[0].bytes), blobs[0].meta.encryption_nonce,
                                        blobs[0].meta.checksum, BlobType::ocr, test_keys()),
              HasErrorKind(SyncErrorKind::Crypto));
  std::string upper = blobs[0].meta.checksum;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_THAT(
      sync_crypto::decrypt_blob(bytes_of(blobs[0].bytes), blobs[0].meta.encryption_nonce, upper, BlobType::ocr, keys_),
      HasErrorKind(SyncErrorKind::DataCorruption));

  for (const auto& r : cloud_->requests()) {
    if (r.method == "PUT") {
      EXPECT_FALSE(r.authorization.has_value()) << "storage gets no API headers";
      EXPECT_FALSE(r.device_id.has_value());
    } else {
      EXPECT_EQ(r.authorization, "Bearer " + std::string(kToken));
      EXPECT_EQ(r.device_id, "device-1");
    }
  }
  EXPECT_EQ(cloud_->count_requests("POST", "/api/sync/upload"), 4u);  // two tickets, two completions
  EXPECT_EQ(cloud_->count_requests("PUT", "/storage/"), 2u);
}

TEST_F(SyncUpload, SearchTokensAreOnePerDistinctWordAndAbsentWithoutWords) {
  struct Case {
    std::optional<std::string> text;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"Hello hello HELLO", {"hello"}},
      {"e-mail", {"mail"}},
      {"ab cd, x", {}},
      {std::nullopt, {}},
      // An em dash and curly quotes stay inside words; two-letter words of 2-byte letters stay.
      {"bien\u2014fait \u2018oui\u2019 \u00e9t\u00e9 \u00c9T\u00c9 \u0436\u0436",
       {"bien\u2014fait", "\u0436\u0436", "\u00e9t\u00e9", "\u2018oui\u2019"}},
      {"Zebra\tapple\u00a0Apple  zebra", {"apple", "zebra"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<none>"));
    auto words = sync_crypto::tokenize_search_text(c.text.value_or(""));
    auto expected = c.words;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(words, expected);

    cloud_->clear();
    ASSERT_THAT(upload_now("payload", c.text), IsOk());
    auto blobs = cloud_->completed_blobs();
    ASSERT_EQ(blobs.size(), 1u);
    auto requests = cloud_->requests();
    ASSERT_FALSE(requests.empty());
    if (expected.empty()) {
      EXPECT_FALSE(blobs[0].meta.search_tokens.has_value());
      EXPECT_EQ(requests[0].body.find("search_tokens"), std::string::npos) << requests[0].body;
      continue;
    }
    ASSERT_TRUE(blobs[0].meta.search_tokens.has_value());
    std::vector<std::string> tokens;
    for (const auto& w : expected)
      tokens.push_back(vault::base64_encode(sync_crypto::keyed_search_token(keys_.search_key, w)));
    EXPECT_EQ(*blobs[0].meta.search_tokens, tokens);
    for (const auto& t : tokens) EXPECT_EQ(t.size(), 44u);
  }
  // The token depends on the search key, not only on the word.
  EXPECT_NE(sync_crypto::keyed_search_token(keys_.search_key, "hello"),
            sync_crypto::keyed_search_token(test_keys().search_key, "hello"));
  EXPECT_EQ(sync_crypto::keyed_search_token(keys_.search_key, " HELLO "),
            sync_crypto::keyed_search_token(keys_.search_key, "hello"));
}

TEST_F(SyncUpload, RefusalsOfTheServiceEndTheUploadBeforeAnyPut) {
  struct Case {
    std::string name;
    std::function<void(FakeCloud&)> arrange;
    SyncErrorKind kind;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"401", [](FakeCloud& c) { c.set_unauthorized(true); }, SyncErrorKind::Auth,
       "authentication failed: unauthorized"},
      {"403 quota", [](FakeCloud& c) { c.set_quota_after(0); }, SyncErrorKind::QuotaExceeded,
       "quota exceeded: storage quota exceeded"},
      {"no blob_id", [](FakeCloud& c) { c.set_omit_blob_id(true); }, SyncErrorKind::Server,
       "server error: missing blob_id"},
      {"refused", [](FakeCloud& c) { c.refuse_blobs([](const testing::FakeUploadMeta&) { return true; }); },
       SyncErrorKind::Server, "server error: blob refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cloud = FakeCloud::start();
    c.arrange(*cloud);
    auto m = manager_for(*cloud);
    vrt_.run(install(m, keys_));
    auto r = vrt_.run(upload(m, bytes_of("data")));
    ASSERT_THAT(r, HasErrorKind(c.kind));
    EXPECT_EQ(r.error().to_string(), c.display);
    EXPECT_EQ(cloud->count_requests("PUT", "/"), 0u);
    EXPECT_EQ(cloud->count_requests("POST", "/api/sync/upload/complete"), 0u);
    EXPECT_TRUE(cloud->completed_blobs().empty());
  }
}

TEST_F(SyncUpload, QuotaAfterNBlobsRefusesTheNextOne) {
  cloud_->set_quota_after(2);
  ASSERT_THAT(upload_now("one"), IsOk());
  ASSERT_THAT(upload_now("two"), IsOk());
  auto third = upload_now("three");
  ASSERT_THAT(third, HasErrorKind(SyncErrorKind::QuotaExceeded));
  // The archive recognises the refusal by this text.
  EXPECT_NE(third.error().to_string().find("quota exceeded"), std::string::npos);
  EXPECT_EQ(cloud_->completed_blobs().size(), 2u);
}

boost::asio::awaitable<std::expected<UploadResult, SyncError>> upload_in_task(std::shared_ptr<SyncManager> m) {
  co_return co_await m->upload(bytes_of("retry me"), BlobType::frames, "t0", "t1", std::nullopt);
}

TEST_F(SyncUpload, PutAnswered503TwiceIsRetriedAfter2sAnd4sOnTheVirtualClock) {
  ScopedLogCapture logs;
  cloud_->fail_next_puts(2);
  auto task = vrt_.rt->spawn("upload", upload_in_task(manager_));
  vrt_.expect_sleep_then_advance(2s);
  vrt_.expect_sleep_then_advance(4s);
  auto r = vrt_.join(task);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(cloud_->count_requests("PUT", "/storage/"), 3u);
  ASSERT_EQ(cloud_->completed_blobs().size(), 1u);
  EXPECT_EQ(cloud_->completed_blobs()[0].bytes.size(), 8u + 16u);
  EXPECT_EQ(logs->count(log::Level::warn, "vistrel-sync: PUT retry 2/3 after 2s"), 1u) << logs->dump();
  EXPECT_EQ(logs->count(log::Level::warn, "vistrel-sync: PUT retry 3/3 after 4s"), 1u) << logs->dump();
}

TEST_F(SyncUpload, PutAnswered503ThreeTimesFailsAndTheBlobStaysIncomplete) {
  cloud_->fail_next_puts(3);
  auto task = vrt_.rt->spawn("upload", upload_in_task(manager_));
  vrt_.expect_sleep_then_advance(2s);
  vrt_.expect_sleep_then_advance(4s);
  auto r = vrt_.join(task);
  ASSERT_THAT(r, HasErrorKind(SyncErrorKind::Network));
  EXPECT_EQ(r.error().to_string(),
            "network error: upload failed after retries: 503 Service Unavailable: storage unavailable");
  EXPECT_TRUE(cloud_->completed_blobs().empty());
  EXPECT_EQ(cloud_->count_requests("POST", "/api/sync/upload/complete"), 0u);
}

TEST_F(SyncUpload, PutAnswered4xxIsNotRetried) {
  cloud_->fail_next_puts(1, 403);
  auto r = upload_now("data");
  ASSERT_THAT(r, HasErrorKind(SyncErrorKind::Server));
  EXPECT_EQ(r.error().to_string(), "server error: S3 upload failed: 403 Forbidden: storage unavailable");
  EXPECT_EQ(cloud_->count_requests("PUT", "/storage/"), 1u);
}

TEST_F(SyncUpload, AnEmptyKeySlotSendsNothing) {
  auto fresh = manager_for(*cloud_);
  auto r = vrt_.run(upload(fresh, bytes_of("data"), "some words here"));
  ASSERT_THAT(r, HasErrorKind(SyncErrorKind::Key));
  EXPECT_EQ(r.error().to_string(), "key error: sync not initialized");
  // Locking empties a filled slot the same way.
  vrt_.run(manager_->lock());
  EXPECT_THAT(upload_now("data"), HasErrorKind(SyncErrorKind::Key));
  EXPECT_TRUE(cloud_->requests().empty());
}

boost::asio::awaitable<void> lock_manager(std::shared_ptr<SyncManager> m) { co_await m->lock(); }

TEST_F(SyncUpload, LockWaitsForARunningUploadWhichCompletesNormally) {
  cloud_->fail_next_puts(1);
  auto running = vrt_.rt->spawn("upload", upload_in_task(manager_));
  ASSERT_TRUE(vrt_.clock->wait_for_timers(1, 10s));  // the upload sleeps before its second PUT
  auto locking = vrt_.rt->spawn("lock", lock_manager(manager_));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(locking.is_finished()) << "lock must wait for the upload's read lock";
  vrt_.clock->advance(2s);
  EXPECT_THAT(vrt_.join(running), IsOk());
  vrt_.join(locking);
  EXPECT_THAT(upload_now("after"), HasErrorKind(SyncErrorKind::Key));
  EXPECT_EQ(cloud_->completed_blobs().size(), 1u);
}

TEST_F(SyncUpload, NoLogLineOrErrorHoldsTheToken) {
  ScopedLogCapture logs;
  std::vector<std::string> errors;
  // Refusals, storage retries, and an API that cannot be reached (POST retries).
  cloud_->set_unauthorized(true);
  errors.push_back(upload_now("a").error().to_string());
  cloud_->set_unauthorized(false);
  cloud_->fail_next_puts(3);
  auto task = vrt_.rt->spawn("upload", upload_in_task(manager_));
  vrt_.expect_sleep_then_advance(2s);
  vrt_.expect_sleep_then_advance(4s);
  errors.push_back(vrt_.join(task).error().to_string());

  auto config = sync_config_new(std::string(kToken), "device-1", "host", "linux");
  config.api_url = "http://127.0.0.1:1/api/sync";  // nothing listens there
  auto unreachable = *SyncManager::create(std::move(config));
  vrt_.run(install(unreachable, keys_));
  auto down = vrt_.rt->spawn("upload", upload_in_task(unreachable));
  vrt_.expect_sleep_then_advance(2s);
  vrt_.expect_sleep_then_advance(4s);
  auto down_result = vrt_.join(down);
  ASSERT_THAT(down_result, HasErrorKind(SyncErrorKind::Network));
  errors.push_back(down_result.error().to_string());
  EXPECT_EQ(logs->count(log::Level::warn, "POST /upload retry 2/3 after 2s"), 1u) << logs->dump();

  ASSERT_FALSE(logs->lines().empty());
  for (const auto& line : logs->lines()) EXPECT_EQ(line.text().find(kToken), std::string::npos) << line.text();
  for (const auto& e : errors) EXPECT_EQ(e.find(kToken), std::string::npos) << e;
}

TEST(SyncApiUrl, PlainHttpOnlyToLoopbackAndTheVariableOverridesTheBuiltIn) {
  EXPECT_TRUE(std::string(builtin_sync_api_url()).ends_with("/api/sync"));
  EXPECT_TRUE(std::string(builtin_sync_api_url()).starts_with("https://"));
  EXPECT_EQ(sync_api_url(core::map_env_reader({})), builtin_sync_api_url());
  EXPECT_EQ(sync_api_url(core::map_env_reader({{"VISTREL_SYNC_API_URL", " "}})), builtin_sync_api_url());
  EXPECT_EQ(sync_api_url(core::map_env_reader({{"VISTREL_SYNC_API_URL", "http://127.0.0.1:4999/api/sync"}})),
            "http://127.0.0.1:4999/api/sync");
  auto config = sync_config_new("t", "d", "n", "linux",
                                core::map_env_reader({{"VISTREL_SYNC_API_URL", "https://other.test/api/sync"}}));
  EXPECT_EQ(config.api_url, "https://other.test/api/sync");
  EXPECT_FALSE(config.app_version.has_value());

  struct Case {
    std::string url;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"https://sync.example.com/api/sync", std::nullopt},
      {"http://127.0.0.1:4999/api/sync", std::nullopt},
      {"http://127.8.9.10/api/sync", std::nullopt},
      {"http://localhost:4999/api/sync", std::nullopt},
      {"http://[::1]:4999/api/sync", std::nullopt},
      {"http://sync.example.com/api/sync", "network error: refusing plain http to sync.example.com"},
      {"http://128.0.0.1/api/sync", "network error: refusing plain http to 128.0.0.1"},
      {"http://localhost.evil.test/api/sync", "network error: refusing plain http to localhost.evil.test"},
      {"ftp://127.0.0.1/api/sync", "network error: invalid sync API URL: unsupported scheme ftp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto client = SyncClient::create(SyncClientConfig{c.url, "t", "d", "n", "linux", std::nullopt});
    if (!c.error) {
      EXPECT_THAT(client, IsOk());
    } else {
      ASSERT_FALSE(client.has_value());
      EXPECT_EQ(client.error().to_string(), *c.error);
    }
  }
}

// ---- the client's replies, over a scripted HTTP client ----

class ScriptedHttp : public core::HttpClient {
 public:
  using Reply = std::expected<core::HttpResponse, core::HttpClientError>;
  explicit ScriptedHttp(std::vector<Reply> replies) : replies_(replies.begin(), replies.end()) {}
  Reply send(const core::HttpRequest& request) override {
    std::lock_guard lk(mu_);
    seen_.push_back(request);
    if (replies_.empty()) return core::HttpResponse{500, "script ran out"};
    auto r = replies_.front();
    replies_.pop_front();
    return r;
  }
  std::vector<core::HttpRequest> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<Reply> replies_;
  std::vector<core::HttpRequest> seen_;
};

ScriptedHttp::Reply status(long code, std::string body = {}) { return core::HttpResponse{code, std::move(body)}; }
ScriptedHttp::Reply transport(std::string text) {
  return std::unexpected(core::HttpClientError{std::move(text), core::HttpClientErrorKind::transport, {}, 7, 0});
}

boost::asio::awaitable<std::expected<UploadTicket, SyncError>> ticket(std::shared_ptr<SyncClient> c) {
  UploadRequest r;
  r.blob_type = BlobType::transcripts;
  co_return co_await c->request_upload(std::move(r));
}

TEST(SyncClientReplies, EachReplyIsJudgedAsTheServiceMeansIt) {
  struct Case {
    std::string name;
    std::vector<ScriptedHttp::Reply> script;
    std::optional<std::string> error;  // none: a ticket
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"ticket",
       {status(200, R"({"success":true,"blob_id":"b","upload_url":"https://s/x","expires_in":60})")},
       std::nullopt,
       1},
      {"403 empty", {status(403)}, "server error: forbidden", 1},
      {"403 with error", {status(403, R"({"error":"nope"})")}, "server error: nope", 1},
      {"success false on 500",
       {status(500, R"({"success":false,"error":"bucket down"})")},
       "server error: bucket down",
       1},
      {"success false, no text", {status(200, R"({"success":false})")}, "server error: upload request failed", 1},
      {"quota in a reply",
       {status(200, R"({"success":false,"code":"QUOTA_EXCEEDED"})")},
       "quota exceeded: quota exceeded",
       1},
      {"html",
       {status(502, "<html>bad gateway</html>")},
       "serialization error: failed to parse response: expected value at line 1 column 1 - body: <html>bad "
       "gateway</html>",
       1},
      {"no upload_url", {status(200, R"({"success":true,"blob_id":"b"})")}, "server error: missing upload_url", 1},
      {"null blob_id",
       {status(200, R"({"success":true,"blob_id":null,"upload_url":"u"})")},
       "server error: missing blob_id",
       1},
  };
  VirtualRuntime vrt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto http = std::make_shared<ScriptedHttp>(c.script);
    auto client = *SyncClient::create(
        SyncClientConfig{"https://api.test/api/sync", std::string(kToken), "dev", "n", "linux", std::nullopt},
        SyncClientOptions{.http = http});
    auto r = vrt.run(ticket(client));
    if (!c.error) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(r->blob_id, "b");
      EXPECT_EQ(r->upload_url, "https://s/x");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), *c.error);
    }
    auto seen = http->seen();
    ASSERT_EQ(seen.size(), c.requests);
    EXPECT_EQ(seen[0].url, "https://api.test/api/sync/upload");
    EXPECT_EQ(seen[0].timeout, 30s);
    auto body = nlohmann::json::parse(seen[0].body);
    EXPECT_EQ(body["blob_type"], "transcripts");
    EXPECT_EQ(body["device_id"], "dev");
    EXPECT_FALSE(body.contains("search_tokens"));
  }
}

TEST(SyncClientReplies, OnlyRequestsWithoutAResponseAreRetried) {
  ScopedLogCapture logs;
  VirtualRuntime vrt;
  auto http = std::make_shared<ScriptedHttp>(std::vector<ScriptedHttp::Reply>{
      transport("Timeout was reached"), status(200, R"({"success":true,"blob_id":"b","upload_url":"https://s/x"})")});
  auto client =
      *SyncClient::create(SyncClientConfig{"https://api.test/api/sync", "t", "dev", "n", "linux", std::nullopt},
                          SyncClientOptions{.http = http});
  auto task = vrt.rt->spawn("ticket", ticket(client));
  vrt.expect_sleep_then_advance(2s);
  ASSERT_THAT(vrt.join(task), IsOk());
  EXPECT_EQ(logs->count(log::Level::warn, "POST /upload retry"), 1u) << logs->dump();
  EXPECT_EQ(logs->count(log::Level::warn, "POST /upload retry 2/3 after 2s"), 1u);

  // Three failures: the third one's text.
  auto down = std::make_shared<ScriptedHttp>(std::vector<ScriptedHttp::Reply>{
      transport("Couldn't connect to server"), transport("Couldn't connect to server"), transport("third")});
  auto client2 =
      *SyncClient::create(SyncClientConfig{"https://api.test/api/sync", "t", "dev", "n", "linux", std::nullopt},
                          SyncClientOptions{.http = down});
  auto task2 = vrt.rt->spawn("ticket", ticket(client2));
  vrt.expect_sleep_then_advance(2s);
  vrt.expect_sleep_then_advance(4s);
  auto r = vrt.join(task2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "network error: third");
  EXPECT_EQ(down->seen().size(), 3u);
}

TEST(SyncClientReplies, ATokenThatWouldBreakTheHeaderIsRefusedWithoutQuotingIt) {
  VirtualRuntime vrt;
  auto http = std::make_shared<ScriptedHttp>(std::vector<ScriptedHttp::Reply>{});
  auto client = *SyncClient::create(
      SyncClientConfig{"https://api.test/api/sync", "abc\r\nX-Evil: 1", "dev", "n", "linux", std::nullopt},
      SyncClientOptions{.http = http});
  auto r = vrt.run(ticket(client));
  ASSERT_THAT(r, HasErrorKind(SyncErrorKind::Network));
  EXPECT_EQ(r.error().to_string().find("abc"), std::string::npos);
  EXPECT_TRUE(http->seen().empty());
}

TEST(SyncClientReplies, CompletionReportsTheStorageFigures) {
  VirtualRuntime vrt;
  auto http = std::make_shared<ScriptedHttp>(
      std::vector<ScriptedHttp::Reply>{status(200, R"({"success":true,"storage_used":120,"storage_limit":1000})"),
                                       status(200, R"({"success":true})"), status(200, R"({"success":false})")});
  auto client =
      *SyncClient::create(SyncClientConfig{"https://api.test/api/sync", "t", "dev", "n", "linux", std::nullopt},
                          SyncClientOptions{.http = http});
  auto complete = [&](std::string id) {
    auto aw = [](std::shared_ptr<SyncClient> c,
                 std::string id) -> boost::asio::awaitable<std::expected<UploadResult, SyncError>> {
      co_return co_await c->complete_upload(std::move(id));
    };
    return vrt.run(aw(client, std::move(id)));
  };
  auto full = complete("b1");
  ASSERT_THAT(full, IsOk());
  EXPECT_EQ(full->blob_id, "b1");
  EXPECT_EQ(full->storage_used, 120u);
  EXPECT_EQ(full->storage_limit, 1000u);
  auto bare = complete("b2");
  ASSERT_THAT(bare, IsOk());
  EXPECT_EQ(bare->storage_used, 0u);
  EXPECT_EQ(bare->storage_limit, 0u);
  EXPECT_EQ(complete("b3").error().to_string(), "server error: complete upload failed");
  EXPECT_EQ(http->seen()[0].body, R"({"blob_id":"b1"})");
  EXPECT_EQ(http->seen()[0].url, "https://api.test/api/sync/upload/complete");
}

// ---- the PUT destination ----

struct PutRun {
  std::expected<destination::PutOutcome, destination::PutError> result;
  std::vector<core::HttpRequest> seen;
};

boost::asio::awaitable<std::expected<destination::PutOutcome, destination::PutError>> put(
    destination::HttpPutDestination dest, destination::PutRequest req) {
  co_return co_await destination::http_put_upload(dest, req);
}

TEST(HttpPutDestination, RefusalsAndHeaders) {
  VirtualRuntime vrt;
  const Bytes body = bytes_of("sealed");
  auto run = [&](std::vector<ScriptedHttp::Reply> script, destination::PutRequest req, std::string url,
                 std::uint32_t attempts = 1) {
    auto http = std::make_shared<ScriptedHttp>(std::move(script));
    destination::HttpPutDestination dest{url, http, 120s, 2s, attempts, std::nullopt};
    auto r = vrt.run(put(dest, std::move(req)));
    return PutRun{std::move(r), http->seen()};
  };
  using destination::PutErrorKind;

  // Empty body wins over a shutdown already signalled.
  {
    auto [tx, rx] = runtime::watch::channel<bool>(true);
    destination::HttpPutDestination dest{
        "https://s/x", std::make_shared<ScriptedHttp>(std::vector<ScriptedHttp::Reply>{}), 120s, 2s, 3, rx};
    auto r = vrt.run(put(dest, destination::PutRequest{{}, "application/octet-stream", {}}));
    ASSERT_THAT(r, HasErrorKind(PutErrorKind::Invalid));
    EXPECT_EQ(r.error().message, "refusing to PUT empty body");
    auto r2 = vrt.run(put(dest, destination::PutRequest{body, "application/octet-stream", {}}));
    EXPECT_EQ(r2.error().message, "shutdown signalled before PUT started");
  }
  // No attempt allowed.
  {
    auto p = run({}, {body, "application/octet-stream", {}}, "https://s/x", 0);
    EXPECT_EQ(p.result.error().message, "upload failed after retries");
    EXPECT_TRUE(p.seen.empty());
  }
  // One attempt, 503: no backoff.
  {
    auto p = run({status(503, "try later")}, {body, "application/octet-stream", {}}, "https://s/x", 1);
    ASSERT_THAT(p.result, HasErrorKind(PutErrorKind::Failed));
    EXPECT_EQ(p.result.error().message, "503 Service Unavailable: try later");
  }
  // 4xx: rejected at once, body cut to 200 characters (a multi-byte one counts once).
  {
    std::string long_body;
    for (int i = 0; i < 250; ++i) long_body += "\u00e9";
    auto p = run({status(403, long_body), status(200)}, {body, "application/octet-stream", {}}, "https://s/x", 3);
    ASSERT_THAT(p.result, HasErrorKind(PutErrorKind::Rejected));
    EXPECT_EQ(p.result.error().message, "403 Forbidden: " + long_body.substr(0, 400));
    EXPECT_EQ(p.seen.size(), 1u);
    auto q = run({status(499, "x")}, {body, "a/b", {}}, "https://s/x");
    EXPECT_EQ(q.result.error().message, "499 <unknown status code>: x");
  }
  // Headers: the request's content type wins; names equal but for case give one header.
  {
    auto p = run({status(200)},
                 {body,
                  "application/octet-stream",
                  {{"Content-Type", "text/plain"}, {"X-Upsert", "false"}, {"x-upsert", "true"}}},
                 "https://s/blob?sig=1#frag");
    ASSERT_THAT(p.result, IsOk());
    EXPECT_EQ(p.result->location, "https://s/blob");
    EXPECT_EQ(p.result->bytes, body.size());
    ASSERT_EQ(p.seen.size(), 1u);
    EXPECT_EQ(p.seen[0].method, "PUT");
    EXPECT_EQ(p.seen[0].body, "sealed");
    EXPECT_EQ(p.seen[0].timeout, 120s);
    using H = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(p.seen[0].headers, (H{{"content-type", "application/octet-stream"}, {"x-upsert", "true"}}));
    EXPECT_EQ(run({status(200)}, {body, "a/b", {}}, "https://s/plain").result->location, "https://s/plain");
  }
  // Headers that do not parse.
  {
    auto p = run({}, {body, "a/b", {{"bad name", "v"}}}, "https://s/x");
    EXPECT_EQ(p.result.error().message, "bad header name bad name: invalid HTTP header name");
    auto q = run({}, {body, "a/b", {{"x-ok", "line\nbreak"}}}, "https://s/x");
    EXPECT_EQ(q.result.error().message, "bad header value for x-ok: failed to parse header value");
    auto c = run({}, {body, "a\rb", {}}, "https://s/x");
    EXPECT_EQ(c.result.error().message, "bad content-type: failed to parse header value");
    EXPECT_TRUE(p.seen.empty() && q.seen.empty() && c.seen.empty());
    EXPECT_THAT(run({}, {body, "caf\u00e9\tok", {}}, "https://s/x").result, HasErrorKind(PutErrorKind::Failed));
  }
}

TEST(HttpPutDestination, TransportFailureThenSuccessAndShutdownDuringBackoff) {
  ScopedLogCapture logs;
  VirtualRuntime vrt;
  const Bytes body = bytes_of("sealed");
  {
    auto http = std::make_shared<ScriptedHttp>(std::vector<ScriptedHttp::Reply>{transport("reset"), status(201)});
    destination::HttpPutDestination dest{"https://s/x", http, 120s, 2s, 3, std::nullopt};
    auto task = vrt.rt->spawn("put", put(dest, destination::PutRequest{body, "a/b", {}}));
    vrt.expect_sleep_then_advance(2s);
    EXPECT_THAT(vrt.join(task), IsOk());
    EXPECT_EQ(logs->count(log::Level::warn, "vistrel-sync: PUT retry 2/3 after 2s"), 1u);
  }
  {
    auto [tx, rx] = runtime::watch::channel<bool>(false);
    auto http = std::make_shared<ScriptedHttp>(std::vector<ScriptedHttp::Reply>{status(500), status(200)});
    destination::HttpPutDestination dest{"https://s/x", http, 120s, 2s, 3, rx};
    auto task = vrt.rt->spawn("put", put(dest, destination::PutRequest{body, "a/b", {}}));
    ASSERT_TRUE(vrt.clock->wait_for_timers(1, 10s));
    tx.send(true);
    auto r = vrt.join(task);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "shutdown signalled during retry backoff");
    EXPECT_EQ(http->seen().size(), 1u);
  }
  {
    // A watch whose sender is gone: the first attempt is still made, every backoff ends at once.
    auto rx = [] {
      auto [tx, rx] = runtime::watch::channel<bool>(false);
      return rx;
    }();
    auto http = std::make_shared<ScriptedHttp>(std::vector<ScriptedHttp::Reply>{status(500)});
    destination::HttpPutDestination dest{"https://s/x", http, 120s, 2s, 3, rx};
    auto r = vrt.run(put(dest, destination::PutRequest{body, "a/b", {}}));
    EXPECT_EQ(r.error().message, "shutdown signalled during retry backoff");
    EXPECT_EQ(http->seen().size(), 1u);
  }
}

TEST(HttpPutDestination, BackoffTexts) {
  using destination::format_backoff;
  EXPECT_EQ(format_backoff(2s), "2s");
  EXPECT_EQ(format_backoff(250ms), "250ms");
  EXPECT_EQ(format_backoff(1500ms), "1.5s");
  EXPECT_EQ(format_backoff(std::chrono::microseconds(10)), "10\u00b5s");
  EXPECT_EQ(format_backoff(std::chrono::nanoseconds(7)), "7ns");
  EXPECT_EQ(format_backoff(std::chrono::nanoseconds(0)), "0ns");
}

// ---- the chunk writer and the device id ----

TEST(SyncChunkWriter, WritesEveryFieldInOrderWithNullsAndEmptyArrays) {
  SyncChunk chunk;
  chunk.machine_id = "m1";
  chunk.time_start = "2026-01-01 00:00:00";
  chunk.time_end = "2026-01-01 00:00:01";
  chunk.transcriptions.push_back({"s1", "2026-01-01 00:00:00", "hi \"there\"", "mic", true, 7});
  chunk.transcriptions.push_back({"s2", "2026-01-01 00:00:01", "caf\u00e9", "out", false, std::nullopt});
  EXPECT_EQ(
      write_sync_chunk(chunk),
      R"({"schema_version":2,"machine_id":"m1","time_start":"2026-01-01 00:00:00","time_end":"2026-01-01 00:00:01",)"
      R"("frames":[],"ocr_records":[],"transcriptions":[)"
      R"({"sync_id":"s1","timestamp":"2026-01-01 00:00:00","transcription":"hi \"there\"","device":"mic","is_input_device":true,"speaker_id":7},)"
      R"({"sync_id":"s2","timestamp":"2026-01-01 00:00:01","transcription":"café","device":"out","is_input_device":false,"speaker_id":null}],)"
      R"("accessibility_records":[],"ui_events":[]})");

  SyncChunk frames;
  frames.frames.push_back({"f1", "t", 3, std::nullopt, "w", std::nullopt, "display-1", "blob-9"});
  frames.ocr_records.push_back({"o1", "f1", "text", false, std::nullopt, std::nullopt});
  UiEventSyncRecord ui;
  ui.sync_id = "u1";
  ui.timestamp = "t";
  ui.event_type = "click";
  ui.x = -5;
  ui.frame_id = 42;
  frames.ui_events.push_back(ui);
  frames.accessibility_records.push_back({"a1", "t", "", "", "", std::nullopt});
  auto j = nlohmann::ordered_json::parse(write_sync_chunk(frames));
  EXPECT_EQ(
      j["frames"][0].dump(),
      R"({"sync_id":"f1","timestamp":"t","offset_index":3,"app_name":null,"window_name":"w","browser_url":null,"device_name":"display-1","cloud_frame_path":"blob-9"})");
  EXPECT_EQ(j["ocr_records"][0]["frame_sync_id"], "f1");
  EXPECT_EQ(j["ui_events"][0].size(), 26u);
  EXPECT_EQ(j["ui_events"][0]["x"], -5);
  EXPECT_TRUE(j["ui_events"][0]["y"].is_null());
  EXPECT_EQ(j["ui_events"][0]["frame_id"], 42);
  EXPECT_EQ(j["accessibility_records"][0].dump(),
            R"({"sync_id":"a1","timestamp":"t","app_name":"","window_name":"","text_content":"","browser_url":null})");

  auto a = new_sync_id(), b = new_sync_id();
  EXPECT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a[14], '4');
}

TEST(MachineId, KeptTrimmedAndRenewedWhenBlank) {
  TempDir dir("machine-id");
  const auto folder = dir.path() / "data";
  const auto first = load_or_create_machine_id(folder);
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(load_or_create_machine_id(folder), first);
  std::ifstream in(folder / "machine_id");
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(stored, first) << "written without a line break";

  std::ofstream(folder / "machine_id", std::ios::trunc) << "my-id\n";
  EXPECT_EQ(load_or_create_machine_id(folder), "my-id");
  std::ofstream(folder / "machine_id", std::ios::trunc) << " \n\t";
  const auto renewed = load_or_create_machine_id(folder);
  EXPECT_EQ(renewed.size(), 36u);
  EXPECT_NE(renewed, first);
  // The data folder of the environment (TempDir points VISTREL_DATA_DIR into itself).
  EXPECT_EQ(load_or_create_machine_id(), load_or_create_machine_id());
}

}  // namespace
}  // namespace vistrel::sync
