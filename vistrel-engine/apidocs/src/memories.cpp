#include "entries.hpp"

namespace vistrel::engine::apidocs {

using namespace core::openapi;

namespace {

constexpr std::string_view kSyncExternalDescription =
    "Trigger an immediate sync of `memories` out to every enabled\n"
    "external destination (Claude Code's CLAUDE.md, Codex's AGENTS.md).\n"
    "\n"
    "The background external-memory sync scheduler already runs the same\n"
    "sync every 5 minutes; this handler exists so the desktop app's\n"
    "\"sync now\" button and command-line debugging need not wait for the next tick.\n"
    "\n"
    "Returns an untyped JSON value with one outcome per destination, so the\n"
    "API document only reports a generic JSON shape for the response body;\n"
    "clients read each destination's entry by its key.";

Schema create_memory_request() {
  return record({
      {"content", string()},
      {"source", string()},
      {"source_context", nullable(object())},
      {"tags", array(string())},
      {"importance", number()},
      {"frame_id", nullable(integer())},
  });
}

Schema update_memory_request() {
  return record({
      {"content", nullable(string())},
      {"tags", nullable(array(string()))},
      {"importance", nullable(number())},
      {"source_context", nullable(object())},
  });
}

Schema list_memories_query() {
  return record({
      {"q", nullable(string())},
      {"source", nullable(string())},
      {"tags", nullable(string())},
      {"min_importance", nullable(number())},
      {"start_time", nullable(string())},
      {"end_time", nullable(string())},
      {"limit", integer()},
      {"offset", integer()},
      {"order_by", nullable(string())},
      {"order_dir", nullable(string())},
  });
}

Schema memory_list_item() {
  return record({
      {"id", integer()},
      {"content", string()},
      {"source", string()},
      {"tags", array(string())},
      {"importance", number()},
      {"frame_id", nullable(integer())},
      {"created_at", string()},
      {"updated_at", string()},
  });
}

Schema memory_response() {
  return record({
      {"id", integer()},
      {"content", string()},
      {"source", string()},
      {"source_context", nullable(object())},
      {"tags", array(string())},
      {"importance", number()},
      {"frame_id", nullable(integer())},
      {"created_at", string()},
      {"updated_at", string()},
  });
}

Schema memory_list_response() {
  return record({
      {"data", array(ref("MemoryListItem"))},
      {"pagination", ref("PaginationInfo")},
  });
}

}  // namespace

void register_memories_schemas(core::SchemaRegistry& registry) {
  registry.add("CreateMemoryRequest", create_memory_request);
  registry.add("UpdateMemoryRequest", update_memory_request);
  registry.add("ListMemoriesQuery", list_memories_query);
  registry.add("MemoryListItem", memory_list_item);
  registry.add("MemoryResponse", memory_response);
  registry.add("MemoryListResponse", memory_list_response);
}

void register_memories_operations(server::OperationRegistry& registry) {
  add_operation(registry, "vistrel_engine::routes::memories::create_memory_handler",
                {.body = "CreateMemoryRequest", .response = ref("MemoryResponse")});
  add_operation(registry, "vistrel_engine::routes::memories::list_memories_handler",
                {.query = list_memories_query, .response = ref("MemoryListResponse")});
  add_operation(registry, "vistrel_engine::routes::memories::list_memory_tags_handler", {.response = array(string())});
  add_operation(registry, "vistrel_engine::routes::memories::sync_external_memories_handler",
                {.description = kSyncExternalDescription, .response = object()});
  add_operation(registry, "vistrel_engine::routes::memories::get_memory_handler",
                {.path = {integer()}, .response = ref("MemoryResponse")});
  add_operation(registry, "vistrel_engine::routes::memories::update_memory_handler",
                {.path = {integer()}, .body = "UpdateMemoryRequest", .response = ref("MemoryResponse")});
  add_operation(registry, "vistrel_engine::routes::memories::delete_memory_handler",
                {.path = {integer()}, .response = object()});
}

}  // namespace vistrel::engine::apidocs
