// The API document: built once from the documented table, served as JSON and YAML.
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "vistrel/engine/server/testing/test_support.hpp"
#include "vistrel/testing/matchers.hpp"

using vistrel::testing::IsOk;

namespace vistrel::engine::server::test {
namespace {

using boost::asio::awaitable;

// The documented routes in the order they enter "paths", as the documentation lists them.
constexpr std::string_view kDocumentOrder =
    "GET /search; GET /audio/list; GET /vision/list; POST /tags/vision/batch; POST /tags/{content_type}/{id}; DELETE "
    "/tags/{content_type}/{id}; GET /frames/{frame_id}; GET /frames/{frame_id}/text; GET /frames/{frame_id}/ocr; POST "
    "/frames/{frame_id}/text; POST /frames/{frame_id}/ocr; GET /frames/{frame_id}/context; GET "
    "/frames/{frame_id}/metadata; GET /frames/next-valid; GET /health; POST /raw_sql; POST /add; GET "
    "/speakers/unnamed; "
    "POST /speakers/update; GET /speakers/search; POST /speakers/delete; POST /speakers/hallucination; POST "
    "/speakers/merge; GET /speakers/similar; POST /speakers/reassign; POST /speakers/undo-reassign; GET /meetings; GET "
    "/meetings/status; POST /meetings/merge; POST /export; POST /meetings/bulk-delete; POST /meetings/start; POST "
    "/meetings/stop; GET /meetings/{id}/transcript; GET /meetings/{id}; DELETE /meetings/{id}; PUT /meetings/{id}; "
    "POST "
    "/meetings/{id}/retranscribe; POST /meetings/{id}/split; POST /memories; GET /memories; GET /memories/tags; POST "
    "/memories/sync-external; GET /memories/{id}; PUT /memories/{id}; DELETE /memories/{id}; POST "
    "/experimental/frames/merge; GET /experimental/validate/media; POST /audio/start; POST /audio/stop; GET "
    "/search/keyword; POST /audio/device/start; POST /audio/device/stop; GET /audio/device/status; GET /elements; GET "
    "/frames/{frame_id}/elements; GET /activity-summary; GET /vault/status; POST /vault/lock; POST /vault/unlock; POST "
    "/vault/setup; POST /sync/init; GET /sync/status; POST /sync/trigger; POST /sync/lock; POST /sync/download; POST "
    "/sync/pipes/push; POST /sync/pipes/pull; POST /sync/connections/push; POST /sync/connections/pull; POST "
    "/sync/memories/push; POST /sync/memories/pull; POST /archive/init; POST /archive/configure; GET /archive/status; "
    "POST /archive/run; POST /retention/configure; GET /retention/status; POST /retention/run; POST "
    "/data/delete-range; POST /data/evict-media; GET /data/storage-preview; POST /data/delete-device; GET "
    "/data/device-storage; POST /data/checkpoint; POST /data/backup";

std::vector<std::pair<std::string, std::string>> document_order() {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view rest = kDocumentOrder;
  while (!rest.empty()) {
    auto semi = rest.find("; ");
    std::string_view item = rest.substr(0, semi);
    auto sp = item.find(' ');
    out.emplace_back(std::string(item.substr(0, sp)), std::string(item.substr(sp + 1)));
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 2);
  }
  return out;
}

nlohmann::ordered_json yaml_to_json(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      for (const auto& kv : n) o[kv.first.as<std::string>()] = yaml_to_json(kv.second);
      return o;
    }
    case YAML::NodeType::Sequence: {
      nlohmann::ordered_json a = nlohmann::ordered_json::array();
      for (const auto& e : n) a.push_back(yaml_to_json(e));
      return a;
    }
    case YAML::NodeType::Scalar: {
      // Every string is double-quoted: its tag is "!"; plain scalars are numbers and booleans.
      if (n.Tag() == "!") return n.as<std::string>();
      const std::string s = n.as<std::string>();
      if (s == "true" || s == "false") return s == "true";
      return nlohmann::ordered_json::parse(s);
    }
    default:
      return nullptr;
  }
}

class Document : public ::testing::Test {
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
  static nlohmann::ordered_json json() {
    auto v = core::parse_json(call(*router_, Method::get, "/openapi.json").bytes());
    EXPECT_THAT(v, IsOk());
    return v ? *v : nlohmann::ordered_json{};
  }
  static Router* router_;
};
Router* Document::router_ = nullptr;

