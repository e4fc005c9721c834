// The sync routes through the engine's router and request layers (API key on) against the fake
// cloud, over a real database: init, status, trigger, lock, download and their faults.
#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/engine/apidocs/apidocs.hpp"
#include "vistrel/engine/middleware/middleware.hpp"
#include "vistrel/engine/routes/api_handlers.hpp"
#include "vistrel/engine/server/api_router.hpp"
#include "vistrel/engine/server/server.hpp"
#include "vistrel/engine/sync_api/routes.hpp"
#include "vistrel/sync/chunk.hpp"
#include "vistrel/sync/testing/fake_cloud.hpp"
#include "vistrel/sync/testing/sync_test_support.hpp"
#include "vistrel/testing/eventually.hpp"
#include "vistrel/testing/http_call.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/scoped_env.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace vistrel::engine::sync_api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sync::testing::FakeCloud;
using vistrel::testing::eventually;

constexpr std::string_view kLocalKey = "vl-local-key-5d1e0c";
constexpr std::string_view kToken = "tok-cloud-7a9f21";
constexpr std::string_view kPassword = "correct horse battery";

struct Reply {
  long status = 0;
  std::string body;
  json parsed() const { return json::parse(body); }
};

// The engine's router with every handler, the sync ones included, behind its request layers.
class SyncServer {
 public:
  explicit SyncServer(const std::filesystem::path& data_dir) : data_dir_(data_dir) {
    db_ = db::test::open_db(rt_, (data_dir / "db.sqlite").string());
    server::ApiServer s;
    s.data_dir = data_dir.string();
    s.video_quality = "balanced";
    s.db = db_;
    s.database_path = db_->path();
    s.api_key = std::string(kLocalKey);
    s.api_auth_enabled = true;
    server::HandlerRegistry handlers;
    routes::add_api_handlers(handlers);
    add_sync_handlers(handlers);
    server::ApiRouterHooks hooks;
    hooks.middleware = middleware::middleware_hook();
    hooks.prepare_state = [](server::AppState& st, const server::ApiServer& a) {
      prepare_sync_state(st, a);
      // Passes follow at once and every second, so a test sees the loop's requests.
      st.sync_state->download_timing.first_wait = 0s;
    };
    auto built = rt_.run(server::build_api_router(s, handlers, std::move(hooks)));
    if (!built) throw std::runtime_error(built.error().message);
    state_ = built->state;
    auto bound =
        server::HttpServer::bind(rt_.rt().executor(), {.address = "127.0.0.1", .port = 0}, std::move(built->router));
    if (!bound) throw std::runtime_error(bound.error().message);
    http_ = std::move(*bound);
    serving_ = rt_.rt().spawn("sync-routes-accept", http_->serve());
    base_ = fmt::format("http://127.0.0.1:{}", http_->local_address().port);
  }
  ~SyncServer() {
    rt_.run(halt_sync(state_->sync_state));
    http_->stop();
    rt_.run(serving_.join());
    http_.reset();
    state_.reset();
    rt_.run(db_->close());
  }

  Reply request(std::string method, std::string target, std::optional<std::string> body = std::nullopt,
                bool with_key = true, std::string content_type = "application/json") {
    std::vector<std::string> headers;
    if (with_key) headers.push_back(fmt::format("Authorization: Bearer {}", kLocalKey));
    // Asking for UTC, the timezone layer passes the handler's bytes (and key order) unchanged.
    target += target.find('?') == std::string::npos ? "?timezone=utc" : "&timezone=utc";
    auto r = vistrel::testing::http_call(method, base_ + target, body, headers, content_type);
    EXPECT_TRUE(r.error.empty()) << r.error;
    return {r.status, std::move(r.body)};
  }
  Reply post(std::string target, std::optional<std::string> body = std::string("{}")) {
    return request("POST", std::move(target), std::move(body));
  }
  Reply get(std::string target) { return request("GET", std::move(target)); }

