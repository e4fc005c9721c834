// `record --enable-sync` as a process against the fake cloud: the start-up's service, its place
// in the API's status, its stop at shutdown, a vault lock's pause, and the refused options.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/sync/testing/fake_cloud.hpp"
#include "vistrel/testing/eventually.hpp"
#include "vistrel/testing/http_call.hpp"

#include "../record_support.hpp"

namespace vistrel::engine::record {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::Engine;
using test::expect_in_order;

constexpr std::string_view kToken = "tok-record-e41c7b";
constexpr std::string_view kPassword = "record sync password";
constexpr std::string_view kKey = "vl-sync-record-0123456789abcdef";

struct Reply {
  long status = 0;
  std::string body;
};

Reply call(std::uint16_t port, std::string method, std::string path, std::string body = {}) {
  auto r = vistrel::testing::http_call(method, fmt::format("http://127.0.0.1:{}{}", port, path), body,
                                       {fmt::format("Authorization: Bearer {}", kKey)});
  return {r.status, std::move(r.body)};
}

// Network round trips on a busy machine: more time than the default.
template <class F>
bool eventually(F f) {
  return vistrel::testing::eventually(std::move(f), 30s);
}

class SyncRecord : public ::testing::Test {
 protected:
  std::unique_ptr<sync::testing::FakeCloud> cloud_ = sync::testing::FakeCloud::start();
  std::optional<Engine> eng_{std::in_place};
  Engine& e() { return *eng_; }
  std::uint16_t port_ = test::free_port();

  void start(std::vector<std::string> extra, bool with_password = true) {
    e().env = {{"VISTREL_SYNC_API_URL", cloud_->api_url()},
               {"VISTREL_SYNC_TOKEN", std::string(kToken)},
               {"VISTREL_API_KEY", std::string(kKey)}};
    if (with_password) e().env.emplace_back("VISTREL_SYNC_PASSWORD", std::string(kPassword));
    auto args = e().record_args(port_);
    args.push_back("--enable-sync");
    for (auto& a : extra) args.push_back(std::move(a));
    e().start(args);
    ASSERT_TRUE(e().wait_for_output("Server listening on 127.0.0.1:", 30s)) << e().output();
  }
  std::string stop() {
    ::kill(e().pid, SIGINT);
    EXPECT_EQ(e().wait_exit(), 0) << e().output();
    return e().output();
  }
};

TEST_F(SyncRecord, TheStartUpServiceUploadsIsReportedAndStopsBeforeShutdownCompletes) {
  start({"--sync-interval-secs", "1", "--sync-machine-id", "record-machine"});
  expect_in_order(e().output(),
                  {"sync machine ID: record-machine", "sync initialized for new user", "cloud sync service started"});
  auto status = json::parse(call(port_, "GET", "/sync/status").body);
  EXPECT_EQ(status["enabled"], true) << status;
  EXPECT_EQ(status["machine_id"], "record-machine");
  EXPECT_EQ(
      call(port_, "POST", "/sync/init", fmt::format(R"({{"token":"{}","password":"{}"}})", kToken, kPassword)).status,
      409);
  ASSERT_TRUE(eventually([&] { return e().output().find("sync cycle completed: ") != std::string::npos; }))
      << e().output();
  // A frame written now goes up with the next cycles.
  {
    auto raw = db::test::open_raw((e().dir.path() / "db.sqlite").string(), false);
    db::test::exec(raw,
                   "INSERT INTO frames (timestamp, app_name, window_name, device_name, full_text) VALUES "
                   "(strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now'), 'Notes', 'Day', 'monitor_1', 'pelican invoice');"
                   "INSERT INTO ocr_text (frame_id, text, text_json, app_name, ocr_engine, window_name) VALUES "
                   "(last_insert_rowid(), 'pelican invoice', '[]', 'Notes', 'Tesseract', 'Day');");
  }
  EXPECT_TRUE(eventually([&] { return !cloud_->completed_blobs().empty(); })) << e().output();
  EXPECT_TRUE(eventually([&] { return !json::parse(call(port_, "GET", "/sync/status").body)["last_sync"].is_null(); }));

  const auto text = stop();
  expect_in_order(text, {"received ctrl+c, initiating shutdown", "stopping sync service", "shutdown complete"});
  EXPECT_EQ(text.find(kToken), std::string::npos);
  EXPECT_EQ(text.find(kPassword), std::string::npos);
}

TEST_F(SyncRecord, AVaultLockPausesTheServiceAndTheUnlockResumesIt) {
  start({"--sync-interval-secs", "1"});
  ASSERT_TRUE(eventually([&] { return e().output().find("sync cycle completed: ") != std::string::npos; }));
  const std::string pw = R"({"password":"vault password"})";
  ASSERT_EQ(call(port_, "POST", "/vault/setup", pw).status, 200);
  auto locked = call(port_, "POST", "/vault/lock", pw);
  ASSERT_EQ(locked.status, 200) << locked.body;
  std::this_thread::sleep_for(300ms);
  const auto cycles = [&] {
    const auto t = e().output();
    std::size_t n = 0;
    for (auto at = t.find("sync cycle started"); at != std::string::npos; at = t.find("sync cycle started", at + 1))
      ++n;
    return n;
  };
  const auto before = cycles();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(cycles(), before) << "no cycle runs while the vault is locked";
  EXPECT_EQ(e().output().find("database is suspended"), std::string::npos) << e().output();
  ASSERT_EQ(call(port_, "POST", "/vault/unlock", pw).status, 200);
  EXPECT_TRUE(eventually([&] { return cycles() > before; })) << e().output();
  stop();
}

TEST_F(SyncRecord, RefusedOptionsLeaveTheRestOfTheStartUpRunning) {
  struct Case {
    std::vector<std::string> extra;
    bool password;
    std::string_view line;
  };
  const Case cases[] = {
      {{}, false, "failed to start sync service: --sync-password or VISTREL_SYNC_PASSWORD required for sync"},
      {{"--sync-interval-secs", "0"}, true, "failed to start sync service: sync interval must be at least 1 second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    port_ = test::free_port();
    eng_.emplace();
    start(c.extra, c.password);
    EXPECT_NE(e().output().find(c.line), std::string::npos) << e().output();
    EXPECT_EQ(json::parse(call(port_, "GET", "/sync/status").body)["enabled"], false);
    const auto text = stop();
    EXPECT_EQ(text.find("stopping sync service"), std::string::npos);
  }
  EXPECT_EQ(cloud_->requests().size(), 0u);
}

}  // namespace
}  // namespace vistrel::engine::record
