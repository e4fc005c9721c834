// The assembled route table against the golden file transcribed from the route tables, and the
// builder's checks and hooks.
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vistrel/engine/server/testing/test_support.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/testing/matchers.hpp"

using vistrel::testing::IsOk;

namespace vistrel::engine::server::test {
namespace {

using boost::asio::awaitable;

std::vector<std::string> golden_lines() {
  const char* root = std::getenv("VISTREL_TEST_SOURCE_DIR");
  std::string path = std::string(root ? root : ".") + "/vistrel-engine/server/tests/route_table.golden";
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    // A sixth column names the operationId of a documented row (the document's own checks read it).
    std::size_t spaces = 0, cut = std::string::npos;
    for (std::size_t i = 0; i < line.size() && cut == std::string::npos; ++i)
      if (line[i] == ' ' && ++spaces == 5) cut = i;
    out.push_back(line.substr(0, cut));
  }
  return out;
}

std::string row_text(const RouteListing& r) {
  return fmt::format("{} {} {} {} {}", r.method, r.path, r.key, r.state, r.body_limit);
}

// A concrete path for a pattern: every parameter becomes "1".
std::string concrete(std::string_view pattern) {
  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == ':' && i > 0 && pattern[i - 1] == '/') {
      while (i < pattern.size() && pattern[i] != '/') ++i;
      out += '1';
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

TEST(RouteTable, ListingMatchesTheGoldenFile) {
  auto built = build(test_api_server());
  ASSERT_TRUE(built) << built.error().message;
  auto rows = built->router.routes();
  std::vector<std::string> listed;
  for (const auto& r : rows) listed.push_back(row_text(r));
  auto golden = golden_lines();
  ASSERT_EQ(golden.size(), 147u);
  EXPECT_EQ(built->router.route_count(), 146u);
  EXPECT_EQ(listed, golden);
}

TEST(RouteTable, EveryRowAnswers501WithItsKey) {
  auto built = build(test_api_server());
  ASSERT_THAT(built, IsOk());
  for (const auto& row : built->router.routes()) {
    if (row.method == "*") continue;
    SCOPED_TRACE(row_text(row));
    Response r = call(built->router, parse_method(row.method), concrete(row.path));
    if (row.key == kOpenApiJsonKey || row.key == kOpenApiYamlKey) {
      EXPECT_EQ(r.status, 200);
      continue;
    }
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(key_of(r), row.key);
    EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/json");
  }
}

TEST(RouteTable, RegisteredHandlersReplaceThe501) {
  HandlerRegistry handlers;
  for (const auto& row : kFurtherRoutes)
    handlers.add(std::string(row.key),
                 [](Request req) -> awaitable<Response> { co_return Response::text(200, std::string(req.route.key)); });
  auto built = build(test_api_server(), handlers);
  ASSERT_THAT(built, IsOk());
  for (const auto& row : kFurtherRoutes) {
    Response r = call(built->router, row.method, concrete(row.path));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.bytes(), row.key);
  }
}

TEST(RouteTable, AHandlerUnderAnUnknownKeyStopsTheBuild) {
  HandlerRegistry handlers;
  handlers.add("vistrel_engine::routes::search::serch",
               [](Request) -> awaitable<Response> { co_return Response::empty(200); });
  auto built = build(test_api_server(), handlers);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind, ServerErrorKind::unknown_handler);
  EXPECT_THAT(built.error().message, ::testing::HasSubstr("vistrel_engine::routes::search::serch"));
}

TEST(RouteTable, TablesHaveTheirSizesAndUniqueRoutes) {
  EXPECT_EQ(kDocumentedRoutes.size(), 86u);
  EXPECT_EQ(kFurtherRoutes.size(), 13u);
  EXPECT_EQ(kPipesRoutes.size(), 23u);
  EXPECT_EQ(kMcpServerRoutes.size(), 12u);
  EXPECT_EQ(kPowerRoutes.size(), 2u);
  EXPECT_EQ(kMainRouterRoutes.size(), 8u);
  EXPECT_TRUE(is_route_table_key("vistrel_engine::routes::data::backup_handler"));
  EXPECT_TRUE(is_route_table_key("chat_completions_proxy_handler"));
  EXPECT_FALSE(is_route_table_key("build_api_router"));
  EXPECT_EQ(app_state_member_names().size(), 36u);
  EXPECT_EQ(app_state_member_names().front(), "db");
  EXPECT_EQ(app_state_member_names()[21], "vault");
  EXPECT_EQ(app_state_member_names().back(), "vault_manager");
}

