#include "entries.hpp"

namespace vistrel::engine::apidocs {

using namespace core::openapi;

namespace {

Schema sync_init_request() {
  return record(
      {
          {"token", string()},
          {"password", string()},
          {"machine_id", nullable(string())},
          {"sync_interval_secs", nullable(integer())},
      },
      "Request to initialize sync at runtime.");
}

Schema sync_init_response() {
  return record(
      {
          {"success", boolean()},
          {"is_new_user", boolean()},
          {"machine_id", string()},
      },
      "Response from sync initialization.");
}

Schema sync_status_response() {
  return record(
      {
          {"enabled", boolean()},
          {"is_syncing", boolean()},
          {"last_sync", nullable(string())},
          {"last_error", nullable(string())},
          {"machine_id", nullable(string())},
          {"last_download_at", nullable(string())},
      },
      "Response for sync status.");
}

Schema sync_download_request() {
  return record(
      {
          {"hours", integer()},
      },
      "Request to download data from other devices.");
}

Schema sync_download_response() {
  return record(
      {
          {"success", boolean()},
          {"blobs_downloaded", integer()},
          {"records_imported", integer()},
          {"blobs_failed", integer()},
      },
      "Response from download operation.");
}

Schema pipe_sync_response() {
  return record(
      {
          {"success", boolean()},
          {"actions", array(string())},
          optional("errors", array(string())),
      },
      "Response from pipe sync operations.");
}

Schema connections_sync_response() {
  return record(
      {
          {"success", boolean()},
          {"actions", array(string())},
          optional("errors", array(string())),
      },
      "Response from connections sync operations.");
}

Schema memories_sync_response() {
  return record({
      {"success", boolean()},
      {"actions", array(string())},
      {"errors", array(string())},
  });
}

}  // namespace

void register_sync_schemas(core::SchemaRegistry& registry) {
  registry.add("SyncInitRequest", sync_init_request);
  registry.add("SyncInitResponse", sync_init_response);
  registry.add("SyncStatusResponse", sync_status_response);
  registry.add("SyncDownloadRequest", sync_download_request);
  registry.add("SyncDownloadResponse", sync_download_response);
  registry.add("PipeSyncResponse", pipe_sync_response);
  registry.add("ConnectionsSyncResponse", connections_sync_response);
  registry.add("MemoriesSyncResponse", memories_sync_response);
}

void register_sync_operations(server::OperationRegistry& registry) {
  add_operation(registry, "vistrel_engine::sync_api::sync_init",
                {.description = "Initialize sync at runtime with credentials.",
                 .body = "SyncInitRequest",
                 .response = ref("SyncInitResponse")});
  add_operation(registry, "vistrel_engine::sync_api::sync_status",
                {.description = "Get current sync status.", .response = ref("SyncStatusResponse")});
  add_operation(registry, "vistrel_engine::sync_api::sync_trigger",
                {.description = "Trigger an immediate sync.", .response = object()});
  add_operation(registry, "vistrel_engine::sync_api::sync_lock",
                {.description = "Lock sync (stop service and clear state).", .response = object()});
  add_operation(registry, "vistrel_engine::sync_api::sync_download",
                {.description = "Download and import data from other devices.",
                 .body = "SyncDownloadRequest",
                 .response = ref("SyncDownloadResponse")});
  add_operation(registry, "vistrel_engine::sync_api::sync_pipes_push",
                {.description = "Push local pipe manifest to cloud (merge with remote first).",
                 .response = ref("PipeSyncResponse")});
  add_operation(registry, "vistrel_engine::sync_api::sync_pipes_pull",
                {.description = "Pull pipe manifest from cloud, merge with local, apply to disk.",
                 .response = ref("PipeSyncResponse")});
  add_operation(registry, "vistrel_engine::sync_api::sync_connections_push",
                {.description = "Push local connections manifest to cloud (merge with remote first).",
                 .response = ref("ConnectionsSyncResponse")});
  add_operation(
      registry, "vistrel_engine::sync_api::sync_connections_pull",
      {.description = "Pull connections manifest from cloud, merge with local, apply locally, then upload merged copy.",
       .response = ref("ConnectionsSyncResponse")});
  add_operation(registry, "vistrel_engine::sync_api::sync_memories_push",
                {.description = "POST /sync/memories/push — build local manifest, merge with cloud,\nupload merged. "
                                "Mirror of `sync_pipes_push`.",
                 .response = ref("MemoriesSyncResponse")});
  add_operation(registry, "vistrel_engine::sync_api::sync_memories_pull",
                {.description = "POST /sync/memories/pull — download cloud manifest, merge with local,\napply to DB, "
                                "push merged back. Mirror of `sync_pipes_pull`.",
                 .response = ref("MemoriesSyncResponse")});
}

}  // namespace vistrel::engine::apidocs
