// Routing of the full API table in-process, and the router's own rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vistrel/core/json_writer.hpp"
#include "vistrel/engine/server/testing/test_support.hpp"
#include "vistrel/testing/matchers.hpp"

using vistrel::testing::IsOk;

namespace vistrel::engine::server::test {
namespace {

using boost::asio::awaitable;

// Answers with the matched key, the decoded parameters and which states the request carries.
Handler echo_handler() {
  return [](Request req) -> awaitable<Response> {
    std::string out;
    core::JsonWriter w(out);
    w.begin_object().member("key", req.route.key).key("params").begin_object();
    for (const auto& [k, v] : req.params) w.member(k, v);
    w.end_object()
        .member("app_state", req.state<AppState>() != nullptr)
        .member("pipe_manager", req.state<pipes::PipeManager>() != nullptr)
        .member("secret_store", req.state<secrets::SecretStore>() != nullptr)
        .end_object();
    co_return Response::json(200, std::move(out));
  };
}

struct Case {
  Method method;
  std::string target;
  int status;
  std::string key;    // the 501's handler key
  std::string allow;  // for 405
};

class FullTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto built = build(test_api_server());
    ASSERT_TRUE(built) << built.error().message;
    router_ = new Router(std::move(built->router));
  }
  static void TearDownTestSuite() {
    delete router_;
    router_ = nullptr;
  }
  static Router* router_;
};
Router* FullTable::router_ = nullptr;

TEST_F(FullTable, RoutesEachRequestToItsHandler) {
  const std::vector<Case> cases = {
      // Literal segments beat parameters at the same position.
      {Method::get, "/frames/next-valid", 501, "vistrel_engine::routes::frames::get_next_valid_frame", ""},
      {Method::get, "/frames/12", 501, "vistrel_engine::routes::frames::get_frame_data", ""},
      {Method::get, "/meetings/status", 501, "vistrel_engine::routes::meetings::meeting_status_handler", ""},
      {Method::get, "/meetings/7", 501, "vistrel_engine::routes::meetings::get_meeting_handler", ""},
      {Method::get, "/memories/tags", 501, "vistrel_engine::routes::memories::list_memory_tags_handler", ""},
      {Method::post, "/tags/vision/batch", 501, "vistrel_engine::routes::content::get_tags_batch", ""},
      {Method::post, "/tags/vision/12", 501, "vistrel_engine::routes::content::add_tags", ""},
      {Method::get, "/pipes/favorites", 501, "list_favorite_pipes_handler", ""},
      {Method::get, "/pipes/store", 501, "store_search_handler", ""},
      {Method::get, "/pipes/store/check-updates", 501, "store_check_updates_handler", ""},
      {Method::get, "/pipes/store/some-pipe", 501, "store_get_pipe_handler", ""},
      {Method::delete_, "/pipes/store/some-pipe", 501, "store_unpublish_handler", ""},
      {Method::post, "/pipes/store/some-pipe/review", 501, "store_review_handler", ""},
      {Method::get, "/pipes/favorite-pipe", 501, "get_pipe_handler", ""},
      {Method::get, "/pipes/p/session/e", 501, "get_pipe_session_handler", ""},
      // Backtracking: no literal "elements" under "next-valid", so the parameter takes it.
      {Method::get, "/frames/next-valid/elements", 501, "vistrel_engine::routes::elements::get_frame_elements", ""},
      {Method::delete_, "/audio/reconciliation/backlog/42", 501, "delete_backlog_chunk_handler", ""},
      // HEAD runs the GET handler.
      {Method::head, "/health", 501, "vistrel_engine::routes::health::health_check", ""},
      {Method::get, "/health?x=1", 501, "vistrel_engine::routes::health::health_check", ""},
      // The path is chosen before the method.
      {Method::delete_, "/tags/vision/batch", 405, "", "POST"},
      {Method::post, "/mcp-servers/x", 405, "", "GET,HEAD,PUT,DELETE"},
      {Method::delete_, "/mcp-servers/x", 501, "delete_mcp_server_handler", ""},
      {Method::get, "/data/backup", 405, "", "POST"},
      {Method::put, "/health", 405, "", "GET,HEAD"},
      {Method::get, "/memories", 501, "vistrel_engine::routes::memories::list_memories_handler", ""},
      {Method::delete_, "/memories", 405, "", "GET,HEAD,POST"},
      {Method::get, "/power", 501, "power_status_handler", ""},
      {Method::post, "/power", 501, "set_power_mode_handler", ""},
      // Nothing matches: raw paths, no cleanup.
      {Method::get, "/health/", 404, "", ""},
      {Method::get, "//health", 404, "", ""},
      {Method::get, "/meetings/../data/backup", 404, "", ""},
      {Method::get, "/Health", 404, "", ""},
      {Method::get, "/nothing-here", 404, "", ""},
      // A nested "/" is reached at the prefix only.
      {Method::get, "/mcp-servers", 501, "list_mcp_servers_handler", ""},
      {Method::get, "/mcp-servers/", 404, "", ""},
      {Method::get, "/pipes", 501, "list_pipes_handler", ""},
      {Method::get, "/pipes/", 404, "", ""},
      // The connections fallback answers everything at and under its prefix.
      {Method::get, "/connections", 501, std::string(kConnectionsRouterKey), ""},
      {Method::post, "/connections/gmail/test", 501, std::string(kConnectionsRouterKey), ""},
      {Method::get, "/connectionsx", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", method_name(c.method), c.target));
    Response r = call(*router_, c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(key_of(r), c.key);
    if (c.status == 405 || c.status == 404) {
      EXPECT_TRUE(r.bytes().empty());
    }
    if (c.status == 405) {
      EXPECT_EQ(r.headers.get("allow").value_or(""), c.allow);
    }
  }
}

TEST_F(FullTable, ExtensionMethodOnKnownPathIs405) {
  Request req = Request::make(Method::get, "/health");
  req.method = Method::other;
  req.method_text = "PURGE";
  Response r = call(*router_, std::move(req));
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.headers.get("allow").value_or(""), "GET,HEAD");
}

TEST(Routing, WithoutManagersPipesIs404AndPowerIs503) {
  auto built = build(test_api_server({.pipes = false, .power = false}));
  ASSERT_THAT(built, IsOk());
  EXPECT_EQ(call(built->router, Method::get, "/pipes").status, 404);
  EXPECT_EQ(call(built->router, Method::get, "/pipes/favorites").status, 404);
  for (Method m : {Method::get, Method::post}) {
    Response r = call(built->router, m, "/power");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.bytes(), R"({"error":"power manager unavailable"})");
  }
  EXPECT_EQ(key_of(call(built->router, Method::get, "/health")), "vistrel_engine::routes::health::health_check");
}