// ---- builder steps ----
TEST(Builder, HooksRunInPlaceAndFailuresAreSkipped) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  std::vector<std::string> calls;
  ApiRouterHooks hooks;
  hooks.clock = clock;
  hooks.start_reporters = [&](const ApiServer&, std::shared_ptr<std::atomic<std::uint64_t>> counter) {
    calls.push_back("reporters");
    EXPECT_TRUE(counter);
  };
  hooks.new_hot_frame_cache = [&] {
    calls.push_back("new_hot_frame_cache");
    return testing::stand_in<HotFrameCache>();
  };
  hooks.start_warm_up = [&](std::shared_ptr<HotFrameCache> cache, std::shared_ptr<db::DatabaseManager>) {
    calls.push_back("warm_up");
    EXPECT_TRUE(cache);
  };
  hooks.open_frame_cache =
      [&](std::string folder,
          std::shared_ptr<db::DatabaseManager>) -> awaitable<std::expected<std::shared_ptr<FrameCache>, std::string>> {
    calls.push_back("frame_cache " + folder);
    co_return std::unexpected(std::string("no folder"));
  };
  hooks.register_browsers = [&](std::shared_ptr<AppState> st) -> awaitable<void> {
    calls.push_back("browsers");
    EXPECT_TRUE(st);
    co_return;
  };
  hooks.whatsapp_reconnect = [&](const ApiServer&) -> awaitable<void> {
    calls.push_back("whatsapp");
    co_return;
  };
  hooks.middleware = [&](std::shared_ptr<AppState>, const ApiServer&) -> Layer {
    calls.push_back("middleware");
    return [](Handler next) -> Handler {
      return [next](Request req) -> awaitable<Response> {
        Response r = co_await next(std::move(req));
        r.headers.add("x-stack", "1");
        co_return r;
      };
    };
  };
  auto built = build(test_api_server(), {}, hooks);
  ASSERT_THAT(built, IsOk());
  EXPECT_THAT(calls, ::testing::ElementsAre("reporters", "new_hot_frame_cache", "warm_up",
                                            "frame_cache /nonexistent/vistrel-test/data", "browsers", "whatsapp",
                                            "middleware"));
  const AppState& st = *built->state;
  EXPECT_FALSE(st.frame_cache);  // creation failed: the server starts without it
  EXPECT_TRUE(st.hot_frame_cache);
  EXPECT_EQ(st.started_at, std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->system_now()));
  // The stack wraps routes, 405s, the nested fallback and the 404.
  for (auto [m, target] : std::vector<std::pair<Method, std::string>>{{Method::get, "/health"},
                                                                      {Method::put, "/health"},
                                                                      {Method::get, "/nowhere"},
                                                                      {Method::get, "/connections/x"}}) {
    SCOPED_TRACE(target);
    EXPECT_TRUE(call(built->router, m, target).headers.contains("x-stack"));
  }

  // Timeline disabled: no warm-up.
  calls.clear();
  ApiServer no_timeline = test_api_server();
  no_timeline.timeline_disabled = true;
  ASSERT_TRUE(build(no_timeline, {}, hooks));
  EXPECT_THAT(calls, ::testing::Not(::testing::Contains("warm_up")));
  EXPECT_THAT(calls, ::testing::Contains("reporters"));
}

TEST(Builder, StateCopiesTheServerRecordAndMakesItsOwnObjects) {
  ApiServer server = test_api_server({.pipes = false, .power = false});
  server.api_key = "vl-key";
  server.cloud_token->store("cloud");
  server.vision_disabled = true;
  server.api_auth_enabled = true;
  auto built = build(server);
  ASSERT_THAT(built, IsOk());
  const AppState& st = *built->state;
  EXPECT_EQ(st.data_dir, server.data_dir);
  EXPECT_EQ(st.video_quality, "balanced");
  EXPECT_EQ(st.api_key, "vl-key");
  EXPECT_EQ(st.cloud_token, server.cloud_token);  // the same cell
  EXPECT_EQ(st.cloud_token->load(), "cloud");
  EXPECT_TRUE(st.vision_disabled);
  EXPECT_TRUE(st.api_auth_enabled);
  EXPECT_FALSE(st.audio_disabled);
  EXPECT_FALSE(st.pipe_manager);
  EXPECT_FALSE(st.hd_controller);
  EXPECT_EQ(st.ws_connection_count->load(), 0u);
  EXPECT_EQ(st.api_request_counter->load(), 0u);
  EXPECT_EQ(st.pipe_query_permits->available_permits(), 3u);
  EXPECT_EQ(st.frame_extraction_permits->available_permits(), 3u);
  EXPECT_FALSE(st.privacy_filter->enabled());
  EXPECT_FALSE(st.privacy_filter->client);
  EXPECT_EQ(st.search_cache->capacity(), 1000u);
  EXPECT_EQ(st.search_cache->ttl(), std::chrono::seconds(60));
  ASSERT_TRUE(st.vault);
  EXPECT_EQ(vault::vault_state_name(st.vault->get()), "none");
}

}  // namespace
}  // namespace vistrel::engine::server::test
