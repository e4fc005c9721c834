#include "entries.hpp"

namespace vistrel::engine::apidocs {

using namespace core::openapi;

namespace {

Schema list_device_response() {
  return record({
      {"name", string()},
      {"is_default", boolean()},
  });
}

Schema device_status_entry() {
  return record({
      {"name", string()},
      {"is_running", boolean()},
      {"is_user_disabled", boolean()},
  });
}

Schema audio_device_control_request() {
  return record({
      {"device_name", string()},
  });
}

Schema audio_device_control_response() {
  return record({
      {"success", boolean()},
      {"message", string()},
  });
}

Schema setup_request() {
  return record({
      {"password", string()},
  });
}

Schema accessibility_node() {
  return record(
      {
          {"role", string()},
          {"text", string()},
          {"depth", integer()},
          optional("bounds", ref("AccessibilityNodeBounds")),
          optional("properties", nullable(object())),
      },
      "A node from the accessibility tree");
}

Schema accessibility_node_bounds() {
  return record(
      {
          {"left", number()},
          {"top", number()},
          {"width", number()},
          {"height", number()},
      },
      "Bounding box for an accessibility node (0-1 normalized to monitor)");
}

Schema next_valid_frame_query() {
  return record({
      {"frame_id", integer()},
      {"direction", string()},
      {"limit", integer()},
  });
}

Schema next_valid_frame_response() {
  return record(
      {
          {"frame_id", integer()},
          {"timestamp", date_time()},
          {"skipped_count", integer()},
      },
      "Response for next valid frame endpoint");
}

Schema frame_text_response() {
  return record(
      {
          {"frame_id", integer()},
          {"text_positions", array(ref("TextPosition"))},
      },
      "Response type for frame OCR data endpoint");
}

Schema frame_metadata_response() {
  return record(
      {
          {"frame_id", integer()},
          {"timestamp", date_time()},
      },
      "Response type for frame metadata (used by deep link navigation)");
}

}  // namespace

void register_audio_vault_frames_schemas(core::SchemaRegistry& registry) {
  registry.add("ListDeviceResponse", list_device_response);
  registry.add("DeviceStatusEntry", device_status_entry);
  registry.add("AudioDeviceControlRequest", audio_device_control_request);
  registry.add("AudioDeviceControlResponse", audio_device_control_response);
  registry.add("SetupRequest", setup_request);
  registry.add("LockRequest", setup_request);
  registry.add("UnlockRequest", setup_request);
  registry.add("AccessibilityNode", accessibility_node);
  registry.add("AccessibilityNodeBounds", accessibility_node_bounds);
  registry.add("NextValidFrameQuery", next_valid_frame_query);
  registry.add("NextValidFrameResponse", next_valid_frame_response);
  registry.add("FrameTextResponse", frame_text_response);
  registry.add("FrameMetadataResponse", frame_metadata_response);
}

void register_audio_vault_frames_operations(server::OperationRegistry& registry) {
  add_operation(registry, "vistrel_engine::routes::audio::api_list_audio_devices",
                {.response = array(ref("ListDeviceResponse"))});
  add_operation(registry, "vistrel_engine::routes::frames::get_frame_context",
                {.description = "Get frame context: accessibility text, tree nodes, and extracted URLs.\nFalls back to "
                                "OCR data for legacy frames without accessibility data.",
                 .path = {integer()},
                 .response = ref("FrameContextResponse")});
  add_operation(
      registry, "vistrel_engine::routes::frames::get_frame_metadata",
      {.description =
           "Get frame metadata (timestamp) for deep link navigation. vistrel://frame/123 → resolve to timestamp.",
       .path = {integer()},
       .response = ref("FrameMetadataResponse")});
  add_operation(
      registry, "vistrel_engine::routes::frames::get_next_valid_frame",
      {.description = "Find the next frame that has a valid video file on disk.\nThis allows the frontend to skip "
                      "directly to a valid frame instead of\ntrying each frame one-by-one when frames fail to load.",
       .query = next_valid_frame_query,
       .response = ref("NextValidFrameResponse")});
  add_operation(registry, "vistrel_engine::routes::audio::start_audio", {.response = any()});
  add_operation(registry, "vistrel_engine::routes::audio::stop_audio", {.response = any()});
  add_operation(registry, "vistrel_engine::routes::audio::start_audio_device",
                {.body = "AudioDeviceControlRequest", .response = ref("AudioDeviceControlResponse")});
  add_operation(registry, "vistrel_engine::routes::audio::stop_audio_device",
                {.body = "AudioDeviceControlRequest", .response = ref("AudioDeviceControlResponse")});
  add_operation(registry, "vistrel_engine::routes::audio::audio_device_status",
                {.response = array(ref("DeviceStatusEntry"))});
  add_operation(registry, "vistrel_engine::routes::vault::vault_status",
                {.description = "GET /vault/status", .response = object()});
  add_operation(registry, "vistrel_engine::routes::vault::vault_lock",
                {.description = "POST /vault/lock", .body = "LockRequest", .response = object()});
  add_operation(registry, "vistrel_engine::routes::vault::vault_unlock",
                {.description = "POST /vault/unlock", .body = "UnlockRequest", .response = object()});
  add_operation(registry, "vistrel_engine::routes::vault::vault_setup",
                {.description = "POST /vault/setup", .body = "SetupRequest", .response = object()});
}

}  // namespace vistrel::engine::apidocs
