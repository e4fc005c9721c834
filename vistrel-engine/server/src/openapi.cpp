#include "vistrel/engine/server/openapi.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "vistrel/core/json_writer.hpp"
#include "vistrel/core/utf8.hpp"
#include "vistrel/engine/server/route_table.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::engine::server {

namespace {

constexpr std::string_view kTarget = "vistrel_engine::server::openapi";

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The document's slot name for a method, in the path item's slot order.
std::optional<std::string_view> slot_name(Method m) {
  switch (m) {
    case Method::get:
      return "get";
    case Method::put:
      return "put";
    case Method::post:
      return "post";
    case Method::delete_:
      return "delete";
    case Method::options:
      return "options";
    case Method::head:
      return "head";
    case Method::patch:
      return "patch";
    case Method::trace:
      return "trace";
    default:
      return std::nullopt;
  }
}

constexpr std::array<std::string_view, 8> kSlotOrder{"get",     "put",  "post",  "delete",
                                                     "options", "head", "patch", "trace"};

// Stores `op` in the item's slot, keeping the slots in their fixed order.
void store_operation(nlohmann::ordered_json& item, std::string_view slot, nlohmann::ordered_json op) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (auto name : kSlotOrder) {
    if (name == slot)
      out[std::string(name)] = std::move(op);
    else if (item.contains(name))
      out[std::string(name)] = std::move(item[std::string(name)]);
  }
  for (auto it = item.begin(); it != item.end(); ++it)
    if (std::find(kSlotOrder.begin(), kSlotOrder.end(), it.key()) == kSlotOrder.end())
      out[it.key()] = std::move(it.value());
  item = std::move(out);
}

// Step 4: names the operation's path parameters after the "{...}" segments, in order.
void name_path_parameters(nlohmann::ordered_json& op, std::string_view document_path) {
  if (document_path.find('{') == std::string_view::npos || !op.contains("parameters")) return;
  auto& params = op["parameters"];
  if (!params.is_array()) return;
  std::size_t next = 0;
  std::string_view rest = document_path;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (!seg.starts_with('{') || seg.size() < 2) continue;
    while (next < params.size() && !(params[next].is_object() && params[next].value("in", "") == "path")) ++next;
    if (next >= params.size()) return;
    params[next]["name"] = std::string(seg.substr(1, seg.size() - 2));
    ++next;
  }
}

// JSON-pointer escaping of one reference token.
std::string pointer_token(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

std::expected<void, ServerError> check_refs(const nlohmann::ordered_json& v, const nlohmann::ordered_json& schemas,
                                            std::string& pointer) {
  if (v.is_object()) {
    if (auto it = v.find("$ref"); it != v.end() && it->is_string()) {
      const auto& target = it->get_ref<const std::string&>();
      std::string_view name = target;
      if (name.starts_with(core::kSchemaRefPrefix)) name.remove_prefix(core::kSchemaRefPrefix.size());
      if (!target.starts_with(core::kSchemaRefPrefix) || !schemas.is_object() || !schemas.contains(name))
        return std::unexpected(
            ServerError::make(ServerErrorKind::openapi, target,
                              fmt::format("Schema {} referenced at {} is not registered", name, pointer + "/$ref")));
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
      const auto len = pointer.size();
      pointer += '/';
      pointer += pointer_token(it.key());
      VISTREL_TRY_VOID(check_refs(it.value(), schemas, pointer));
      pointer.resize(len);
    }
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      const auto len = pointer.size();
      pointer += fmt::format("/{}", i);
      VISTREL_TRY_VOID(check_refs(v[i], schemas, pointer));
      pointer.resize(len);
    }
  }
  return {};
}

void emit_yaml(YAML::Emitter& out, const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::object:
      out << YAML::BeginMap;
      for (auto it = v.begin(); it != v.end(); ++it) {
        out << YAML::Key << YAML::DoubleQuoted << it.key() << YAML::Value;
        emit_yaml(out, it.value());
      }
      out << YAML::EndMap;
      break;
    case nlohmann::ordered_json::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& e : v) emit_yaml(out, e);
      out << YAML::EndSeq;
      break;
    case nlohmann::ordered_json::value_t::string:
      // Every string quoted: YAML 1.1 readers take a bare off, yes or true for booleans.
      out << YAML::DoubleQuoted << v.get_ref<const std::string&>();
      break;
    case nlohmann::ordered_json::value_t::boolean:
      out << YAML::TrueFalseBool << v.get<bool>();
      break;
    case nlohmann::ordered_json::value_t::number_integer:
      out << v.get<std::int64_t>();
      break;
    case nlohmann::ordered_json::value_t::number_unsigned:
      out << v.get<std::uint64_t>();
      break;
    case nlohmann::ordered_json::value_t::number_float: {
      std::string text;
      core::json_append_f64(text, v.get<double>());
      out << text;  // a plain scalar that reads back as the number
      break;
    }
    default:
      out << YAML::Null;
      break;
  }
}

}  // namespace