  const std::shared_ptr<db::DatabaseManager>& db() const { return db_; }
  db::test::TestRuntime& rt() { return rt_; }

 private:
  std::filesystem::path data_dir_;
  db::test::TestRuntime rt_;
  std::shared_ptr<db::DatabaseManager> db_;
  std::shared_ptr<server::AppState> state_;
  std::unique_ptr<server::HttpServer> http_;
  runtime::JoinHandle<void> serving_;
  std::string base_;
};

std::string init_body(std::string_view password = kPassword, std::string extra = "") {
  return fmt::format(R"({{"token":"{}","password":"{}"{}}})", kToken, password, extra);
}

class SyncRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    apidocs::register_documentation(server::ApiSchemaRegistry::global(), server::OperationRegistry::global());
  }
  std::unique_ptr<FakeCloud> cloud_ = FakeCloud::start();
  vistrel::testing::ScopedEnv env_{"VISTREL_SYNC_API_URL", cloud_->api_url()};
  vistrel::testing::TempDir dir_;
  vistrel::testing::ScopedLogCapture logs_;
  std::optional<SyncServer> server_{std::in_place, dir_.path()};
  SyncServer& s() { return *server_; }
};

TEST_F(SyncRoutes, InitStatusTriggerAndLockFollowTheRuntime) {
  const json off = {{"enabled", false},      {"is_syncing", false},   {"last_sync", nullptr},
                    {"last_error", nullptr}, {"machine_id", nullptr}, {"last_download_at", nullptr}};
  EXPECT_EQ(s().get("/sync/status").parsed(), off);
  EXPECT_EQ(s().post("/sync/trigger").body, R"({"error":"sync not initialized"})");
  EXPECT_EQ(s().post("/sync/download").status, 400);

  auto init = s().post("/sync/init", init_body(kPassword, R"(,"sync_interval_secs":1)"));
  ASSERT_EQ(init.status, 200) << init.body;
  const auto machine = init.parsed()["machine_id"].get<std::string>();
  EXPECT_EQ(init.parsed(), (json{{"success", true}, {"is_new_user", true}, {"machine_id", machine}}));
  EXPECT_TRUE(logs_->has(log::Level::info, fmt::format("sync initialized for new user, machine_id: {}", machine)));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "machine_id"));

  auto again = s().post("/sync/init", init_body());
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"error":"sync already initialized"})");

  // The service's first cycles and the download loop's first pass reach the status.
  ASSERT_TRUE(eventually(
      [&] {
        auto st = s().get("/sync/status").parsed();
        return !st["last_sync"].is_null() && !st["last_download_at"].is_null();
      },
      20s))
      << s().get("/sync/status").body;
  auto st = s().get("/sync/status").parsed();
  EXPECT_EQ(st["enabled"], true);
  EXPECT_EQ(st["machine_id"], machine);
  EXPECT_EQ(st["last_error"], nullptr);
  EXPECT_EQ(s().post("/sync/trigger").body, R"({"success":true,"message":"sync triggered"})");

  EXPECT_EQ(s().post("/sync/lock").body, R"({"success":true,"message":"sync locked"})");
  EXPECT_TRUE(logs_->has(log::Level::info, "sync locked and service stopped"));
  ASSERT_TRUE(eventually([&] { return logs_->contains("sync download: loop stopped"); }));
  const auto seen = cloud_->requests().size();
  std::this_thread::sleep_for(2500ms);  // two download periods
  EXPECT_EQ(cloud_->requests().size(), seen) << "nothing reaches the cloud after the lock";
  EXPECT_EQ(s().post("/sync/lock").body, R"({"success":true,"message":"sync was not initialized"})");
  EXPECT_EQ(s().get("/sync/status").parsed(), off);
  EXPECT_EQ(s().post("/sync/trigger").status, 400);

  // The local key never reached the cloud, and no log holds the token or the password.
  for (const auto& r : cloud_->requests()) {
    if (r.authorization) {
      EXPECT_EQ(*r.authorization, fmt::format("Bearer {}", kToken)) << r.path;
    }
    EXPECT_EQ(r.body.find(kLocalKey), std::string::npos) << r.path;
    EXPECT_EQ(r.body.find(kPassword), std::string::npos) << r.path;
  }
  for (const auto& l : logs_->lines()) {
    EXPECT_EQ(l.text().find(kToken), std::string::npos) << l.text();
    EXPECT_EQ(l.text().find(kPassword), std::string::npos) << l.text();
  }
}

