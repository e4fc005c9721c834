// Which routes the document covers, and the start-up faults of its assembly.
#include <set>
#include <span>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vistrel/core/openapi/schema.hpp"
#include "vistrel/engine/apidocs/apidocs.hpp"
#include "vistrel/engine/server/testing/test_support.hpp"

namespace vistrel::engine::apidocs {
namespace {

using nlohmann::ordered_json;
using server::Method;
using server::RouteRow;

struct Registries {
  core::SchemaRegistry schemas;
  server::OperationRegistry operations;
  Registries() { register_documentation(schemas, operations); }
};
const Registries& full() {
  static const Registries r;
  return r;
}

// The full operations but for `left_out`; `extra` entries replace or add.
server::OperationRegistry operations_without(std::string_view left_out) {
  server::OperationRegistry out;
  for (const auto& key : full().operations.keys())
    if (key != left_out) out.add(key, [key] { return *full().operations.build(key); });
  return out;
}

std::expected<server::ApiRouter, server::ServerError> build_with(const core::SchemaRegistry& schemas,
                                                                 const server::OperationRegistry& operations) {
  server::ApiRouterHooks hooks;
  hooks.schemas = &schemas;
  hooks.operations = &operations;
  hooks.placeholder_operations = false;
  return server::test::build(server::test::test_api_server(), {}, std::move(hooks));
}

ordered_json document_of(const server::ApiRouter& r) {
  auto req = server::Request::make(Method::get, "/openapi.json");
  return ordered_json::parse(server::test::call(r.router, std::move(req)).bytes());
}

TEST(Coverage, EveryDocumentedRowHasItsEntryAndNothingElseHasOne) {
  std::set<std::string> documented;
  for (const auto& row : server::kDocumentedRoutes) {
    SCOPED_TRACE(row.key);
    documented.insert(std::string(row.key));
    auto op = full().operations.build(row.key);
    ASSERT_TRUE(op.has_value());
    // A real entry, not the router's stand-in: it says what the 200 carries.
    EXPECT_TRUE((*op)["responses"]["200"].contains("content"));
    EXPECT_EQ((*op)["operationId"], server::operation_id_for_key(row.key));
  }
  EXPECT_EQ(documented.size(), 84u);
  auto keys = full().operations.keys();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), documented);

  auto built = build_with(full().schemas, full().operations);
  ASSERT_TRUE(built) << built.error().message;
  const auto doc = document_of(*built);
  std::set<std::string> paths;
  for (const auto& [p, _] : doc["paths"].items()) paths.insert(p);
  const std::pair<std::string_view, std::span<const RouteRow>> undocumented[] = {
      {"", server::kFurtherRoutes},     {"", server::kMainRouterRoutes},
      {"/pipes", server::kPipesRoutes}, {"/mcp-servers", server::kMcpServerRoutes},
      {"/power", server::kPowerRoutes},
  };
  for (const auto& [prefix, rows] : undocumented)
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(prefix) + std::string(row.path));
      EXPECT_FALSE(full().operations.contains(row.key));
      std::string path = std::string(prefix) + std::string(row.path);
      if (path.size() > 1 && path.ends_with('/')) path.pop_back();
      EXPECT_FALSE(paths.contains(server::to_document_path(path)));
    }
  for (const auto& p : paths)
    EXPECT_FALSE(p.starts_with("/pipes") || p.starts_with("/mcp-servers") || p.starts_with("/power") ||
                 p.starts_with("/connections") || p.starts_with("/ws/") || p.starts_with("/openapi"))
        << p;
}

TEST(Coverage, DocumentRoutesTakeGetAndHeadOnly) {
  auto built = build_with(full().schemas, full().operations);
  ASSERT_TRUE(built) << built.error().message;
  for (std::string_view target : {"/openapi.json", "/openapi.yaml"}) {
    SCOPED_TRACE(target);
    auto head = server::test::call(built->router, Method::head, target);
    EXPECT_EQ(head.status, 200);
    auto post = server::test::call(built->router, Method::post, target);
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.headers.get("allow").value_or(""), "GET,HEAD");
  }
}

TEST(Coverage, EachFurtherAttachmentOfAKeyGetsAnIdOfItsOwn) {
  server::OperationRegistry ops;
  ops.add("vistrel_engine::routes::x::shared",
          [] { return server::placeholder_operation("vistrel_engine::routes::x::shared", "/a"); });
  core::SchemaRegistry none;
  auto d = server::new_documented_router(none, ops);
  for (std::string_view path : {"/a", "/b", "/c", "/d"})
    ASSERT_TRUE(server::register_documented_route(d, Method::get, path, "vistrel_engine::routes::x::shared",
                                                  server::not_implemented_handler("x")));
  std::vector<std::string> ids;
  for (const auto& [_, item] : d.document["paths"].items()) ids.push_back(item["get"]["operationId"]);
  EXPECT_THAT(ids, ::testing::ElementsAre("routes_x_shared", "routes_x_shared_alias", "routes_x_shared_alias2",
                                          "routes_x_shared_alias3"));
  EXPECT_TRUE(server::check_openapi_document(d.document));
}

// Faults of the assembly stop start-up with their message.
TEST(Faults, EachStopsTheRouterWithItsMessage) {
  auto without_health = operations_without("vistrel_engine::routes::health::health_check");
  auto built = build_with(full().schemas, without_health);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message, "Operation vistrel_engine::routes::health::health_check not found in OpenAPI spec.");

  // An entry whose id another operation already carries.
  auto clash = operations_without("");
  clash.add("vistrel_engine::routes::health::health_check", [] {
    auto op = *full().operations.build("vistrel_engine::routes::health::health_check");
    op["operationId"] = "routes_search_search";
    return op;
  });
  built = build_with(full().schemas, clash);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message, "Duplicate operationId routes_search_search in OpenAPI spec.");

  // Without the database's record types the first reference to one dangles: /search's
  // content_type.
  core::SchemaRegistry engine_only;
  register_api_schemas(engine_only);
  built = build_with(engine_only, full().operations);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message,
            "Schema ContentType referenced at /paths/~1search/get/parameters/3/schema/$ref is not registered");

  // A flattened entry with a reference among its properties.
  core::SchemaRegistry bad_flatten;
  bad_flatten.add("Broken", [] {
    namespace oa = core::openapi;
    auto s = oa::record({{"q", oa::string()}});
    if (auto ok = oa::flatten_into(s, oa::record({{"page", oa::ref("Page")}}), "PageQuery"); !ok)
      throw oa::SchemaBuildError(ok.error());
    return s;
  });
  built = build_with(bad_flatten, full().operations);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message, "Cannot flatten PageQuery: property page is a reference");
}

}  // namespace
}  // namespace vistrel::engine::apidocs
