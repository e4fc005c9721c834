#include "entries.hpp"

namespace vistrel::engine::apidocs {

using namespace core::openapi;

namespace {

constexpr std::string_view kEvictMediaDescription =
    "POST /data/evict-media — reclaim mp4/wav/jpeg files in a time range\n"
    "while keeping DB rows intact. Search and timeline still work; playback\n"
    "for that period shows a \"media evicted\" placeholder.";

Schema delete_time_range_request() {
  return record({
      {"start", date_time()},
      {"end", date_time()},
      {"local_only", boolean()},
  });
}

Schema delete_time_range_response() {
  return record({
      {"frames_deleted", integer()},
      {"ocr_deleted", integer()},
      {"audio_transcriptions_deleted", integer()},
      {"audio_chunks_deleted", integer()},
      {"video_chunks_deleted", integer()},
      {"accessibility_deleted", integer()},
      {"ui_events_deleted", integer()},
      {"video_files_deleted", integer()},
      {"audio_files_deleted", integer()},
  });
}

Schema evict_media_request() {
  return record({
      {"start", date_time()},
      {"end", date_time()},
  });
}

Schema evict_media_response() {
  return record({
      {"video_chunks_evicted", integer()},
      {"audio_chunks_evicted", integer()},
      {"snapshots_evicted", integer()},
      {"video_files_deleted", integer()},
      {"audio_files_deleted", integer()},
      {"snapshot_files_deleted", integer()},
      {"bytes_freed", integer()},
  });
}

Schema storage_preview_query() {
  return record({
      {"older_than_days", nullable(integer())},
      {"start", nullable(date_time())},
      {"end", nullable(date_time())},
  });
}

Schema storage_preview_response() {
  return record({
      {"file_count", integer()},
      {"bytes", integer()},
  });
}

Schema delete_device_data_request() {
  return record({
      {"machine_id", string()},
  });
}

Schema device_storage_entry() {
  return record({
      {"machine_id", string()},
      {"frames", integer()},
      {"audio_chunks", integer()},
  });
}

Schema checkpoint_response() {
  return record({
      {"success", boolean()},
      {"busy", boolean()},
      {"wal_pages", integer()},
      {"checkpointed_pages", integer()},
  });
}

Schema backup_query() {
  return record({
      {"path", nullable(string())},
  });
}

Schema backup_response() {
  return record({
      {"success", boolean()},
      {"path", string()},
      {"size_bytes", integer()},
  });
}

}  // namespace

void register_data_schemas(core::SchemaRegistry& registry) {
  registry.add("DeleteTimeRangeRequest", delete_time_range_request);
  registry.add("DeleteTimeRangeResponse", delete_time_range_response);
  registry.add("EvictMediaRequest", evict_media_request);
  registry.add("EvictMediaResponse", evict_media_response);
  registry.add("StoragePreviewQuery", storage_preview_query);
  registry.add("StoragePreviewResponse", storage_preview_response);
  registry.add("DeleteDeviceDataRequest", delete_device_data_request);
  registry.add("DeviceStorageEntry", device_storage_entry);
  registry.add("CheckpointResponse", checkpoint_response);
  registry.add("BackupQuery", backup_query);
  registry.add("BackupResponse", backup_response);
}

void register_data_operations(server::OperationRegistry& registry) {
  add_operation(registry, "vistrel_engine::routes::data::delete_time_range_handler",
                {.body = "DeleteTimeRangeRequest", .response = ref("DeleteTimeRangeResponse")});
  add_operation(
      registry, "vistrel_engine::routes::data::evict_media_handler",
      {.description = kEvictMediaDescription, .body = "EvictMediaRequest", .response = ref("EvictMediaResponse")});
  add_operation(registry, "vistrel_engine::routes::data::storage_preview_handler",
                {.description = "GET /data/storage-preview — estimate disk reclaimable by media eviction\nfor the "
                                "given window. Used by the retention confirmation dialog.",
                 .query = storage_preview_query,
                 .response = ref("StoragePreviewResponse")});
  add_operation(registry, "vistrel_engine::routes::data::delete_device_data_handler",
                {.description = "Delete all locally-stored data that was synced from a specific remote device.",
                 .body = "DeleteDeviceDataRequest",
                 .response = ref("DeleteTimeRangeResponse")});
  add_operation(registry, "vistrel_engine::routes::data::device_storage_handler",
                {.description = "Get record counts per synced device.", .response = array(ref("DeviceStorageEntry"))});
  add_operation(registry, "vistrel_engine::routes::data::checkpoint_handler",
                {.description = "Flush the WAL into the main database file, making it safe to copy.",
                 .response = ref("CheckpointResponse")});
  add_operation(registry, "vistrel_engine::routes::data::backup_handler",
                {.description = "Create an atomic SQLite backup via `VACUUM INTO`. Safe to call while\nVistrel is "
                                "running — the backup is a consistent snapshot.",
                 .query = backup_query,
                 .response = ref("BackupResponse")});
}

}  // namespace vistrel::engine::apidocs