TEST_F(Document, HasTheVersionAndThe78PathsInTableOrder) {
  Response r = call(*router_, Method::get, "/openapi.json");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/json");
  auto doc = json();
  EXPECT_EQ(doc["openapi"], "3.0.3");
  EXPECT_EQ(doc["info"], nlohmann::ordered_json::parse(R"({"title":"","version":""})"));
  std::vector<std::string> expected_paths;
  std::size_t operations = 0;
  for (const auto& [method, path] : document_order()) {
    if (std::find(expected_paths.begin(), expected_paths.end(), path) == expected_paths.end())
      expected_paths.push_back(path);
    std::string slot = method;
    std::transform(slot.begin(), slot.end(), slot.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_TRUE(doc["paths"][path].contains(slot)) << method << " " << path;
    ++operations;
  }
  EXPECT_EQ(operations, 86u);
  std::vector<std::string> paths;
  for (auto it = doc["paths"].begin(); it != doc["paths"].end(); ++it) paths.push_back(it.key());
  EXPECT_EQ(paths.size(), 78u);
  EXPECT_EQ(paths, expected_paths);
}

TEST_F(Document, PathItemsAndParameters) {
  auto doc = json();
  const auto& meeting = doc["paths"]["/meetings/{id}"];
  std::vector<std::string> slots;
  for (auto it = meeting.begin(); it != meeting.end(); ++it) slots.push_back(it.key());
  EXPECT_THAT(slots, ::testing::UnorderedElementsAre("get", "delete", "put"));

  const auto& tags = doc["paths"]["/tags/{content_type}/{id}"];
  ASSERT_TRUE(tags.contains("post"));
  const auto& params = tags["post"]["parameters"];
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[0]["name"], "content_type");
  EXPECT_EQ(params[1]["name"], "id");
  EXPECT_EQ(params[0]["in"], "path");
  EXPECT_EQ(params[0]["required"], true);
  EXPECT_EQ(tags["post"]["responses"]["200"]["description"], "OK");
  EXPECT_EQ(doc["paths"]["/frames/{frame_id}"]["get"]["parameters"][0]["name"], "frame_id");
  EXPECT_EQ(doc["paths"]["/data/backup"]["post"]["operationId"], "routes_data_backup_handler");
  EXPECT_EQ(doc["paths"]["/sync/init"]["post"]["operationId"], "sync_api_sync_init");

  // The text and OCR paths carry the same operations; the second attachment of a key has an id
  // of its own ("_alias"), since operationIds must be unique.
  const auto& text = doc["paths"]["/frames/{frame_id}/text"];
  auto ocr = doc["paths"]["/frames/{frame_id}/ocr"];
  EXPECT_EQ(text["get"]["operationId"], "routes_frames_get_frame_text_data");
  EXPECT_EQ(text["post"]["operationId"], "routes_frames_run_frame_ocr");
  EXPECT_EQ(ocr["get"]["operationId"], "routes_frames_get_frame_text_data_alias");
  EXPECT_EQ(ocr["post"]["operationId"], "routes_frames_run_frame_ocr_alias");
  ocr["get"]["operationId"] = text["get"]["operationId"];
  ocr["post"]["operationId"] = text["post"]["operationId"];
  EXPECT_EQ(text, ocr);
}

TEST_F(Document, ListsNoRouteOutsideTheDocumentedTable) {
  auto doc = json();
  std::set<std::string> listed;
  for (auto it = doc["paths"].begin(); it != doc["paths"].end(); ++it) listed.insert(it.key());
  std::vector<std::string> outside = {"/openapi.json", "/openapi.yaml", "/pipes",
                                      "/mcp-servers",  "/power",        "/connections"};
  for (const auto& rows : {std::span<const RouteRow>(kFurtherRoutes), std::span<const RouteRow>(kMainRouterRoutes)})
    for (const auto& r : rows) outside.push_back(to_document_path(r.path));
  for (const auto& p : outside) EXPECT_FALSE(listed.contains(p)) << p;
  for (const auto& p : listed) {
    EXPECT_FALSE(p.starts_with("/pipes") || p.starts_with("/mcp-servers") || p.starts_with("/power") ||
                 p.starts_with("/ws/"))
        << p;
  }
}

TEST_F(Document, JsonIsCompactAndStableYamlIsTheSameDocument) {
  Response a = call(*router_, Method::get, "/openapi.json");
  Response b = call(*router_, Method::get, "/openapi.json");
  EXPECT_EQ(a.bytes(), b.bytes());
  EXPECT_EQ(a.bytes().find('\n'), std::string::npos);
  EXPECT_EQ(a.bytes().find(": "), std::string::npos);

  Response y = call(*router_, Method::get, "/openapi.yaml");
  ASSERT_EQ(y.status, 200);
  EXPECT_EQ(y.headers.get("content-type").value_or(""), "text/yaml");
  YAML::Node node = YAML::Load(y.bytes());
  EXPECT_EQ(yaml_to_json(node), json());
  // Strings are quoted, so "200" stays a string key and "3.0.3" a string.
  EXPECT_THAT(y.bytes(), ::testing::HasSubstr("\"openapi\": \"3.0.3\""));
  EXPECT_THAT(y.bytes(), ::testing::HasSubstr("\"200\":"));
}