// ---- registries ----
void OperationRegistry::add(std::string key, Builder builder) { builders_[std::move(key)] = std::move(builder); }

bool OperationRegistry::contains(std::string_view key) const { return builders_.find(key) != builders_.end(); }

std::optional<nlohmann::ordered_json> OperationRegistry::build(std::string_view key) const {
  auto it = builders_.find(key);
  if (it == builders_.end()) return std::nullopt;
  return it->second();
}

std::vector<std::string> OperationRegistry::keys() const {
  std::vector<std::string> out;
  out.reserve(builders_.size());
  for (const auto& [key, _] : builders_) out.push_back(key);
  return out;
}

OperationRegistry& OperationRegistry::global() {
  static OperationRegistry registry;
  return registry;
}

std::string operation_id_for_key(std::string_view key) {
  auto first = key.find("::");
  std::string_view rest = first == std::string_view::npos ? key : key.substr(first + 2);
  std::string out;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest.compare(i, 2, "::") == 0) {
      out += '_';
      ++i;
    } else {
      out += rest[i];
    }
  }
  return out;
}

nlohmann::ordered_json placeholder_operation(std::string_view key, std::string_view document_path) {
  nlohmann::ordered_json op = nlohmann::ordered_json::object();
  op["operationId"] = operation_id_for_key(key);
  nlohmann::ordered_json params = nlohmann::ordered_json::array();
  std::string_view rest = document_path;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (seg.size() < 2 || !seg.starts_with('{')) continue;
    nlohmann::ordered_json p = nlohmann::ordered_json::object();
    p["name"] = std::string(seg.substr(1, seg.size() - 2));
    p["in"] = "path";
    p["required"] = true;
    p["schema"] = nlohmann::ordered_json::object();
    p["style"] = "simple";
    params.push_back(std::move(p));
  }
  if (!params.empty()) op["parameters"] = std::move(params);
  op["responses"]["200"]["description"] = "OK";
  return op;
}

std::string to_document_path(std::string_view router_path) {
  if (router_path.find(':') == std::string_view::npos) return std::string(router_path);
  // Every "/:name" (name of [a-zA-Z0-9_]+) becomes "/{name}".
  std::string out;
  std::size_t i = 0;
  while (i < router_path.size()) {
    if (router_path[i] == '/' && i + 1 < router_path.size() && router_path[i + 1] == ':') {
      std::size_t j = i + 2;
      while (j < router_path.size() && is_name_char(router_path[j])) ++j;
      if (j > i + 2) {
        out += "/{";
        out += router_path.substr(i + 2, j - i - 2);
        out += '}';
        i = j;
        continue;
      }
    }
    out += router_path[i++];
  }
  return out;
}

