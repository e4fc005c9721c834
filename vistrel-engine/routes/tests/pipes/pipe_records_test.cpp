// A pipe restricted to one app, through the real server and the engine's middleware with API
// auth on: the record routes hand it only that app's records.
#include <gtest/gtest.h>

#include "vistrel/engine/middleware/middleware.hpp"
#include "vistrel/engine/middleware/pipe_token_registry.hpp"
#include "vistrel/pipes/permissions.hpp"

#include "../route_harness.hpp"

namespace vistrel::engine::routes::test {
namespace {

constexpr const char* kKey = "vl-0123456789abcdef0123456789abcdef";
constexpr const char* kSlackToken = "vl_pipe_00000000000000000000000000051ac4";
constexpr const char* kOcrToken = "vl_pipe_000000000000000000000000000000c1";
const std::string kRefusal =
    "pipe \"slack-digest\" may not read this record — configure `permissions` in pipe.md frontmatter to grant access";

struct PipeRecords : ::testing::Test {
  void SetUp() override {
    auto registry = std::make_shared<PipeTokenRegistry>();
    h = std::make_unique<RouteHarness>(HarnessOptions{.tweak =
                                                          [&](server::ApiServer& s) {
                                                            s.api_auth_enabled = true;
                                                            s.api_key = kKey;
                                                            s.pipe_permission_registry = registry;
                                                          },
                                                      .middleware = middleware::middleware_hook()});
    auto slack = pipes::build_pipe_permissions(
        "slack-digest", pipes::PipePermissionsConfig::rules({{"App(slack)"}, {}, {}, {}}), false);
    h->fx().run(registry->register_token(kSlackToken, slack));
    auto ocr = pipes::build_pipe_permissions(
        "ocr-only", pipes::PipePermissionsConfig::rules({{"Content(ocr)"}, {}, {}, {}}), false);
    h->fx().run(registry->register_token(kOcrToken, ocr));
  }
  Reply as(const char* token, const std::string& target) {
    return h->get(utc_form(target), {std::string("Authorization: Bearer ") + token});
  }
  std::unique_ptr<RouteHarness> h;
};

std::set<std::string> apps_of_search(const nlohmann::ordered_json& page) {
  std::set<std::string> apps;
  for (const auto& item : page["data"]) {
    const auto& c = item["content"];
    if (c.contains("app_name") && c["app_name"].is_string()) {
      apps.insert(c["app_name"].get<std::string>());
    } else {
      apps.insert("<" + item["type"].get<std::string>() + ">");
    }
  }
  return apps;
}

TEST_F(PipeRecords, SearchKeepsOnlyTheAllowedApp) {
  const auto all = as(kKey, "/search?limit=100");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_GT(apps_of_search(all.json()).size(), 2u) << all.body;  // the key sees every app

  const auto piped = as(kSlackToken, "/search?limit=100");
  ASSERT_EQ(piped.status, 200) << piped.body;
  const auto page = piped.json();
  EXPECT_EQ(apps_of_search(page), (std::set<std::string>{"Slack"})) << piped.body;
  EXPECT_EQ(page["pagination"]["total"], page["data"].size());
  EXPECT_GE(page["data"].size(), 1u) << piped.body;

  // Without a credential the request is refused; with an unknown pipe token too.
  EXPECT_EQ(h->get(utc_form("/search")).status, 403);
  EXPECT_EQ(as("vl_pipe_ffffffffffffffffffffffffffffffff", "/search").status, 403);
}

TEST_F(PipeRecords, ADeniedContentTypeGivesAnEmptyPage) {
  const auto audio_for_key = as(kKey, "/search?content_type=audio&limit=50").json();
  ASSERT_FALSE(audio_for_key["data"].empty());
  const auto r = as(kOcrToken, "/search?content_type=audio&limit=50");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.json()["data"].empty()) << r.body;
  EXPECT_EQ(r.json()["pagination"]["total"], 0);
  // Asking for everything narrows to the allowed type.
  for (const auto& item : as(kOcrToken, "/search?limit=100").json()["data"]) EXPECT_EQ(item["type"], "OCR");
}

TEST_F(PipeRecords, OtherAppsFramesAreRefused) {
  // Frame 1 is Chrome's, frame 2 Slack's.
  for (const char* route : {"/frames/1", "/frames/1/metadata", "/frames/1/context", "/frames/1/text", "/frames/1/ocr",
                            "/frames/1/elements"}) {
    const auto r = as(kSlackToken, route);
    EXPECT_EQ(r.status, 403) << route << " " << r.body;
    EXPECT_EQ(r.body, kRefusal) << route;
    EXPECT_NE(r.content_type.find("text/plain"), std::string::npos) << route;
  }
  const auto slack = as(kSlackToken, "/frames/2/metadata");
  EXPECT_EQ(slack.status, 200) << slack.body;
  EXPECT_EQ(as(kSlackToken, "/frames/2/elements").status, 200);
  EXPECT_EQ(as(kKey, "/frames/1/metadata").status, 200);
  // A frame that does not exist answers as before.
  EXPECT_EQ(as(kSlackToken, "/frames/999/metadata").status, 404);
}

TEST_F(PipeRecords, ElementsAndActivitySummaryLoseTheOtherApps) {
  const auto all = as(kKey, "/elements?limit=100").json();
  ASSERT_GT(all["data"].size(), 1u);
  const auto piped = as(kSlackToken, "/elements?limit=100");
  ASSERT_EQ(piped.status, 200) << piped.body;
  const auto rows = piped.json()["data"];
  ASSERT_EQ(rows.size(), 1u) << piped.body;
  EXPECT_EQ(rows[0]["frame_id"], 2);
  EXPECT_EQ(piped.json()["pagination"]["total"], 1);
  // Accessibility rows only exist here: a pipe limited to OCR gets none of them.
  EXPECT_TRUE(as(kOcrToken, "/elements?source=accessibility").json()["data"].empty());

  const std::string range = "/activity-summary?start_time=2024-05-01T09:00:00Z&end_time=2024-05-01T12:00:00Z";
  const auto summary_all = as(kKey, range).json();
  ASSERT_GT(summary_all["apps"].size(), 1u) << summary_all.dump();
  const auto summary = as(kSlackToken, range);
  ASSERT_EQ(summary.status, 200) << summary.body;
  const auto s = summary.json();
  ASSERT_EQ(s["apps"].size(), 1u) << summary.body;
  EXPECT_EQ(s["apps"][0]["name"], "Slack");
  for (const auto& w : s["windows"]) EXPECT_EQ(w["app_name"], "Slack") << summary.body;
  for (const auto& k : s["key_texts"]) EXPECT_EQ(k["app_name"], "Slack") << summary.body;
  EXPECT_EQ(s["total_frames"], s["apps"][0]["frame_count"]);
}

}  // namespace
}  // namespace vistrel::engine::routes::test
