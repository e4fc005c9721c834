#include "entries.hpp"

namespace vistrel::engine::apidocs {

using namespace core::openapi;

namespace {

constexpr std::string_view kUiRecorderStatusDescription =
    "Point-in-time status of the UI recorder. Exposed on `/health` so users can\n"
    "tell whether input and clipboard capture is actually running: configuration off,\n"
    "permissions denied and recorder errored are distinct failure modes that all\n"
    "look identical from the database but differ in how the user has to recover.\n"
    "\n"
    "`mode` is the at-a-glance summary; `input_tap_running` and\n"
    "`app_events_running` give the per-modality detail underneath it.";

Schema ui_recorder_mode() { return string_enum({"off", "full", "reduced"}); }

Schema ui_recorder_status() {
  return record(
      {
          {"configured", boolean()},
          {"running", boolean()},
          {"mode", ref("UiRecorderMode")},
          {"clipboard_capture", boolean()},
          {"input_tap_running", boolean()},
          {"app_events_running", boolean()},
          {"events_inserted", integer()},
          {"last_event_at", nullable(date_time())},
      },
      kUiRecorderStatusDescription);
}

Schema tree_walker_snapshot() {
  return record(
      {
          {"walks_total", integer()},
          {"walks_stored", integer()},
          {"walks_deduped", integer()},
          {"walks_empty", integer()},
          {"walks_error", integer()},
          {"walks_truncated", integer()},
          {"walks_truncated_timeout", integer()},
          {"walks_truncated_max_nodes", integer()},
          {"truncation_rate", number()},
          {"avg_walk_duration_ms", integer()},
          {"max_walk_duration_ms", integer()},
          {"avg_nodes_per_walk", integer()},
          {"max_depth_reached", integer()},
          {"total_text_chars", integer()},
      },
      "Point-in-time snapshot of tree walker health metrics (no private data).");
}

Schema cloud_search_metadata() {
  return record(
      {
          {"cloudSearchAvailable", boolean()},
          {"cloudHasRelevantData", boolean()},
          {"cloudQueryHint", nullable(string())},
          {"status", ref("CloudStatus")},
      },
      "Metadata about cloud search to include in responses.");
}

Schema cloud_status() { return string_enum({"available", "disabled", "not_initialized", "error"}); }

Schema merge_videos_request() {
  return record({
      {"video_paths", array(string())},
  });
}

Schema merge_videos_response() {
  return record({
      {"video_path", string()},
  });
}

}  // namespace

Schema validate_media_params() {
  return record({
      {"file_path", string()},
  });
}

void register_shared_types_schemas(core::SchemaRegistry& registry) {
  registry.add("UiRecorderMode", ui_recorder_mode);
  registry.add("UiRecorderStatus", ui_recorder_status);
  registry.add("TreeWalkerSnapshot", tree_walker_snapshot);
  registry.add("CloudSearchMetadata", cloud_search_metadata);
  registry.add("CloudStatus", cloud_status);
  registry.add("MergeVideosRequest", merge_videos_request);
  registry.add("MergeVideosResponse", merge_videos_response);
  registry.add("ValidateMediaParams", validate_media_params);
}

}  // namespace vistrel::engine::apidocs
