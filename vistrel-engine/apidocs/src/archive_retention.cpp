#include "entries.hpp"

namespace vistrel::engine::apidocs {

using namespace core::openapi;

namespace {

Schema archive_init_request() {
  return record({
      {"token", string()},
      {"retention_days", nullable(integer())},
  });
}

Schema archive_init_response() {
  return record({
      {"success", boolean()},
      {"machine_id", string()},
  });
}

Schema archive_configure_request() {
  return record({
      {"enabled", nullable(boolean())},
      {"retention_days", nullable(integer())},
  });
}

Schema archive_status_response() {
  return record({
      {"enabled", boolean()},
      {"retention_days", integer()},
      {"watermark", nullable(string())},
      {"last_cleanup", nullable(string())},
      {"last_error", nullable(string())},
      {"storage_used", integer()},
      {"storage_limit", integer()},
      {"pending_count", integer()},
      {"is_uploading", boolean()},
      {"chunks_uploaded", integer()},
      {"media_files_uploaded", integer()},
      {"media_files_pending", integer()},
  });
}

Schema retention_mode() { return string_enum({"media", "all"}); }

Schema retention_configure_request() {
  return record({
      {"enabled", nullable(boolean())},
      {"retention_days", nullable(integer())},
      {"mode", ref("RetentionMode")},
  });
}

Schema retention_status_response() {
  return record({
      {"enabled", boolean()},
      {"retention_days", integer()},
      {"mode", ref("RetentionMode")},
      {"last_cleanup", nullable(string())},
      {"last_error", nullable(string())},
      {"total_deleted", integer()},
  });
}

Schema events_query() {
  return record({
      {"images", nullable(boolean())},
  });
}

}  // namespace

void register_archive_retention_schemas(core::SchemaRegistry& registry) {
  registry.add("ArchiveInitRequest", archive_init_request);
  registry.add("ArchiveInitResponse", archive_init_response);
  registry.add("ArchiveConfigureRequest", archive_configure_request);
  registry.add("ArchiveStatusResponse", archive_status_response);
  registry.add("RetentionMode", retention_mode);
  registry.add("RetentionConfigureRequest", retention_configure_request);
  registry.add("RetentionStatusResponse", retention_status_response);
  registry.add("EventsQuery", events_query);
}

void register_archive_retention_operations(server::OperationRegistry& registry) {
  add_operation(registry, "vistrel_engine::archive::archive_init",
                {.description = "POST /archive/init — initialize the archive system.",
                 .body = "ArchiveInitRequest",
                 .response = ref("ArchiveInitResponse")});
  add_operation(registry, "vistrel_engine::archive::archive_configure",
                {.description = "POST /archive/configure — update retention or disable.",
                 .body = "ArchiveConfigureRequest",
                 .response = object()});
  add_operation(
      registry, "vistrel_engine::archive::archive_status",
      {.description = "GET /archive/status — return current state.", .response = ref("ArchiveStatusResponse")});
  add_operation(registry, "vistrel_engine::archive::archive_run",
                {.description = "POST /archive/run — trigger an immediate archive run.", .response = object()});
  add_operation(registry, "vistrel_engine::retention::retention_configure",
                {.description = "POST /retention/configure — enable/disable local retention, set days.",
                 .body = "RetentionConfigureRequest",
                 .response = object()});
  add_operation(registry, "vistrel_engine::retention::retention_status",
                {.description = "GET /retention/status — return current retention state.",
                 .response = ref("RetentionStatusResponse")});
  add_operation(registry, "vistrel_engine::retention::retention_run",
                {.description = "POST /retention/run — trigger an immediate cleanup run.", .response = object()});
}

}  // namespace vistrel::engine::apidocs