TEST(Routing, PathParametersAreDecodedForTheHandler) {
  HandlerRegistry handlers;
  handlers.add("store_get_pipe_handler", echo_handler());
  handlers.add("run_pipe_handler", echo_handler());
  handlers.add("vistrel_engine::routes::content::add_tags", echo_handler());
  auto built = build(test_api_server({.secret_store = true}), handlers);
  ASSERT_THAT(built, IsOk());
  const Router& router = built->router;

  Response r = call(router, Method::get, "/pipes/store/a%20b");
  ASSERT_EQ(r.status, 200);
  auto v = core::parse_json(r.bytes());
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ((*v)["params"]["slug"], "a b");
  EXPECT_EQ((*v)["key"], "store_get_pipe_handler");
  // The pipes router carries its manager and the secret store, and the main state.
  EXPECT_EQ((*v)["pipe_manager"], true);
  EXPECT_EQ((*v)["secret_store"], true);
  EXPECT_EQ((*v)["app_state"], true);

  // A malformed escape stays as written; "+" is not a space in a path.
  v = core::parse_json(call(router, Method::get, "/pipes/store/100%zz+1").bytes());
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ((*v)["params"]["slug"], "100%zz+1");

  v = core::parse_json(call(router, Method::post, "/tags/vision/%E2%9C%93").bytes());
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ((*v)["params"]["content_type"], "vision");
  EXPECT_EQ((*v)["params"]["id"], "\xE2\x9C\x93");

  // Bytes that are not UTF-8 are refused before the handler.
  r = call(router, Method::get, "/pipes/store/%FF");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.bytes(), R"({"error":"invalid path parameter `slug`"})");
}

