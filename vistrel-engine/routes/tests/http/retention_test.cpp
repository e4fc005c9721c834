// Local retention configured, triggered and reported over HTTP.
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "vistrel/engine/retention/state.hpp"
#include "vistrel/engine/server/app_state.hpp"

#include "../route_harness.hpp"

namespace vistrel::engine::routes::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kOff =
    R"({"enabled":false,"retention_days":14,"mode":"media","last_cleanup":null,"last_error":null,"total_deleted":0})";

TEST(RetentionRoutes, ConfigureRunAndStatusFollowTheStateTable) {
  ServerHarness h;
  auto logs = db::test::capture_logs();
  struct Step {
    std::string_view what, method, path, body;
    long status;
    std::string_view reply;  // exact body; empty: not checked
    std::string_view log;    // a line this step writes; empty: none checked
  };
  const Step steps[] = {
      {"status before any configure", "GET", "/retention/status", "", 200, kOff, ""},
      {"run before any configure", "POST", "/retention/run", "", 400, R"({"error":"retention not configured"})", ""},
      {"disable before any configure", "POST", "/retention/configure", R"({"enabled":false})", 200,
       R"({"success":true,"enabled":false,"retention_days":14,"mode":"media"})", ""},
      {"still nothing stored", "GET", "/retention/status", "", 200, kOff, ""},
      {"run still refused", "POST", "/retention/run", "", 400, R"({"error":"retention not configured"})", ""},
      {"zero days", "POST", "/retention/configure", R"({"retention_days":0})", 400,
       R"({"error":"retention_days must be at least 1"})", ""},
      {"empty body enables the defaults", "POST", "/retention/configure", "{}", 200,
       R"({"success":true,"enabled":true,"retention_days":14,"mode":"media"})",
       "retention: initialized with 14d retention"},
      {"zero days while running", "POST", "/retention/configure", R"({"retention_days":0,"mode":"all"})", 400,
       R"({"error":"retention_days must be at least 1"})", ""},
      {"null members count as absent", "POST", "/retention/configure",
       R"({"enabled":null,"retention_days":null,"mode":null})", 200,
       R"({"success":true,"enabled":true,"retention_days":14,"mode":"media"})", ""},
      {"unknown mode", "POST", "/retention/configure", R"({"mode":"some"})", 422, "", ""},
      {"wrong type", "POST", "/retention/configure", R"({"retention_days":"7"})", 422, "", ""},
      {"settings change", "POST", "/retention/configure", R"({"retention_days":7,"mode":"all"})", 200,
       R"({"success":true,"enabled":true,"retention_days":7,"mode":"all"})", "retention: settings changed to 7d (All)"},
      {"manual run", "POST", "/retention/run", "", 200, R"({"success":true})", "retention: manual run triggered"},
      {"disable", "POST", "/retention/configure", R"({"enabled":false})", 200,
       R"({"success":true,"enabled":false,"retention_days":7,"mode":"all"})", "retention: disabled"},
      {"run while disabled", "POST", "/retention/run", "", 400, R"({"error":"retention is disabled"})", ""},
      {"settings stored while disabled", "POST", "/retention/configure", R"({"enabled":false,"retention_days":3})", 200,
       R"({"success":true,"enabled":false,"retention_days":3,"mode":"all"})", ""},
      {"re-enable", "POST", "/retention/configure", "{}", 200,
       R"({"success":true,"enabled":true,"retention_days":3,"mode":"all"})", "retention: re-enabled with 3d (All)"},
      {"status while enabled", "GET", "/retention/status", "", 200,
       R"({"enabled":true,"retention_days":3,"mode":"all","last_cleanup":null,"last_error":null,"total_deleted":0})",
       ""},
  };
  std::uint64_t generation = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    const auto before = logs->count("retention: ");
    auto r = h.request(std::string(s.method), std::string(s.path), std::string(s.body));
    EXPECT_EQ(r.status, s.status) << r.body;
    if (!s.reply.empty()) {
      EXPECT_EQ(r.body, s.reply);
    }
    if (!s.log.empty()) {
      EXPECT_EQ(logs->count(s.log), 1u);
    } else {  // steps that change nothing write nothing
      EXPECT_EQ(logs->count("retention: "), before);
    }
    auto slot = h.state()->retention_state;
    if (slot) {
      std::lock_guard lock(slot->mutex());
      if (slot->state()) {
        const auto now = slot->state()->generation->load();
        const bool bumps = s.what == "settings change" || s.what == "manual run";
        EXPECT_EQ(now, generation + (bumps ? 1 : 0));
        generation = now;
      }
    }
  }
  // The task ends with the test.
  EXPECT_EQ(h.post("/retention/configure", R"({"enabled":false})").status, 200);
}

// A pass run on request deletes or evicts what is older than the cut-off and reports it.
TEST(RetentionRoutes, ManualRunCleansOldDataAndStatusReportsIt) {
  for (std::string_view mode : {"media", "all"}) {
    SCOPED_TRACE(mode);
    ServerHarness h;
    h.state()->retention_state = std::make_shared<RetentionStateSlot>(
        h.data_dir(), engine::retention::TaskTiming{.first_wait = 0s, .period = 300s, .pause = 0ms});
    const auto old_file = (h.data_dir() / "old.jpg").string(), new_file = (h.data_dir() / "new.jpg").string();
    std::ofstream(old_file) << "x";
    std::ofstream(new_file) << "x";
    const auto now = std::chrono::time_point_cast<db::UtcTime::duration>(std::chrono::system_clock::now());
    h.sql(fmt::format("INSERT INTO frames (timestamp, snapshot_path) VALUES ('{}', '{}'), ('{}', '{}')",
                      db::format_db_timestamp(now - std::chrono::days(10)), old_file, db::format_db_timestamp(now),
                      new_file));
    EXPECT_EQ(h.post("/retention/configure", fmt::format(R"({{"retention_days":3,"mode":"{}"}})", mode)).status, 200);
    EXPECT_EQ(h.post("/retention/run", "").status, 200);
    nlohmann::ordered_json status;
    for (int i = 0; i < 200; ++i) {
      status = h.get("/retention/status").json();
      if (!status["last_cleanup"].is_null()) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(status["last_cleanup"].is_null()) << status.dump();
    EXPECT_TRUE(status["last_error"].is_null());
    EXPECT_EQ(status["total_deleted"], 1);
    EXPECT_FALSE(fs::exists(old_file));
    EXPECT_TRUE(fs::exists(new_file));
    EXPECT_EQ(h.scalar<std::int64_t>("SELECT COUNT(*) FROM frames"), mode == "all" ? 1 : 2);
    EXPECT_EQ(h.scalar<std::int64_t>("SELECT COUNT(*) FROM frames WHERE snapshot_path IS NOT NULL"), 1);
    EXPECT_EQ(h.post("/retention/configure", R"({"enabled":false})").status, 200);
  }
}

}  // namespace
}  // namespace vistrel::engine::routes::test
