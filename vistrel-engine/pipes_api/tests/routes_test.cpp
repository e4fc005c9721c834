// The /pipes routes through a real server on 127.0.0.1 with the engine's middleware and the API
// key on, over a pipes folder in a temporary directory and the in-memory execution store.
#include <csignal>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "vistrel/core/http_client.hpp"
#include "vistrel/engine/middleware/middleware.hpp"
#include "vistrel/engine/middleware/pipe_token_registry.hpp"
#include "vistrel/engine/pipes_api/pipes_api.hpp"
#include "vistrel/engine/server/server.hpp"
#include "vistrel/pipes/favorites.hpp"
#include "vistrel/pipes/manager.hpp"
#include "vistrel/pipes/run_output.hpp"
#include "vistrel/pipes/testing/memory_execution_store.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"
#include "vistrel/testing/scoped_env.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace vistrel::engine::pipes_api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using ordered = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

constexpr const char* kKey = "pipes-route-key";

std::string pipe_md(bool enabled, std::string_view schedule = "every 1h") {
  return fmt::format("---\nschedule: {}\nenabled: {}\n---\n\nSay hello.\n", schedule, enabled ? "true" : "false");
}

// Object members in ascending byte order at every level.
bool keys_sorted(const ordered& v) {
  if (v.is_array()) {
    for (const auto& e : v)
      if (!keys_sorted(e)) return false;
    return true;
  }
  if (!v.is_object()) return true;
  std::string last;
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first && !(last < it.key())) return false;
    last = it.key();
    first = false;
    if (!keys_sorted(it.value())) return false;
  }
  return true;
}

// Answers every download with 404.
class NotFoundClient final : public core::HttpClient {
 public:
  std::expected<core::HttpResponse, core::HttpClientError> send(const core::HttpRequest&) override {
    return core::HttpResponse{404, "missing"};
  }
};

struct Reply {
  long status = 0;
  std::string body;
  ordered value() const { return ordered::parse(body, nullptr, false); }
  json data() const {
    auto v = json::parse(body, nullptr, false);
    return v.is_object() && v.contains("data") ? v["data"] : json();
  }
  std::string error() const {
    auto v = json::parse(body, nullptr, false);
    return v.is_object() && v.contains("error") ? v["error"].get<std::string>() : std::string("<none>: " + body);
  }
};

class PipesRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    rt_ = std::move(*runtime::Runtime::create({.worker_threads = 2}));
    fs::create_directories(pipes_);
    write_pipe("alpha", pipe_md(true));
    write_pipe("beta", pipe_md(false));
    pipes::PipeManagerOptions options;
    options.http = std::make_shared<NotFoundClient>();
    manager_ = pipes::pipe_manager_new(pipes_, {}, store_, 0, options);
    rt_->block_on(manager_->load_pipes());
    start(manager_);
  }

  void start(std::shared_ptr<pipes::PipeManager> manager) {
    stop();
    server::ApiServer s;
    s.data_dir = data_.string();
    s.video_quality = "balanced";
    s.api_auth_enabled = true;
    s.api_key = std::string(kKey);
    s.pipe_permission_registry = std::make_shared<PipeTokenRegistry>();
    s.pipe_manager = std::move(manager);
    server::HandlerRegistry handlers;
    add_pipes_handlers(handlers);
    server::ApiRouterHooks hooks;
    hooks.middleware = middleware::middleware_hook();
    auto built = *rt_->block_on(server::build_api_router(s, handlers, std::move(hooks)));
    ASSERT_TRUE(built) << built.error().to_string();
    state_ = built->state;
    auto bound = server::HttpServer::bind(rt_->handle().executor(), {.address = "127.0.0.1", .port = 0},
                                          std::move(built->router));
    ASSERT_TRUE(bound) << bound.error().to_string();
    http_ = std::move(*bound);
    port_ = http_->local_address().port;
    serving_ = runtime::spawn(rt_->handle(), "serve", http_->serve());
  }

  void stop() {
    if (http_) http_->stop();
    if (serving_) (void)rt_->block_on(serving_->join());
    serving_.reset();
    http_.reset();
    state_.reset();
  }

  void TearDown() override {
    stop();
    manager_.reset();
    rt_.reset();
  }

  void write_pipe(const std::string& name, const std::string& text) {
    fs::create_directories(pipes_ / name);
    std::ofstream(pipes_ / name / "pipe.md") << text;
  }
  std::string read_pipe(const std::string& name) {
    std::ifstream in(pipes_ / name / "pipe.md");
    return {std::istreambuf_iterator<char>(in), {}};
  }

  Reply call(std::string method, std::string path, std::optional<std::string> body = std::nullopt,
             std::optional<std::string> content_type = "application/json", bool auth = true) {
    core::HttpRequest r;
    r.method = std::move(method);
    r.url = fmt::format("http://127.0.0.1:{}{}", port_, path);
    if (auth) r.headers.emplace_back("Authorization", std::string("Bearer ") + kKey);
    if (body) {
      if (content_type) r.headers.emplace_back("Content-Type", *content_type);
      r.body = *body;
    }
    r.timeout = 30s;
    auto got = client_->send(r);
    EXPECT_TRUE(got) << got.error().diagnostic();
    return got ? Reply{got->status, got->body} : Reply{};
  }
  Reply post(const std::string& path, const json& body) { return call("POST", path, body.dump()); }

  std::int64_t add_execution(const std::string& pipe) {
    return **rt_->block_on(store_->create_execution(pipe, "manual", "m", std::nullopt));
  }

  vistrel::testing::TempDir dir_{"pipes-routes", vistrel::testing::TempDir::Env::untouched};
  fs::path data_ = dir_.path() / "data";
  fs::path pipes_ = data_ / "pipes";
  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<pipes::testing::MemoryExecutionStore> store_ =
      std::make_shared<pipes::testing::MemoryExecutionStore>();
  std::shared_ptr<pipes::PipeManager> manager_;
  std::shared_ptr<server::AppState> state_;
  std::unique_ptr<server::HttpServer> http_;
  std::optional<runtime::JoinHandle<void>> serving_;
  std::uint16_t port_ = 0;
  std::shared_ptr<core::HttpClient> client_ = core::curl_http_client();
};

std::vector<std::string> names_of(const json& data) {
  std::vector<std::string> out;
  for (const auto& s : data) out.push_back(s["config"]["name"].get<std::string>());
  return out;
}

TEST_F(PipesRoutesTest, ListAndGetAnswerSortedStatusesWithTotal) {
  auto list = call("GET", "/pipes");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_TRUE(keys_sorted(list.value())) << list.body;
  EXPECT_EQ(list.value().begin().key(), "data");
  EXPECT_EQ(list.value()["total"], 2);
  EXPECT_THAT(names_of(list.data()), UnorderedElementsAre("alpha", "beta"));
  EXPECT_FALSE(list.data()[0].contains("recent_executions"));

  // A folder that appeared on disk is found by the next list.
  write_pipe("gamma", pipe_md(true));
  rt_->block_on([]() -> boost::asio::awaitable<void> {
    co_await runtime::sleep_for(pipes::PipeManager::kDiscoveryThrottle + 100ms);
  }());
  EXPECT_EQ(call("GET", "/pipes").value()["total"], 3);

  auto one = call("GET", "/pipes/alpha");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_TRUE(keys_sorted(one.value())) << one.body;
  EXPECT_EQ(one.data()["config"]["name"], "alpha");
  EXPECT_EQ(one.data()["config"]["enabled"], true);

  auto missing = call("GET", "/pipes/nobody");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"pipe 'nobody' not found"})");

  // The key is checked before any pipe route runs.
  EXPECT_EQ(call("GET", "/pipes", std::nullopt, std::nullopt, false).status, 403);
}

