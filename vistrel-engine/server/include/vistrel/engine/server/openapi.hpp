#pragma once
// The documented router: every registration adds a route and an operation of the OpenAPI
// document. The document is built once while the router is assembled, written once as compact
// JSON and once as YAML, and served from the stored texts at "/openapi.json" and "/openapi.yaml".
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vistrel/core/openapi/schema_registry.hpp"
#include "vistrel/engine/server/error.hpp"
#include "vistrel/engine/server/http.hpp"
#include "vistrel/engine/server/router.hpp"

namespace vistrel::engine::server {

// Operation id (the handler's full module path) -> builder of a fresh operation object.
class OperationRegistry {
 public:
  using Builder = std::function<nlohmann::ordered_json()>;
  // A later registration under the same key replaces the earlier one.
  void add(std::string key, Builder builder);
  bool contains(std::string_view key) const;
  std::optional<nlohmann::ordered_json> build(std::string_view key) const;
  std::size_t size() const { return builders_.size(); }
  std::vector<std::string> keys() const;  // in byte order
  // The registry of the process (the documentation entries register here).
  static OperationRegistry& global();

 private:
  std::map<std::string, Builder, std::less<>> builders_;
};

// The schema registrations: the one shared registry of the tree.
using ApiSchemaRegistry = core::SchemaRegistry;

// "vistrel_engine::routes::data::backup_handler" -> "routes_data_backup_handler": the key
// without its first component, the rest joined with "_".
std::string operation_id_for_key(std::string_view key);

// A stand-in operation until the documentation entries exist: the operation id, the path
// parameters of `document_path` in path order (required), and a "200" "OK" response.
nlohmann::ordered_json placeholder_operation(std::string_view key, std::string_view document_path);

// "/frames/:frame_id/text" -> "/frames/{frame_id}/text".
std::string to_document_path(std::string_view router_path);

struct DocumentedRouter {
  nlohmann::ordered_json document;                                // "openapi", "info", "paths", "components"
  std::vector<std::pair<std::string, MethodRouter>> route_table;  // in first-registration order
  std::optional<std::string> json_path;
  std::optional<std::string> yaml_path;
  const OperationRegistry* operations = nullptr;  // must outlive the registrations
  // How often each key has been attached: a key attached again gets an operationId of its own.
  std::map<std::string, std::size_t, std::less<>> attached;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// Creates the document (version "3.0.3", empty title and version, the schemas sorted by name)
// and an empty route table.
DocumentedRouter new_documented_router(const ApiSchemaRegistry& schemas, const OperationRegistry& operations);

// Adds one route and its operation. Errors: "Operation <id> not found in OpenAPI spec.",
// "Unsupported method: <m>", "Currently don't support references for PathItem". The second
// route of one key gets the operationId "<id>_alias", the third "<id>_alias2", and so on:
// OpenAPI wants the ids unique, and client generators emit one method per id.
std::expected<void, ServerError> register_documented_route(DocumentedRouter& router, Method method,
                                                           std::string_view path, std::string key, Handler handler,
                                                           std::optional<std::size_t> body_limit = std::nullopt);

// Checks the document (unique operationIds, every "$ref" a registered schema), serialises it
// (compact JSON, then YAML with every string double-quoted) and returns a router with the
// documented routes in table order and GET "/openapi.json" and "/openapi.yaml".
std::expected<Router, ServerError> freeze_documented_router(DocumentedRouter router);

// "Duplicate operationId <id> in OpenAPI spec."; "Schema <name> referenced at <pointer> is not
// registered" (the pointer in JSON-pointer form).
std::expected<void, ServerError> check_openapi_document(const nlohmann::ordered_json& document);

// The two texts as freeze_documented_router writes them (for tests and tools).
std::string openapi_json_text(const nlohmann::ordered_json& document);
std::expected<std::string, ServerError> openapi_yaml_text(const nlohmann::ordered_json& document);

}  // namespace vistrel::engine::server
