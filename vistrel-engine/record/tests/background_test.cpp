#include "vistrel/engine/record/background.hpp"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/virtual_clock.hpp"

#include "record_support.hpp"

namespace vistrel::engine::record {
namespace {

using namespace std::chrono_literals;

// Answers every request with one canned outcome and keeps what it was sent.
class FakeClient final : public core::HttpClient {
 public:
  explicit FakeClient(std::expected<core::HttpResponse, core::HttpClientError> answer) : answer_(std::move(answer)) {}
  std::expected<core::HttpResponse, core::HttpClientError> send(const core::HttpRequest& r) override {
    std::lock_guard lk(mu_);
    sent_.push_back(r);
    return answer_;
  }
  std::vector<core::HttpRequest> sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::expected<core::HttpResponse, core::HttpClientError> answer_;
  std::vector<core::HttpRequest> sent_;
};

std::shared_ptr<FakeClient> answering(long status, std::string body) {
  return std::make_shared<FakeClient>(core::HttpResponse{status, std::move(body)});
}

struct UpdateRun {
  std::string printed;
  std::vector<core::HttpRequest> sent;
};

UpdateRun run_update(std::shared_ptr<FakeClient> client, std::map<std::string, std::string, std::less<>> env = {},
                     std::string registry = "http://registry.test/") {
  auto rt = std::move(*runtime::Runtime::create({.worker_threads = 1}));
  UpdateRun out;
  UpdateCheckDeps deps;
  deps.env = core::map_env_reader(std::move(env));
  deps.client = client;
  deps.registry = std::move(registry);
  deps.write_stderr = [&out](std::string_view s) { out.printed += s; };
  (void)rt->block_on(update_check_task(deps));
  out.sent = client->sent();
  return out;
}

TEST(UpdateCheck, DifferentVersionsPrintTheHint) {
  for (std::string v : {"0.4.16", "0.4.9"}) {
    auto r = run_update(answering(200, R"({"name":"vistrel","version":")" + v + R"("})"));
    EXPECT_EQ(r.printed,
              "\n  update: vistrel " + v + " available (you have 0.4.15)\n  run: npx vistrel@latest record\n\n");
    ASSERT_EQ(r.sent.size(), 1u);
    EXPECT_EQ(r.sent[0].url, "http://registry.test/vistrel/latest");
    EXPECT_EQ(r.sent[0].timeout, 3s);
    ASSERT_EQ(r.sent[0].headers.size(), 1u);
    EXPECT_EQ(r.sent[0].headers[0], (std::pair<std::string, std::string>{"Accept", "application/json"}));
  }
}

TEST(UpdateCheck, NothingPrintedForSameVersionOddBodiesOrFailures) {
  struct Case {
    std::shared_ptr<FakeClient> client;
    const char* why;
  };
  for (auto& c : std::vector<Case>{
           {answering(200, R"({"version":"0.4.15"})"), "same"},
           {answering(200, R"(["0.4.16"])"), "array"},
           {answering(200, R"({"version":416})"), "number"},
           {answering(200, R"({"name":"x"})"), "no version"},
           {answering(200, "not json"), "not json"},
           {answering(500, R"({"version":"0.4.16"})"), "status"},
           {std::make_shared<FakeClient>(std::unexpected(core::HttpClientError{"Timeout was reached"})), "silent"},
       }) {
    EXPECT_EQ(run_update(c.client).printed, "") << c.why;
  }
}

TEST(UpdateCheck, OptOutOrNoRegistrySendsNothing) {
  auto opted_out = run_update(answering(200, R"({"version":"0.4.16"})"), {{"VISTREL_NO_UPDATE_CHECK", ""}});
  EXPECT_TRUE(opted_out.sent.empty());
  EXPECT_EQ(opted_out.printed, "");
  auto no_registry = run_update(answering(200, R"({"version":"0.4.16"})"), {}, "");
  EXPECT_TRUE(no_registry.sent.empty());
  EXPECT_TRUE(default_update_registry().empty());
}

class RetentionTask : public ::testing::Test {
 protected:
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::unique_ptr<runtime::Runtime> rt;
  std::shared_ptr<test::Capture> logs = std::make_shared<test::Capture>();
  void SetUp() override {
    runtime::RuntimeOptions o;
    o.worker_threads = 1;
    o.clock = clock;
    rt = std::move(*runtime::Runtime::create(o));
    log::install(logs);
  }
  void TearDown() override { log::install(nullptr); }
  // Runs the task; returns the virtual seconds it slept.
  long run(RetentionTaskArgs args) {
    const auto t0 = clock->now();
    auto h = rt->spawn("retention", local_retention_task(std::move(args)));
    while (!h.is_finished()) {
      if (clock->wait_for_timers(1, 20ms)) clock->advance(1s);
    }
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(clock->now() - t0).count());
  }
  std::vector<test::Line> at(log::Level level) {
    std::vector<test::Line> out;
    for (auto& l : logs->lines())
      if (l.level == level && l.target == "vistrel_engine::record") out.push_back(l);
    return out;
  }
};

TEST_F(RetentionTask, PostsTheConfigurationAfterFiveSeconds) {
  auto client = answering(200, "{}");
  EXPECT_EQ(run({.retention_days = 14, .port = 4040, .api_key = std::string("vl-k"), .client = client}), 5);
  auto sent = client->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].url, "http://localhost:4040/retention/configure");
  EXPECT_EQ(sent[0].body, R"({"enabled":true,"retention_days":14,"mode":"media"})");
  EXPECT_NE(std::find(sent[0].headers.begin(), sent[0].headers.end(),
                      std::pair<std::string, std::string>{"Authorization", "Bearer vl-k"}),
            sent[0].headers.end());
  auto infos = at(log::Level::info);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].text(), "local retention auto-enabled (14 days, mode=Media)");
}

TEST_F(RetentionTask, RefusalsAndFailuresStayAtDebug) {
  auto refused = answering(401, "");
  run({.retention_days = 7, .full_delete = true, .client = refused});
  EXPECT_EQ(refused->sent().at(0).body, R"({"enabled":true,"retention_days":7,"mode":"all"})");
  auto down = std::make_shared<FakeClient>(std::unexpected(core::HttpClientError{"Couldn't connect to server"}));
  run({.retention_days = 7, .client = down});
  EXPECT_TRUE(at(log::Level::info).empty());
  auto debugs = at(log::Level::debug);
  ASSERT_EQ(debugs.size(), 2u);
  EXPECT_EQ(debugs[0].text(), "retention configure returned 401");
  EXPECT_EQ(debugs[1].text(), "retention configure failed: Couldn't connect to server");
}

TEST_F(RetentionTask, ZeroDaysSendsNothing) {
  auto client = answering(200, "{}");
  EXPECT_EQ(run({.retention_days = 0, .client = client}), 0);
  EXPECT_TRUE(client->sent().empty());
  ASSERT_EQ(at(log::Level::info).size(), 1u);
  EXPECT_EQ(at(log::Level::info)[0].text(), "local retention disabled (--retention-days 0)");
}

}  // namespace
}  // namespace vistrel::engine::record