TEST_F(PipesRoutesTest, ListWithExecutionsShowsFiveNewestPerPipe) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 7; ++i) ids.push_back(add_execution("alpha"));
  add_execution("removed-long-ago");
  auto list = call("GET", "/pipes?include_executions=true");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_TRUE(keys_sorted(list.value())) << list.body;
  EXPECT_EQ(list.value()["total"], 2);
  for (const auto& s : list.data()) {
    const auto& recent = s["recent_executions"];
    if (s["config"]["name"] == "alpha") {
      ASSERT_EQ(recent.size(), 5u);
      EXPECT_EQ(recent[0]["id"], ids.back());
      EXPECT_EQ(recent[0]["status"], "queued");
      EXPECT_TRUE(recent[0]["exit_code"].is_null());
    } else {
      EXPECT_EQ(recent, json::array());
    }
  }
  // A failing store leaves the lists empty and the listing whole.
  store_->fail_with("disk gone");
  list = call("GET", "/pipes?include_executions=true");
  ASSERT_EQ(list.status, 200);
  for (const auto& s : list.data()) EXPECT_EQ(s["recent_executions"], json::array());
  store_->fail_with("");

  auto bad = call("GET", "/pipes?include_executions=1");
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.body, StartsWith("Failed to deserialize query string"));
}

TEST_F(PipesRoutesTest, InstallThenReadAndTheInstallErrorStatuses) {
  const fs::path src = dir_.path() / "daily.md";
  std::ofstream(src) << pipe_md(true, "every day at 9am");
  auto installed = post("/pipes/install", {{"source", src.string()}});
  ASSERT_EQ(installed.status, 200) << installed.body;
  EXPECT_EQ(installed.body, R"({"name":"daily","success":true})");
  auto got = call("GET", "/pipes/daily");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.data()["config"]["schedule"], "every day at 9am");

  fs::create_directories(dir_.path() / "empty-folder");
  struct Case {
    std::string source;
    long status;
    std::string error;
  };
  const Case cases[] = {
      {"http://example.test/p.md", 400, "pipe installation over plain HTTP is not allowed \u2014 use https:// instead"},
      {"ftp:nothing", 400, "unrecognized pipe source: 'ftp:nothing' (expected local path or URL)"},
      {(dir_.path() / "empty-folder").string(), 400,
       fmt::format("no pipe.md in {}", (dir_.path() / "empty-folder").string())},
      {"https://example.test/gone.md", 502, "failed to download pipe: HTTP"},
  };
  for (const auto& c : cases) {
    auto r = post("/pipes/install", {{"source", c.source}});
    EXPECT_EQ(r.status, c.status) << c.source << ": " << r.body;
    EXPECT_THAT(r.error(), StartsWith(c.error)) << c.source;
  }
  // A failed download leaves nothing behind.
  EXPECT_FALSE(fs::exists(pipes_ / "gone"));
  EXPECT_EQ(call("GET", "/pipes").value()["total"], 3);
}