TEST(Routing, PipesWithoutSecretStoreReachRunWithoutIt) {
  HandlerRegistry handlers;
  handlers.add("run_pipe_handler", echo_handler());
  auto built = build(test_api_server(), handlers);
  ASSERT_THAT(built, IsOk());
  auto v = core::parse_json(call(built->router, Method::post, "/pipes/x/run").bytes());
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ((*v)["secret_store"], false);
  EXPECT_EQ((*v)["pipe_manager"], true);
}

TEST(Routing, PipesSeeASecretStoreFilledWhileServing) {
  HandlerRegistry handlers;
  handlers.add("run_pipe_handler", echo_handler());
  auto built = build(test_api_server(), handlers);
  ASSERT_THAT(built, IsOk());
  auto ask = [&] {
    auto v = core::parse_json(call(built->router, Method::post, "/pipes/x/run").bytes());
    EXPECT_THAT(v, IsOk());
    return v ? (*v)["secret_store"] == true : false;
  };
  EXPECT_FALSE(ask());
  // What a vault unlock does once the store could be opened.
  built->state->secret_store->store(testing::stand_in<secrets::SecretStore>());
  EXPECT_TRUE(ask());
}

// ---- the router's own rules ----
Handler text_handler(std::string text) {
  return [text](Request) -> awaitable<Response> { co_return Response::text(200, text); };
}

TEST(Router, RegistrationFaultsStopTheBuild) {
  struct Fault {
    std::vector<std::string> paths;
    std::string message_part;
  };
  const std::vector<Fault> faults = {
      {{"health"}, "Paths must start with a `/`"},
      {{"/a", "/a"}, "Overlapping method route"},
      {{"/a/:id", "/a/:name/x"}, "Conflicting parameter names"},
      {{"/a/:"}, "Empty parameter name"},
      {{"/a/:id/:id"}, "named twice"},
  };
  for (const auto& f : faults) {
    Router r;
    std::expected<void, ServerError> last;
    for (const auto& p : f.paths) {
      last = r.route(p, MethodRouter(Method::get, "k", text_handler("x")));
      if (!last) break;
    }
    ASSERT_FALSE(last) << f.message_part;
    EXPECT_EQ(last.error().kind, ServerErrorKind::route_table);
    EXPECT_THAT(last.error().message, ::testing::HasSubstr(f.message_part));
  }
  Router r;
  EXPECT_FALSE(r.nest("pipes", Router{}));
  EXPECT_FALSE(r.nest("/pipes/", Router{}));
}

TEST(Router, LayersWrapRoutes405AndFallbackLastOutermost) {
  Router inner;
  ASSERT_TRUE(inner.route("/", MethodRouter(Method::get, "inner_root", text_handler("root"))));
  inner.fallback("inner_fallback", text_handler("inner-fallback"));
  Router r;
  ASSERT_TRUE(r.route("/a", MethodRouter(Method::get, "a", text_handler("a"))));
  ASSERT_TRUE(r.nest("/in", std::move(inner)));
  auto tag = [](std::string t) -> Layer {
    return [t](Handler next) -> Handler {
      return [t, next](Request req) -> awaitable<Response> {
        Response res = co_await next(std::move(req));
        res.headers.add("x-layer", t);
        co_return res;
      };
    };
  };
  r.layer(tag("first")).layer(tag("second"));
  struct Expect {
    Method m;
    std::string target;
    int status;
    std::string body;
  };
  for (const Expect& e : std::vector<Expect>{{Method::get, "/a", 200, "a"},
                                             {Method::post, "/a", 405, ""},
                                             {Method::get, "/in", 200, "root"},
                                             {Method::get, "/in/zzz", 200, "inner-fallback"},
                                             {Method::get, "/zzz", 404, ""}}) {
    SCOPED_TRACE(e.target);
    Response res = call(r, e.m, e.target);
    EXPECT_EQ(res.status, e.status);
    EXPECT_EQ(res.bytes(), e.body);
    // The inner layer adds its header first: "first" then "second".
    EXPECT_THAT(res.headers.get_all("x-layer"), ::testing::ElementsAre("first", "second"));
  }
}

