// The pipe permission guard, the pipe query limiter and the token registry.
#include <atomic>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "vistrel/core/json_reader.hpp"
#include "vistrel/db/sqlite.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/testing/matchers.hpp"

#include "mw_support.hpp"

using vistrel::testing::IsOk;

namespace vistrel::engine::middleware::test {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using pipes::ApiRule;
using pipes::ContentRule;
using pipes::PipePermissions;
using server::Method;

std::shared_ptr<runtime::VirtualClock> vclock() {
  static auto c = std::make_shared<runtime::VirtualClock>();
  return c;
}

runtime::Runtime& rt() {
  static std::unique_ptr<runtime::Runtime> r = [] {
    auto x = runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 4, .clock = vclock()});
    if (!x) std::abort();
    return std::move(*x);
  }();
  return *r;
}

template <class T>
T run(awaitable<T> aw) {
  auto r = rt().block_on(std::move(aw));
  if (!r) std::abort();
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

TEST(PipePathPattern, Table) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"/search", "/search", true},
      {"/search", "/search/", false},
      {"/search", "/Search", false},
      {"/frames/*", "/frames/42", true},
      {"/frames/*", "/frames/", true},
      {"/frames/*", "/frames", false},
      {"/frames/*", "/frames/1/text", true},  // "*" runs over "/"
      {"/*", "/", true},
      {"/*", "/anything/at/all", true},
      {"/m?et", "/meet", true},
      {"/m?et", "/mt", false},
      {"*", "", true},
      {"", "", true},
      {"/a*b*c", "/axxbyyc", true},
      {"/a*b*c", "/axxbyy", false},
      {"/a*", "/a*", true},
      {"/**", "/x", true},
      {"/x*y", "/xyy", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pipes::path_pattern_matches(c.pattern, c.path), c.match) << c.pattern << " vs " << c.path;
}

TEST(PipeSplitRule, Table) {
  EXPECT_EQ(pipes::split_method_path_rule("get /search"), (ApiRule{"GET", "/search"}));
  EXPECT_EQ(pipes::split_method_path_rule("post   /notify  "), (ApiRule{"POST", "/notify"}));
  EXPECT_EQ(pipes::split_method_path_rule("* /*"), (ApiRule{"*", "/*"}));
  EXPECT_FALSE(pipes::split_method_path_rule("GET"));
  EXPECT_FALSE(pipes::split_method_path_rule("GET   "));
  EXPECT_FALSE(pipes::split_method_path_rule(" /search"));
  EXPECT_EQ(default_api_allowlist().size(), 13u);
  EXPECT_EQ(default_api_allowlist().front(), (ApiRule{"GET", "/search"}));
  EXPECT_EQ(default_api_allowlist().back(), (ApiRule{"GET", "/connections/*"}));
}

PipePermissions perms(std::vector<pipes::PermissionRule> allow, std::vector<pipes::PermissionRule> deny,
                      bool defaults) {
  PipePermissions p;
  p.pipe_name = "digest";
  p.allow_rules = std::move(allow);
  p.deny_rules = std::move(deny);
  p.use_default_allowlist = defaults;
  return p;
}

TEST(PipePermissionMatrix, EndpointsAndAudio) {
  const std::string audio_refusal(kPipeAudioRefused);
  const auto defaults = perms({}, {}, true);
  const auto deny_search = perms({ApiRule{"*", "/*"}}, {ApiRule{"GET", "/search"}}, false);
  const auto admin = perms({ApiRule{"*", "/*"}}, {}, false);
  const auto open = perms({ContentRule{"ocr"}}, {}, false);  // no api rules: every endpoint
  const auto audio_allowed = perms({ContentRule{"audio"}}, {}, false);
  const auto audio_denied = perms({ContentRule{"audio"}}, {ContentRule{"audio"}}, false);
  const auto no_rules = perms({}, {}, false);
  struct Case {
    const PipePermissions* p;
    const char* method;
    const char* path;
    bool granted;
    bool audio = false;  // refused for audio rather than for the endpoint
  } cases[] = {
      {&defaults, "GET", "/search", true},          {&defaults, "GET", "/frames/42", true},
      {&defaults, "GET", "/meetings", true},        {&defaults, "GET", "/meetings/7", true},
      {&defaults, "get", "/search", true},          {&defaults, "GET", "/frames", false},
      {&defaults, "GET", "/search/keyword", false}, {&defaults, "POST", "/search", false},
      {&defaults, "DELETE", "/meetings/7", false},  {&defaults, "POST", "/notify", true},
      {&deny_search, "GET", "/search", false},      {&deny_search, "POST", "/search", true},
      {&admin, "DELETE", "/anything", true},        {&admin, "PURGE", "/x", true},
      {&open, "DELETE", "/meetings/7", true},       {&open, "GET", "/speakers", false, true},
      {&audio_allowed, "GET", "/speakers", true},   {&audio_denied, "GET", "/speakers", false, true},
      {&no_rules, "GET", "/speakers", true},        {&open, "GET", "/speakersx", false, true},
  };
  for (const auto& c : cases) {
    auto refusal = pipe_refusal(*c.p, c.method, c.path);
    EXPECT_EQ(!refusal.has_value(), c.granted) << c.method << " " << c.path;
    if (!refusal || c.granted) continue;
    if (c.audio)
      EXPECT_EQ(*refusal, audio_refusal);
    else
      EXPECT_EQ(*refusal, pipe_endpoint_refusal("digest", c.method, c.path));
  }
  EXPECT_EQ(pipe_endpoint_refusal("digest", "POST", "/search"),
            "pipe \"digest\" is not permitted to call POST /search \u2014 configure `permissions` in pipe.md "
            "frontmatter to grant access");
}