TEST_F(PipesRoutesTest, WireRejectionsComeBeforeTheManager) {
  struct Case {
    std::string method;
    std::string path;
    std::optional<std::string> body;
    std::optional<std::string> content_type;
    long status;
    std::string prefix;
  };
  const Case cases[] = {
      {"POST", "/pipes/install", R"({"source":"x"})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {"POST", "/pipes/install", "{nope", "application/json", 400, "Failed to parse the request body as JSON"},
      {"POST", "/pipes/install", "{}", "application/json", 422,
       "Failed to deserialize the JSON body into the target type"},
      {"POST", "/pipes/alpha/enable", R"({"enabled":"yes"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type"},
      {"POST", "/pipes/alpha/favorite", "{}", "application/json", 422,
       "Failed to deserialize the JSON body into the target type"},
      {"POST", "/pipes/alpha/config", "[1]", "application/json", 422,
       "Failed to deserialize the JSON body into the target type"},
      {"GET", "/pipes/alpha/executions?limit=ten", std::nullopt, std::nullopt, 400,
       "Failed to deserialize query string"},
      {"GET", "/pipes/install", std::nullopt, std::nullopt, 405, ""},
      {"DELETE", "/pipes/favorites", std::nullopt, std::nullopt, 405, ""},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    EXPECT_THAT(r.body, StartsWith(c.prefix)) << c.method << " " << c.path;
  }
  // Nothing was touched: alpha still enabled, no favourites file.
  EXPECT_THAT(read_pipe("alpha"), HasSubstr("enabled: true"));
  EXPECT_FALSE(fs::exists(pipes_ / "favorites.json"));
}

TEST_F(PipesRoutesTest, EnableConfigAndDeleteAnswerByErrorKind) {
  EXPECT_EQ(post("/pipes/beta/enable", {{"enabled", true}}).body, R"({"success":true})");
  EXPECT_EQ(call("GET", "/pipes/beta").data()["config"]["enabled"], true);
  EXPECT_EQ(post("/pipes/beta/config", {{"schedule", "every 2h"}}).body, R"({"success":true})");
  EXPECT_THAT(read_pipe("beta"), HasSubstr("every 2h"));

  struct Case {
    std::string method;
    std::string path;
    json body;
    long status;
  };
  const Case cases[] = {
      {"POST", "/pipes/nobody/enable", {{"enabled", true}}, 404},
      {"POST", "/pipes/nobody/config", {{"schedule", "every 2h"}}, 404},
      {"POST", "/pipes/%2E%2E/enable", {{"enabled", true}}, 400},
      {"DELETE", "/pipes/%2E%2E", nullptr, 400},
      {"POST", "/pipes/%2E%2E/stop", nullptr, 400},
      {"POST", "/pipes/beta/config", {{"raw_content", "no front matter here"}}, 400},
  };
  for (const auto& c : cases) {
    auto r = c.body.is_null() ? call(c.method, c.path) : call(c.method, c.path, c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    auto v = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(v.is_object() && v.size() == 1 && v.contains("error")) << r.body;
  }
  EXPECT_THAT(read_pipe("beta"), HasSubstr("every 2h"));

  EXPECT_EQ(call("DELETE", "/pipes/beta").body, R"({"success":true})");
  EXPECT_FALSE(fs::exists(pipes_ / "beta"));
  EXPECT_EQ(call("DELETE", "/pipes/beta").status, 404);
  EXPECT_EQ(call("GET", "/pipes").value()["total"], 1);
}

TEST_F(PipesRoutesTest, StopCancelsTheRecordedExecutionWithoutKilling) {
  const auto id = add_execution("alpha");
  rt_->block_on([&]() -> boost::asio::awaitable<void> {
    (*co_await manager_->running_pids->lock())["alpha"] = std::make_shared<std::atomic<std::uint32_t>>(0);
    (*co_await manager_->current_executions->lock())["alpha"] = id;
  }());
  EXPECT_EQ(call("GET", "/pipes/alpha").data()["is_running"], true);
  EXPECT_EQ(call("POST", "/pipes/alpha/stop").body, R"({"success":true})");
  auto rows = call("GET", "/pipes/alpha/executions").data();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "cancelled");
  EXPECT_EQ(rows[0]["error_type"], "cancelled");
  EXPECT_EQ(call("GET", "/pipes/alpha").data()["is_running"], false);
  // Not running: nothing to do, still a success.
  EXPECT_EQ(call("POST", "/pipes/alpha/stop").body, R"({"success":true})");
}

TEST_F(PipesRoutesTest, FavoritesAreMarkedOnceAndUnmarked) {
  EXPECT_EQ(call("GET", "/pipes/favorites").body, R"({"data":[]})");
  EXPECT_EQ(post("/pipes/alpha/favorite", {{"favorite", true}}).body, R"({"data":["alpha"],"success":true})");
  EXPECT_EQ(post("/pipes/alpha/favorite", {{"favorite", true}}).body, R"({"data":["alpha"],"success":true})");
  // A name that is no installed pipe is kept all the same.
  EXPECT_EQ(post("/pipes/someday/favorite", {{"favorite", true}}).data(), json({"alpha", "someday"}));
  EXPECT_EQ(post("/pipes/alpha/favorite", {{"favorite", false}}).data(), json({"someday"}));
  EXPECT_EQ(call("GET", "/pipes/favorites").data(), json({"someday"}));
  EXPECT_THAT(pipes::read_favorites(pipes_), ElementsAre("someday"));
}

TEST_F(PipesRoutesTest, ConcurrentFavoriteMarksAreAllKept) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([this, i] {
      EXPECT_EQ(post(fmt::format("/pipes/p{}/favorite", i), {{"favorite", true}}).status, 200);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(pipes::read_favorites(pipes_).size(), 8u);
}

TEST_F(PipesRoutesTest, ExecutionsHonourTheLimitAndReportStoreFailures) {
  for (int i = 0; i < 120; ++i) add_execution("alpha");
  add_execution("beta");
  struct Case {
    std::string query;
    std::size_t rows;
  };
  const Case cases[] = {{"", 20}, {"?limit=500", 100}, {"?limit=0", 0}, {"?limit=-1", 120}, {"?limit=%2B3", 3}};
  for (const auto& c : cases) {
    auto r = call("GET", "/pipes/alpha/executions" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    EXPECT_EQ(r.data().size(), c.rows) << c.query;
    EXPECT_TRUE(keys_sorted(r.value()));
  }
  auto first = call("GET", "/pipes/alpha/executions?limit=1").data()[0];
  EXPECT_EQ(first["pipe_name"], "alpha");
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("duration_ms", "error_message", "error_type", "exit_code", "finished_at", "id", "model",
                                "pid", "pipe_name", "provider", "session_path", "started_at", "status", "stderr",
                                "stdout", "trigger_type"));

  store_->fail_with("disk gone");
  auto failed = call("GET", "/pipes/alpha/executions");
  EXPECT_EQ(failed.status, 500);
  EXPECT_THAT(failed.error(), HasSubstr("disk gone"));
}

TEST_F(PipesRoutesTest, LogsAnswerTheRingOldestFirst) {
  EXPECT_EQ(call("GET", "/pipes/nobody/logs").body, R"({"data":[]})");
  rt_->block_on([&]() -> boost::asio::awaitable<void> {
    auto logs = co_await manager_->recent_run_logs->lock();
    for (bool ok : {false, true}) {
      pipes::PipeRunLog log;
      log.pipe_name = "alpha";
      log.success = ok;
      log.stdout_text = ok ? "done" : "";
      log.stderr_text = ok ? "" : "timed out";
      (*logs)["alpha"].push_back(log);
    }
  }());
  auto r = call("GET", "/pipes/alpha/logs");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(keys_sorted(r.value())) << r.body;
  ASSERT_EQ(r.data().size(), 2u);
  EXPECT_EQ(r.data()[0]["stderr"], "timed out");
  EXPECT_EQ(r.data()[1]["success"], true);
}

// The agent's session folders live under HOME; the rows' paths come from the agent's output.
class PipesSessionTest : public PipesRoutesTest {
 protected:
  vistrel::testing::ScopedEnv home_{"HOME", (dir_.path() / "home").string()};
  fs::path sessions(const std::string& pipe) { return *pipes::pi_session_dir((pipes_ / pipe).string()); }
  static void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::int64_t row_with(const std::string& pipe, std::optional<std::string> session_path) {
    const auto id = add_execution(pipe);
    EXPECT_TRUE(*rt_->block_on(
        store_->finish_execution(id, "completed", "", "", 0, std::nullopt, std::nullopt, std::move(session_path))));
    return id;
  }
};

TEST_F(PipesSessionTest, SessionFilesAreServedOnlyFromThePipesOwnSessionFolder) {
  const auto mine = sessions("alpha");
  const auto home = dir_.path() / "home";
  write(mine / "run.jsonl", "{\"type\":\"session\"}\n");
  write(home / ".ssh" / "id_rsa", "PRIVATE KEY");
  write(home / ".ssh" / "keys.jsonl", "PRIVATE KEY");
  write(sessions("beta") / "theirs.jsonl", "{}\n");
  write(mine / "notes.txt", "plain");
  write(mine / "bad.jsonl", "\xff\xfe");
  fs::create_symlink(home / ".ssh" / "keys.jsonl", mine / "link.jsonl");
  fs::create_directories(mine / "dir.jsonl");

  const auto ok = row_with("alpha", (mine / "run.jsonl").string());
  auto r = call("GET", fmt::format("/pipes/alpha/session/{}", ok));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.data(), "{\"type\":\"session\"}\n");

  struct Case {
    std::optional<std::string> path;
    long status;
    std::string error;
  };
  const std::string none = "no session file for this execution";
  const std::vector<Case> cases = {
      {std::nullopt, 404, none},
      {(home / ".ssh" / "id_rsa").string(), 404, none},
      {(mine / ".." / ".." / ".." / ".." / ".ssh" / "keys.jsonl").string(), 404, none},
      {(mine / "link.jsonl").string(), 404, none},
      {(sessions("beta") / "theirs.jsonl").string(), 404, none},
      {(mine / "notes.txt").string(), 404, none},
      {"run.jsonl", 404, none},
      {(mine / "dir.jsonl").string(), 404, none},
      {(mine / "gone.jsonl").string(), 404, "failed to read session file: No such file or directory"},
      {(mine / "bad.jsonl").string(), 404, "failed to read session file: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    const auto id = row_with("alpha", c.path);
    auto got = call("GET", fmt::format("/pipes/alpha/session/{}", id));
    EXPECT_EQ(got.status, c.status) << c.path.value_or("<null>");
    EXPECT_EQ(got.error(), c.error) << c.path.value_or("<null>");
    EXPECT_THAT(got.body, Not(HasSubstr("PRIVATE")));
  }

  // Over 32 MiB: refused whole.
  {
    write(mine / "big.jsonl", "");
    fs::resize_file(mine / "big.jsonl", (std::uintmax_t{32} << 20) + 1);
    const auto id = row_with("alpha", (mine / "big.jsonl").string());
    EXPECT_EQ(call("GET", fmt::format("/pipes/alpha/session/{}", id)).status, 413);
  }
  // Another pipe's execution id, an unknown one, and an id that is not a number.
  const auto other = row_with("beta", (sessions("beta") / "theirs.jsonl").string());
  EXPECT_EQ(call("GET", fmt::format("/pipes/alpha/session/{}", other)).error(), "execution not found");
  EXPECT_EQ(call("GET", "/pipes/alpha/session/999999").error(), "execution not found");
  auto bad = call("GET", "/pipes/alpha/session/abc");
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.body, StartsWith("Failed to deserialize query string"));
}

TEST_F(PipesSessionTest, ClearHistoryDeletesTheAgentSessionsAndKeepsTheRows) {
  write(sessions("alpha") / "run.jsonl", "{}\n");
  write(sessions("beta") / "run.jsonl", "{}\n");
  row_with("alpha", (sessions("alpha") / "run.jsonl").string());
  auto r = call("DELETE", "/pipes/alpha/history");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.value()["success"], true);
  EXPECT_FALSE(fs::exists(sessions("alpha")));
  EXPECT_TRUE(fs::exists(sessions("beta") / "run.jsonl"));
  EXPECT_EQ(call("GET", "/pipes/alpha/executions").data().size(), 1u);
  // Again with nothing left: still a success.
  EXPECT_EQ(call("DELETE", "/pipes/alpha/history").status, 200);
  auto ghost = call("DELETE", "/pipes/ghost/history");
  EXPECT_EQ(ghost.status, 404);
  EXPECT_EQ(ghost.error(), "pipe 'ghost' not found");
}

TEST_F(PipesRoutesTest, WithoutAManagerThereAreNoPipeRoutes) {
  start(nullptr);
  auto r = call("GET", "/pipes");
  EXPECT_NE(r.status, 200);
  EXPECT_THAT(r.body, Not(HasSubstr("alpha")));
}

}  // namespace
}  // namespace vistrel::engine::pipes_api