TEST_F(SyncRoutes, RefusedBodiesAndValuesChangeNothing) {
  struct Row {
    std::string name;
    std::string path;
    std::optional<std::string> body;
    std::string content_type;
    long status;
    std::string reply;  // prefix
  };
  const Row rows[] = {
      {"interval 0", "/sync/init", init_body(kPassword, R"(,"sync_interval_secs":0)"), "application/json", 400,
       R"({"error":"sync_interval_secs must be at least 1"})"},
      {"no password", "/sync/init", fmt::format(R"({{"token":"{}"}})", kToken), "application/json", 422, ""},
      {"twice a key", "/sync/init", fmt::format(R"({{"token":"a","token":"b","password":"p"}})"), "application/json",
       422, ""},
      {"not json", "/sync/init", std::string("token=a"), "application/json", 400, ""},
      {"text body", "/sync/init", init_body(), "text/plain", 415, ""},
      {"interval text", "/sync/init", init_body(kPassword, R"(,"sync_interval_secs":"5")"), "application/json", 422,
       ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = s().request("POST", r.path, r.body, true, r.content_type);
    EXPECT_EQ(got.status, r.status) << got.body;
    if (!r.reply.empty()) {
      EXPECT_EQ(got.body, r.reply);
    }
  }
  EXPECT_EQ(s().get("/sync/status").parsed()["enabled"], false);
  EXPECT_EQ(cloud_->requests().size(), 0u);
  // Without the local key nothing of sync answers.
  EXPECT_EQ(s().request("GET", "/sync/status", std::nullopt, false).status, 403);
  EXPECT_EQ(s().request("POST", "/sync/init", init_body(), false).status, 403);
}

TEST_F(SyncRoutes, AWrongPasswordIsRefusedAndTheRightOneStillWorks) {
  const std::string mine = R"(,"machine_id":"device-one")";
  ASSERT_EQ(s().post("/sync/init", init_body(kPassword, mine)).status, 200);
  ASSERT_EQ(s().post("/sync/lock").status, 200);
  auto wrong = s().post("/sync/init", init_body("not the password", mine));
  EXPECT_EQ(wrong.status, 500);
  EXPECT_TRUE(wrong.parsed()["error"].get<std::string>().starts_with("failed to initialize sync: crypto error: "))
      << wrong.body;
  EXPECT_TRUE(logs_->contains("failed to initialize sync: crypto error: "));
  EXPECT_EQ(s().get("/sync/status").parsed()["enabled"], false);
  auto right = s().post("/sync/init", init_body(kPassword, mine));
  ASSERT_EQ(right.status, 200) << right.body;
  EXPECT_EQ(right.parsed()["is_new_user"], false);
  EXPECT_EQ(right.parsed()["machine_id"], "device-one");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "machine_id")) << "a given identity leaves the stored one alone";
}

TEST_F(SyncRoutes, OfTwoInitsAtOnceOneStartsTheRuntime) {
  auto one = std::async(std::launch::async, [&] { return s().post("/sync/init", init_body()).status; });
  auto two = std::async(std::launch::async, [&] { return s().post("/sync/init", init_body()).status; });
  std::multiset<long> statuses{one.get(), two.get()};
  EXPECT_EQ(statuses, (std::multiset<long>{200, 409}));
  EXPECT_EQ(cloud_->count_requests("POST", "/api/sync/init"), 2u) << "the second init never reached the cloud";
}