TEST(PipeTokens, ReplaceRemoveAndHeldHandles) {
  PipeTokenRegistry reg;
  run(reg.register_token("vl_pipe_a", perms({}, {}, true)));
  run(reg.register_token("vl_pipe_a", perms({ApiRule{"*", "/*"}}, {}, false)));
  EXPECT_EQ(reg.size(), 1u);
  auto held = reg.lookup("vl_pipe_a");
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->use_default_allowlist);
  run(reg.remove("vl_pipe_never"));
  run(reg.remove("vl_pipe_a"));
  EXPECT_FALSE(reg.lookup("vl_pipe_a"));
  EXPECT_EQ(held->allow_rules.size(), 1u);  // still valid for the request that holds it
}

// The pipe runner reaches the registry only through the pipe library's interface.
TEST(PipeTokens, PermissionRegistryInterfaceRegistersAndReleases) {
  PipeTokenRegistry reg;
  pipes::PermissionRegistry& runner_view = reg;
  run(runner_view.register_token("vl_pipe_b", perms({}, {}, true)));
  ASSERT_TRUE(reg.lookup("vl_pipe_b"));
  run(runner_view.release("vl_pipe_unknown"));
  EXPECT_EQ(reg.size(), 1u);
  run(runner_view.release("vl_pipe_b"));
  EXPECT_FALSE(reg.lookup("vl_pipe_b"));
  EXPECT_EQ(reg.size(), 0u);
}

// A chain of the two pipe layers over `inner`.
Handler pipe_chain(const std::shared_ptr<AppState>& s, Handler inner) {
  return pipe_permission_guard(s)(pipe_query_limiter(s)(std::move(inner)));
}

Request pipe_request(Method m, std::string_view target, std::string_view token) {
  auto r = local_request(m, target);
  r.headers.set("authorization", "Bearer " + std::string(token));
  return r;
}

TEST(PipeGuard, RecognisesOnlyRegisteredBearerTokens) {
  auto s = bare_state();
  run(s->pipe_permission_registry->register_token("vl_pipe_", perms({}, {}, true)));
  run(s->pipe_permission_registry->register_token("vl_pipe_0123", perms({}, {}, true)));
  std::atomic<bool> saw_perms{false};
  Handler inner = [&saw_perms](Request req) -> awaitable<Response> {
    saw_perms = req.extensions.get<pipes::PipePermissions>() != nullptr;
    co_return Response::text(200, "in");
  };
  auto h = pipe_chain(s, inner);
  struct Case {
    const char* auth;
    int status;
    bool pipe;
  } cases[] = {
      {"Bearer vl_pipe_", 403, true},           // exactly the prefix, registered
      {"Bearer vl_pipe_0123", 403, true},       // POST /search is not on the default list
      {"bearer vl_pipe_0123", 200, false},      // scheme case: an ordinary request
      {"Bearer vl_pip", 200, false},            // too short
      {"Bearer vl_pipe_9999", 200, false},      // unregistered
      {"Bearer vl_pipe_0123\x80", 200, false},  // non-ASCII: no header
  };
  for (const auto& c : cases) {
    saw_perms = false;
    auto req = local_request(Method::post, "/search");
    req.headers.set("authorization", c.auth);
    auto r = run(h(std::move(req)));
    EXPECT_EQ(r.status, c.status) << c.auth;
    EXPECT_EQ(saw_perms.load(), false) << c.auth;
    if (c.pipe) {
      EXPECT_EQ(r.headers.get("content-type").value_or(""), "text/plain; charset=utf-8");
      EXPECT_EQ(r.bytes(), pipe_endpoint_refusal("digest", "POST", "/search"));
    }
  }
  auto r = run(h(pipe_request(Method::get, "/search?q=x", "vl_pipe_0123")));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(saw_perms.load());  // the handler sees the run's permissions
}