DocumentedRouter new_documented_router(const ApiSchemaRegistry& schemas, const OperationRegistry& operations) {
  DocumentedRouter r;
  r.operations = &operations;
  r.document = nlohmann::ordered_json::object();
  r.document["openapi"] = "3.0.3";
  r.document["info"]["title"] = "";
  r.document["info"]["version"] = "";
  r.document["paths"] = nlohmann::ordered_json::object();
  std::vector<std::pair<std::string, nlohmann::ordered_json>> built;
  for (const auto& [name, builder] : schemas.entries()) {
    auto it = std::find_if(built.begin(), built.end(), [&](const auto& e) { return e.first == name; });
    if (it != built.end())
      it->second = builder();
    else
      built.emplace_back(name, builder());
  }
  std::stable_sort(built.begin(), built.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (!built.empty()) {
    auto& out = r.document["components"]["schemas"];
    out = nlohmann::ordered_json::object();
    for (auto& [name, schema] : built) out[name] = std::move(schema);
  }
  return r;
}

std::expected<void, ServerError> register_documented_route(DocumentedRouter& router, Method method,
                                                           std::string_view path, std::string key, Handler handler,
                                                           std::optional<std::size_t> body_limit) {
  const std::string doc_path = to_document_path(path);
  auto& paths = router.document["paths"];
  if (!paths.contains(doc_path)) paths[doc_path] = nlohmann::ordered_json::object();
  auto& item = paths[doc_path];
  if (item.contains("$ref"))
    return std::unexpected(
        ServerError::make(ServerErrorKind::openapi, doc_path, "Currently don't support references for PathItem"));
  std::optional<nlohmann::ordered_json> op = router.operations ? router.operations->build(key) : std::nullopt;
  if (!op)
    return std::unexpected(
        ServerError::make(ServerErrorKind::openapi, key, fmt::format("Operation {} not found in OpenAPI spec.", key)));
  name_path_parameters(*op, doc_path);
  if (auto n = ++router.attached[key]; n > 1 && op->contains("operationId") && (*op)["operationId"].is_string())
    (*op)["operationId"] =
        (*op)["operationId"].get<std::string>() + (n == 2 ? "_alias" : fmt::format("_alias{}", n - 1));
  auto slot = slot_name(method);
  if (!slot) {
    std::string name = method == Method::other ? std::string("OTHER") : std::string(method_name(method));
    return std::unexpected(
        ServerError::make(ServerErrorKind::openapi, key, fmt::format("Unsupported method: {}", name)));
  }
  store_operation(item, *slot, std::move(*op));

  if (path.find('{') != std::string_view::npos)
    std::fprintf(stderr, "warning: path parameters are written `:name`, not `{name}`: %.*s\n",
                 static_cast<int>(path.size()), path.data());
  MethodRouter methods(method, std::move(key), std::move(handler), body_limit);
  auto it = std::find_if(router.route_table.begin(), router.route_table.end(),
                         [&](const auto& e) { return e.first == path; });
  if (it == router.route_table.end()) {
    router.route_table.emplace_back(std::string(path), std::move(methods));
  } else {
    for (const auto& s : methods.slots()) it->second.on(s.method, s.key, s.handler, s.body_limit);
  }
  return {};
}

std::expected<void, ServerError> check_openapi_document(const nlohmann::ordered_json& document) {
  static const nlohmann::ordered_json kNone = nlohmann::ordered_json::object();
  if (document.contains("paths")) {
    std::map<std::string, int, std::less<>> seen;
    for (const auto& [path, item] : document["paths"].items())
      for (const auto& [method, op] : item.items()) {
        if (!op.is_object() || !op.contains("operationId") || !op["operationId"].is_string()) continue;
        const auto& id = op["operationId"].get_ref<const std::string&>();
        if (seen[id]++)
          return std::unexpected(ServerError::make(ServerErrorKind::openapi, id,
                                                   fmt::format("Duplicate operationId {} in OpenAPI spec.", id)));
      }
  }
  const auto* schemas = &kNone;
  if (document.contains("components") && document["components"].contains("schemas"))
    schemas = &document["components"]["schemas"];
  std::string pointer;
  return check_refs(document, *schemas, pointer);
}

std::string openapi_json_text(const nlohmann::ordered_json& document) {
  std::string out;
  out.reserve(128);
  core::json_append_value(out, document, core::JsonKeyOrder::as_stored);
  return out;
}

std::expected<std::string, ServerError> openapi_yaml_text(const nlohmann::ordered_json& document) {
  YAML::Emitter out;
  out.SetIndent(2);
  emit_yaml(out, document);
  if (!out.good())
    return std::unexpected(ServerError::make(ServerErrorKind::serialize, "openapi.yaml", out.GetLastError()));
  std::string text;
  text.reserve(128);
  text.append(out.c_str(), out.size());
  text += '\n';
  if (!core::is_valid_utf8(text))
    return std::unexpected(
        ServerError::make(ServerErrorKind::serialize, "openapi.yaml", "YAML output is not valid UTF-8"));
  return text;
}

std::expected<Router, ServerError> freeze_documented_router(DocumentedRouter router) {
  router.yaml_path = "/openapi.yaml";
  router.json_path = "/openapi.json";
  VISTREL_TRY_VOID(check_openapi_document(router.document));
  std::size_t path_count = 0, operation_count = 0, schema_count = 0;
  if (router.document.contains("paths")) {
    path_count = router.document["paths"].size();
    for (const auto& [_, item] : router.document["paths"].items()) operation_count += item.size();
  }
  if (router.document.contains("components") && router.document["components"].contains("schemas"))
    schema_count = router.document["components"]["schemas"].size();
  auto document = std::make_shared<const nlohmann::ordered_json>(std::move(router.document));

  Router out;
  for (auto& [path, methods] : router.route_table) VISTREL_TRY_VOID(out.route(path, std::move(methods)));

  auto json = std::make_shared<const std::string>(openapi_json_text(*document));
  VISTREL_TRY(auto yaml, openapi_yaml_text(*document));
  auto yaml_text = std::make_shared<const std::string>(std::move(yaml));
  document.reset();

  Handler json_handler = [json](Request) -> boost::asio::awaitable<Response> {
    co_return Response::bytes_with(200, "application/json", *json);
  };
  Handler yaml_handler = [yaml_text](Request) -> boost::asio::awaitable<Response> {
    co_return Response::bytes_with(200, "text/yaml", *yaml_text);
  };
  VISTREL_TRY_VOID(out.route(*router.json_path, MethodRouter(Method::get, std::string(kOpenApiJsonKey), json_handler)));
  VISTREL_TRY_VOID(out.route(*router.yaml_path, MethodRouter(Method::get, std::string(kOpenApiYamlKey), yaml_handler)));
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - router.started).count();
  log::info(kTarget, "openapi: {} paths, {} operations, {} schemas ({} bytes JSON, {} bytes YAML, {} ms)", path_count,
            operation_count, schema_count, json->size(), yaml_text->size(), ms);
  return out;
}

}  // namespace vistrel::engine::server