// What another device of the account uploaded, for the download route to fetch.
boost::asio::awaitable<std::expected<sync::UploadResult, sync::SyncError>> upload_from_other(
    std::shared_ptr<sync::SyncManager> m, std::string bytes, std::string at) {
  const sync::Bytes data(bytes.begin(), bytes.end());
  co_return co_await m->upload(data, sync::BlobType::ocr, at, at, std::nullopt);
}

boost::asio::awaitable<std::expected<bool, sync::SyncError>> unlock(std::shared_ptr<sync::SyncManager> m) {
  co_return co_await m->sync_initialize(std::string(kPassword));
}

TEST_F(SyncRoutes, DownloadReadsItsWindowAndCountsFailedBlobs) {
  ASSERT_EQ(s().post("/sync/init", init_body(kPassword, R"(,"machine_id":"machine-b")")).status, 200);
  // The loop's first pass found nothing; the next is five minutes away.
  ASSERT_TRUE(eventually([&] { return logs_->contains("sync download: no new blobs from other devices"); }));
  auto other = sync::testing::manager_for(*cloud_, std::string(kToken), "machine-a");
  ASSERT_TRUE(s().rt().run(unlock(other)));
  const auto at = db::format_db_timestamp(
      std::chrono::time_point_cast<db::UtcTime::duration>(std::chrono::system_clock::now() - 30min));
  sync::SyncChunk chunk;
  chunk.machine_id = "machine-a";
  chunk.time_start = chunk.time_end = at;
  sync::FrameRecord f{sync::new_sync_id(), at, 0, "Notes", "Day", std::nullopt, "display-1", std::nullopt};
  chunk.ocr_records.push_back({sync::new_sync_id(), f.sync_id, "wombat ledger", true, std::nullopt, std::nullopt});
  chunk.frames.push_back(std::move(f));
  ASSERT_TRUE(s().rt().run(upload_from_other(other, sync::write_sync_chunk(chunk), at)));

  // The command line's form: ?hours= and no body.
  auto first = s().request("POST", "/sync/download?hours=1");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, R"({"success":true,"blobs_downloaded":1,"records_imported":2,"blobs_failed":0})");
  auto range_of_last_download = [&] {
    json body;
    for (const auto& r : cloud_->requests())
      if (r.path == "/api/sync/download") body = json::parse(r.body);
    auto start = db::parse_rfc3339(body["time_range"]["start"].get<std::string>());
    auto end = db::parse_rfc3339(body["time_range"]["end"].get<std::string>());
    return std::chrono::duration_cast<std::chrono::seconds>(end->instant - start->instant);
  };
  EXPECT_EQ(range_of_last_download(), 3600s);

  auto again = s().post("/sync/download", R"({"hours":2})");
  EXPECT_EQ(again.body, R"({"success":true,"blobs_downloaded":1,"records_imported":0,"blobs_failed":0})")
      << "every record is skipped by its sync id";
  EXPECT_EQ(range_of_last_download(), 7200s) << "a JSON body wins";
  (void)s().post("/sync/download", "{}");
  EXPECT_EQ(range_of_last_download(), 24h);

  auto bad = s().rt().run(upload_from_other(other, "not a chunk", at));
  ASSERT_TRUE(bad);
  auto failed = s().post("/sync/download", R"({"hours":1})");
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.body, R"({"success":false,"blobs_downloaded":2,"records_imported":0,"blobs_failed":1})");
  EXPECT_TRUE(logs_->contains("failed to deserialize chunk: "));

  auto too_far = s().post("/sync/download", R"({"hours":87601})");
  EXPECT_EQ(too_far.status, 400);
  EXPECT_EQ(too_far.body, R"({"error":"hours must be at most 87600"})");
  EXPECT_EQ(s().post("/sync/download", R"({"hours":87600})").status, 200);
  EXPECT_EQ(s().request("POST", "/sync/download?hours=lots").status, 400);
  EXPECT_EQ(s().post("/sync/download", R"({"hours":1,"hours":2})").status, 422);
}

}  // namespace
}  // namespace vistrel::engine::sync_api