TEST(PipeLimiter, FourthConcurrentPipeRequestGets503WhilePlainOnesAreServed) {
  auto s = bare_state();
  run(s->pipe_permission_registry->register_token("vl_pipe_busy", perms({}, {}, true)));
  auto inside = std::make_shared<std::atomic<int>>(0);
  auto release = std::make_shared<std::atomic<bool>>(false);
  Handler inner = [inside, release](Request) -> awaitable<Response> {
    ++*inside;
    while (!*release) co_await runtime::yield_now();
    co_return Response::text(200, "done");
  };
  auto h = pipe_chain(s, inner);
  std::vector<runtime::JoinHandle<Response>> running;
  for (int i = 0; i < 3; ++i)
    running.push_back(rt().spawn("pipe-req", h(pipe_request(Method::get, "/search", "vl_pipe_busy"))));
  while (*inside < 3) std::this_thread::yield();

  auto refused = run(h(pipe_request(Method::get, "/search", "vl_pipe_busy")));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.headers.get("content-type").value_or(""), "application/json");
  EXPECT_EQ(refused.bytes(),
            "{\"error\":\"too many concurrent pipe queries \u2014 recording takes priority, retry later\","
            "\"retry_after_ms\":1000}");
  // No pipe token: not limited.
  Handler plain_inner = ok_handler();
  auto plain = run(pipe_chain(s, plain_inner)(local_request(Method::get, "/search")));
  EXPECT_EQ(plain.status, 200);

  *release = true;
  for (auto& j : running) {
    auto r = run(j.join());
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(s->pipe_query_permits->available_permits(), 3u);
}

// Runs a statement that never ends by itself, interrupting it when the request is cancelled.
awaitable<Response> endless_query(std::shared_ptr<std::atomic<int>> started, std::shared_ptr<std::atomic<bool>> ended) {
  auto conn = db::Connection::open(":memory:");
  if (!conn) co_return Response::text(500, "open failed");
  auto handle = conn->interrupt_handle();
  auto cs = co_await asio::this_coro::cancellation_state;
  auto slot = cs.slot();
  if (slot.is_connected())
    slot.assign([handle](asio::cancellation_type t) {
      if (t != asio::cancellation_type::none) handle->interrupt();
    });
  // Set however the handler leaves (a cancelled one unwinds from its co_await).
  struct Ended {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Ended() { *flag = true; }
  } mark{ended};
  // Counted once the statement runs: an interrupt before that would be lost.
  conn->set_progress_handler(1000, [started, counted = false]() mutable {
    if (!counted) ++*started;
    counted = true;
    return false;
  });
  auto job = [&conn]() {
    return conn->execute_batch(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c");
  };
  auto r = co_await runtime::spawn_blocking(std::move(job));
  if (slot.is_connected()) slot.clear();
  co_return Response::text(r ? 200 : 500, "query ended");
}

TEST(PipeLimiter, ThirtySecondsGive504AndThePermitReturnsOnceTheStatementStops) {
  // The two layers alone, and the whole stack, which runs them as steps of its own.
  using Chain = std::function<Handler(const std::shared_ptr<AppState>&, Handler)>;
  const std::pair<const char*, Chain> chains[] = {
      {"pipe layers", pipe_chain},
      {"stack",
       [](const std::shared_ptr<AppState>& s, Handler inner) { return middleware_stack(s, {})(std::move(inner)); }},
  };
  for (const auto& [name, chain] : chains) {
    SCOPED_TRACE(name);
    auto s = bare_state();
    run(s->pipe_permission_registry->register_token("vl_pipe_slow", perms({}, {}, true)));
    auto started = std::make_shared<std::atomic<int>>(0);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    Handler inner = [started, ended](Request) -> awaitable<Response> { return endless_query(started, ended); };
    auto h = chain(s, inner);
    const auto timers_before = vclock()->pending_timers();
    auto task = rt().spawn("slow-pipe", h(pipe_request(Method::get, "/search", "vl_pipe_slow")));
    while (*started < 1) std::this_thread::yield();
    ASSERT_TRUE(vclock()->wait_for_timers(timers_before + 1));
    EXPECT_EQ(s->pipe_query_permits->available_permits(), 2u);
    vclock()->advance(std::chrono::seconds(29));
    EXPECT_FALSE(*ended);
    vclock()->advance(std::chrono::seconds(1));
    auto r = run(task.join());
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->status, 504);
    EXPECT_EQ(r->bytes(), R"({"error":"pipe query timed out after 30s"})");
    EXPECT_TRUE(*ended);  // the statement was interrupted before the answer went out
    EXPECT_EQ(s->pipe_query_permits->available_permits(), 3u);
  }
}

}  // namespace
}  // namespace vistrel::engine::middleware::test