TEST(Router, MergeKeepsPlacesAndMethodRoutersCombine) {
  Router a;
  ASSERT_TRUE(a.route("/m/:id", MethodRouter(Method::get, "get_m", text_handler("get"))));
  Router b;
  ASSERT_TRUE(b.route("/other", MethodRouter(Method::get, "other", text_handler("other"))));
  ASSERT_TRUE(b.route("/m/:id", MethodRouter(Method::delete_, "del_m", text_handler("del"))));
  ASSERT_TRUE(a.merge(std::move(b)));
  auto rows = a.routes();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].key, "get_m");
  EXPECT_EQ(rows[1].key, "other");
  EXPECT_EQ(rows[2].key, "del_m");
  EXPECT_EQ(call(a, Method::delete_, "/m/3").bytes(), "del");
  EXPECT_EQ(call(a, Method::get, "/m/3").bytes(), "get");
  Response r = call(a, Method::put, "/m/3");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.headers.get("allow").value_or(""), "GET,HEAD,DELETE");
  // A duplicate method across a merge is a fault.
  Router c;
  ASSERT_TRUE(c.route("/other", MethodRouter(Method::get, "again", text_handler("x"))));
  EXPECT_FALSE(a.merge(std::move(c)));
}

TEST(Router, BodyLimitAndMatchedRouteReachTheHandler) {
  Router r;
  Handler inspect = [](Request req) -> awaitable<Response> {
    co_return Response::text(200, fmt::format("{} {} {}", req.route.pattern, req.route.key, req.body_limit()));
  };
  ASSERT_TRUE(r.route("/small/:id", MethodRouter(Method::post, "small", inspect)));
  ASSERT_TRUE(r.route("/big", MethodRouter(Method::post, "big", inspect, 52'428'800)));
  EXPECT_EQ(call(r, Method::post, "/small/1").bytes(), "/small/:id small 2097152");
  EXPECT_EQ(call(r, Method::post, "/big").bytes(), "/big big 52428800");
}

TEST(Router, PerEndpointLayerWrapsOnlyItsMethods) {
  MethodRouter m;
  m.get("g", text_handler("g"));
  m.layer([](Handler next) -> Handler {
    return [next](Request req) -> awaitable<Response> {
      Response res = co_await next(std::move(req));
      res.headers.add("x-endpoint", "1");
      co_return res;
    };
  });
  m.post("p", text_handler("p"));
  Router r;
  ASSERT_TRUE(r.route("/x", std::move(m)));
  EXPECT_TRUE(call(r, Method::get, "/x").headers.contains("x-endpoint"));
  EXPECT_FALSE(call(r, Method::post, "/x").headers.contains("x-endpoint"));
}

TEST(Request, BodyLimitIsExactAndDeclaredLengthFailsFirst) {
  struct BodyCase {
    std::size_t size;
    std::size_t limit;
    bool ok;
  };
  for (const auto& c : std::vector<BodyCase>{{0, 10, true},
                                             {10, 10, true},
                                             {11, 10, false},
                                             {200'000, 100'000, false},
                                             {kDefaultBodyLimit, kDefaultBodyLimit, true},
                                             {kDefaultBodyLimit + 1, kDefaultBodyLimit, false}}) {
    SCOPED_TRACE(c.size);
    Request req = Request::make(Method::post, "/x", std::string(c.size, 'a'));
    req.set_body_limit(c.limit);
    auto body = run(req.read_body());
    EXPECT_EQ(body.has_value(), c.ok);
    if (body) {
      EXPECT_EQ(body->size(), c.size);
    }
    if (!body) {
      EXPECT_EQ(body.error().kind, BodyErrorKind::too_large);
      EXPECT_EQ(body.error().message, "length limit exceeded");
    }
  }
}

TEST(Request, UndeclaredBodyOverLimitIsCaughtWhileReading) {
  class Undeclared final : public BodySource {
   public:
    awaitable<std::expected<std::optional<std::string>, BodyError>> next_chunk(std::size_t max) override {
      if (sent_ >= 300) co_return std::optional<std::string>{};
      std::size_t n = std::min<std::size_t>(max, 7);
      sent_ += n;
      co_return std::optional<std::string>(std::string(n, 'z'));
    }
    std::optional<std::uint64_t> declared_length() const override { return std::nullopt; }

   private:
    std::size_t sent_ = 0;
  };
  Request req = Request::make(Method::post, "/x");
  req.set_body(std::make_unique<Undeclared>());
  req.set_body_limit(100);
  auto body = run(req.read_body());
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, BodyErrorKind::too_large);
  EXPECT_LE(req.body_bytes_read(), 101u);
}

}  // namespace
}  // namespace vistrel::engine::server::test
