#include "vistrel/engine/apidocs/apidocs.hpp"

#include <string>
#include <utility>

#include "vistrel/audio/core/device_schemas.hpp"
#include "vistrel/db/record_types.hpp"
#include "vistrel/runtime/log.hpp"

#include "entries.hpp"

namespace vistrel::engine::apidocs {

namespace {

constexpr std::string_view kTarget = "vistrel_engine::apidocs";

// A registry that remembers which names a later registration did not get.
struct NoteShadowed {
  core::SchemaRegistry& registry;
  void operator()(void (*fill)(core::SchemaRegistry&)) const {
    core::SchemaRegistry local;
    fill(local);
    for (auto& [name, builder] : local.entries())
      if (!registry.add(name, builder)) log::debug(kTarget, "schema {} is already registered; keeping the first", name);
  }
};

Schema query_parameter(const std::string& name, const Schema& schema) {
  Schema p = Schema::object();
  p["name"] = name;
  p["in"] = "query";
  p["schema"] = schema;
  p["style"] = "form";
  if (schema.value("type", "") == "array") p["explode"] = false;
  return p;
}

}  // namespace

Schema operation(std::string_view key, const Op& op) {
  Schema out = Schema::object();
  if (!op.description.empty()) out["description"] = std::string(op.description);
  out["operationId"] = server::operation_id_for_key(key);
  Schema params = Schema::array();
  for (const auto& s : op.path) {
    Schema p = Schema::object();
    p["name"] = "";  // named after the path's segments when the route is attached
    p["in"] = "path";
    p["required"] = true;
    p["schema"] = s;
    p["style"] = "simple";
    params.push_back(std::move(p));
  }
  if (op.query) {
    const Schema q = op.query();
    for (auto it = q["properties"].begin(); it != q["properties"].end(); ++it)
      params.push_back(query_parameter(it.key(), it.value()));
  }
  if (!params.empty()) out["parameters"] = std::move(params);
  if (!op.body.empty()) {
    out["requestBody"]["content"]["application/json"]["schema"] = core::openapi::ref(op.body);
    out["requestBody"]["required"] = true;
  }
  auto& ok = out["responses"]["200"];
  ok["description"] = "OK";
  ok["content"]["application/json"]["schema"] = op.response;
  return out;
}

void add_operation(server::OperationRegistry& registry, std::string_view key, Op op) {
  registry.add(std::string(key), [k = std::string(key), op = std::move(op)] { return operation(k, op); });
}

void register_api_schemas(core::SchemaRegistry& registry) {
  register_activity_summary_schemas(registry);
  register_data_schemas(registry);
  register_audio_vault_frames_schemas(registry);
  register_shared_types_schemas(registry);
  register_search_schemas(registry);
  register_frames_schemas(registry);
  register_health_schemas(registry);
  register_content_schemas(registry);
  register_meeting_requests_schemas(registry);
  register_meetings_schemas(registry);
  register_memories_schemas(registry);
  register_speakers_schemas(registry);
  register_sync_schemas(registry);
  register_archive_retention_schemas(registry);
}

void register_api_operations(server::OperationRegistry& registry) {
  register_activity_summary_operations(registry);
  register_data_operations(registry);
  register_audio_vault_frames_operations(registry);
  register_search_operations(registry);
  register_frames_operations(registry);
  register_health_operations(registry);
  register_content_operations(registry);
  register_meeting_requests_operations(registry);
  register_meetings_operations(registry);
  register_memories_operations(registry);
  register_speakers_operations(registry);
  register_sync_operations(registry);
  register_archive_retention_operations(registry);
}

void register_documentation(core::SchemaRegistry& schemas, server::OperationRegistry& operations) {
  NoteShadowed into{schemas};
  into(db::register_db_schemas);
  into(audio::register_audio_device_schemas);
  into(register_api_schemas);
  register_api_operations(operations);
}

}  // namespace vistrel::engine::apidocs
