// HD capture routes over HTTP: clamps, replacement, extension, expiry, settings and refusals.
#include "vistrel/engine/vision/high_fps_controller.hpp"
#include "vistrel/runtime/virtual_clock.hpp"

#include "../route_harness.hpp"

using namespace vistrel;
using namespace vistrel::engine;
using routes::test::ServerHarness;
using routes::test::utc_form;

namespace {

class HdRoutes : public ::testing::Test {
 protected:
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<std::atomic<bool>> meeting = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<HighFpsController> hd = std::make_shared<HighFpsController>(100, meeting, std::nullopt, clock);
  ServerHarness h{[this](server::ApiServer& s) { s.hd_controller = hd; }};
};

}  // namespace

TEST_F(HdRoutes, TimerLengthsAreClampedAndExtensionsCapped) {
  struct Case {
    std::uint64_t duration;
    std::uint64_t remaining;
  };
  for (auto c : {Case{5, 60}, Case{100000, 7200}, Case{600, 600}}) {
    auto r = h.post("/capture/hd/start", fmt::format(R"({{"boundTo":"timer","durationSecs":{}}})", c.duration));
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = r.json();
    EXPECT_EQ(j["active"], true);
    EXPECT_EQ(j["session"], nlohmann::ordered_json({{"kind", "timer"}}));
    EXPECT_EQ(j["remainingSecs"], c.remaining) << c.duration;
    EXPECT_EQ(j["elapsedSecs"], 0);
  }
  // 600 s running; +10000 adds only 7200.
  auto r = h.post("/capture/hd/extend", R"({"additionalSecs":10000})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["remainingSecs"], 7800);
  r = h.post("/capture/hd/extend", R"({"additionalSecs":0})");
  EXPECT_EQ(r.json()["remainingSecs"], 7800);
}

TEST_F(HdRoutes, StartReplacesStopClearsAndDeadlinesExpire) {
  // No meeting in progress: a meeting start falls back to an 1800 s timer.
  auto r = h.post("/capture/hd/start", R"({"boundTo":"meeting","meetingId":4})");
  EXPECT_EQ(r.json()["session"], nlohmann::ordered_json({{"kind", "timer"}}));
  EXPECT_EQ(r.json()["remainingSecs"], 1800);
  meeting->store(true);
  r = h.post("/capture/hd/start", R"({"boundTo":"meeting","meetingId":4})");
  EXPECT_EQ(r.json()["session"]["kind"], "meeting");
  EXPECT_EQ(r.json()["remainingSecs"], 14400);
  EXPECT_EQ(r.json()["meeting"], true);
  // A timer replaces the meeting session.
  r = h.post("/capture/hd/start", R"({"boundTo":"timer","durationSecs":60})");
  EXPECT_EQ(r.json()["session"], nlohmann::ordered_json({{"kind", "timer"}}));

  clock->advance(std::chrono::seconds(30));
  r = h.get("/capture/hd");
  EXPECT_EQ(r.json()["elapsedSecs"], 30);
  EXPECT_EQ(r.json()["remainingSecs"], 30);
  clock->advance(std::chrono::seconds(31));
  r = h.get("/capture/hd");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["active"], false);
  EXPECT_TRUE(r.json()["session"].is_null());
  EXPECT_TRUE(r.json()["elapsedSecs"].is_null());

  // Stopping with nothing running is the inactive status, not an error.
  r = h.post("/capture/hd/start", R"({"boundTo":"prewarm_pending","durationSecs":5})");
  EXPECT_EQ(r.json()["remainingSecs"], 1800);
  r = h.post("/capture/hd/stop", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["active"], false);
  r = h.post("/capture/hd/stop", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["active"], false);
}

TEST_F(HdRoutes, ExtensionAfterTheDeadlineMovesTheOldDeadline) {
  h.post("/capture/hd/start", R"({"boundTo":"timer","durationSecs":60})");
  clock->advance(std::chrono::seconds(70));  // passed, but nobody has read the session yet
  auto r = h.post("/capture/hd/extend", R"({"additionalSecs":30})");
  EXPECT_EQ(r.json()["active"], true);
  EXPECT_EQ(r.json()["remainingSecs"], 20);
  clock->advance(std::chrono::seconds(100));
  r = h.post("/capture/hd/extend", R"({"additionalSecs":30})");
  EXPECT_EQ(r.json()["active"], false);  // 10 s past the moved deadline: ended
}

TEST_F(HdRoutes, SettingsStoreTheIntervalAndMode) {
  struct Case {
    std::string body;
    std::uint64_t interval;
    std::string mode;
  };
  const std::vector<Case> cases = {
      {R"({"intervalMs":10})", 33, "ask"},
      {R"({"intervalMs":33,"defaultMode":"always"})", 33, "always"},
      {R"({"intervalMs":34})", 34, "always"},
      {R"({"defaultMode":"never"})", 34, "never"},
      {R"({})", 34, "never"},
  };
  for (const auto& c : cases) {
    auto r = h.post("/capture/hd/settings", c.body);
    ASSERT_EQ(r.status, 200) << c.body << " " << r.body;
    EXPECT_EQ(r.json()["intervalMs"], c.interval) << c.body;
    EXPECT_EQ(r.json()["defaultMode"], c.mode) << c.body;
  }
  EXPECT_EQ(hd->interval_ms(), 34u);
  EXPECT_EQ(hd->default_mode(), std::optional<bool>(false));
}

TEST_F(HdRoutes, BadStartsAreRefused) {
  struct Case {
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"boundTo":"timer"})", R"({"error":"durationSecs required when boundTo=timer"})"},
      {R"({"boundTo":"meeting"})", R"({"error":"meetingId required when boundTo=meeting"})"},
      {R"({"boundTo":"Timer","durationSecs":5})",
       R"j({"error":"unknown boundTo value: \"Timer\" (expected \"meeting\" | \"timer\" | \"prewarm_pending\")"})j"},
      {R"({"boundTo":"a\"b"})",
       R"j({"error":"unknown boundTo value: \"a\\\"b\" (expected \"meeting\" | \"timer\" | \"prewarm_pending\")"})j"},
  };
  for (const auto& c : cases) {
    auto r = h.post(utc_form("/capture/hd/start"), c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.error) << c.body;
  }
  EXPECT_FALSE(hd->current_session().active);
}

TEST(HdRoutesWithoutVision, Answer503AfterTheBodyIsRead) {
  ServerHarness h;
  const std::string unavailable = R"j({"error":"HD controller unavailable (vision disabled)"})j";
  for (auto [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/capture/hd", ""},
           {"POST", "/capture/hd/start", R"({"boundTo":"timer","durationSecs":5})"},
           {"POST", "/capture/hd/stop", ""},
           {"POST", "/capture/hd/extend", R"({"additionalSecs":5})"},
           {"POST", "/capture/hd/settings", R"({})"}}) {
    auto r = h.request(method, utc_form(path), body);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.body, unavailable) << path;
  }
  // A body that does not read is refused before the controller is looked for.
  auto r = h.post("/capture/hd/start", "{not json");
  EXPECT_EQ(r.status, 400) << r.body;
  r = h.post("/capture/hd/extend", R"({"additionalSecs":-1})");
  EXPECT_EQ(r.status, 422) << r.body;
}