// ---- registration rules ----
TEST(Registration, AMissingOperationStopsWithTheExactMessage) {
  OperationRegistry none;
  core::SchemaRegistry schemas;
  DocumentedRouter d = new_documented_router(schemas, none);
  auto r = register_documented_route(d, Method::get, "/search", "vistrel_engine::routes::search::search",
                                     not_implemented_handler("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Operation vistrel_engine::routes::search::search not found in OpenAPI spec.");

  ApiRouterHooks hooks;
  hooks.operations = &none;
  hooks.placeholder_operations = false;
  auto built = build(test_api_server(), {}, hooks);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message, "Operation vistrel_engine::routes::search::search not found in OpenAPI spec.");
}

TEST(Registration, UnsupportedMethodStops) {
  OperationRegistry ops;
  ops.add("k::a", [] { return placeholder_operation("k::a", "/x"); });
  core::SchemaRegistry schemas;
  DocumentedRouter d = new_documented_router(schemas, ops);
  auto r = register_documented_route(d, Method::connect, "/x", "k::a", not_implemented_handler("k::a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Unsupported method: CONNECT");
}

TEST(Registration, RegisteredOperationsAreRenamedByPathAndSchemasSorted) {
  OperationRegistry ops;
  ops.add("vistrel_engine::routes::tags::t", [] {
    auto op = nlohmann::ordered_json::parse(
        R"({"operationId":"custom","parameters":[{"name":"a","in":"query"},{"name":"x","in":"path"},{"name":"y","in":"path"}],"responses":{"200":{"description":"OK"}}})");
    return op;
  });
  core::SchemaRegistry schemas;
  for (std::string name :
       {"OcrEngine", "OCRResult", "AccessibilityNodeBounds", "AccessibilityNode", "ActivityGuidance"})
    schemas.add(name, [name] { return nlohmann::ordered_json{{"title", name}}; });
  DocumentedRouter d = new_documented_router(schemas, ops);
  ASSERT_TRUE(register_documented_route(d, Method::delete_, "/tags/:content_type/:id",
                                        "vistrel_engine::routes::tags::t", not_implemented_handler("t")));
  ASSERT_TRUE(register_documented_route(d, Method::get, "/tags/:content_type/:id", "vistrel_engine::routes::tags::t",
                                        not_implemented_handler("t")));
  const auto& item = d.document["paths"]["/tags/{content_type}/{id}"];
  std::vector<std::string> slots;
  for (auto it = item.begin(); it != item.end(); ++it) slots.push_back(it.key());
  EXPECT_THAT(slots, ::testing::ElementsAre("get", "delete"));  // the path item's slot order
  const auto& params = item["delete"]["parameters"];
  EXPECT_EQ(params[0]["name"], "a");
  EXPECT_EQ(params[1]["name"], "content_type");
  EXPECT_EQ(params[2]["name"], "id");
  std::vector<std::string> names;
  for (auto it = d.document["components"]["schemas"].begin(); it != d.document["components"]["schemas"].end(); ++it)
    names.push_back(it.key());
  EXPECT_THAT(names, ::testing::ElementsAre("AccessibilityNode", "AccessibilityNodeBounds", "ActivityGuidance",
                                            "OCRResult", "OcrEngine"));
  // One path entry in the route table, with both methods.
  ASSERT_EQ(d.route_table.size(), 1u);
  EXPECT_EQ(d.route_table[0].second.slots().size(), 2u);
}

TEST(Registration, DocumentPathsAndOperationIds) {
  struct PathCase {
    std::string in, out;
  };
  for (const auto& c : std::vector<PathCase>{{"/search", "/search"},
                                             {"/frames/:frame_id/context", "/frames/{frame_id}/context"},
                                             {"/tags/:content_type/:id", "/tags/{content_type}/{id}"},
                                             {"/a/:b-c", "/a/{b}-c"},
                                             {"/a/x:y", "/a/x:y"},
                                             {"/a/:", "/a/:"}})
    EXPECT_EQ(to_document_path(c.in), c.out) << c.in;
  EXPECT_EQ(operation_id_for_key("vistrel_engine::routes::data::backup_handler"), "routes_data_backup_handler");
  EXPECT_EQ(operation_id_for_key("vistrel_engine::sync_api::sync_init"), "sync_api_sync_init");
  EXPECT_EQ(operation_id_for_key("vistrel_engine::archive::archive_run"), "archive_archive_run");
}

}  // namespace
}  // namespace vistrel::engine::server::test
