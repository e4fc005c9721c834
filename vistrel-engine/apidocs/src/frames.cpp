#include "entries.hpp"

namespace vistrel::engine::apidocs {

using namespace core::openapi;

namespace {

Schema frame_context_response() {
  return record(
      {
          {"frame_id", integer()},
          {"text", nullable(string())},
          {"nodes", array(ref("AccessibilityNode"))},
          {"urls", array(string())},
          {"text_source", string()},
      },
      "Response type for frame context endpoint (accessibility-first, OCR fallback)");
}

Schema frame_text_query() {
  return record(
      {
          {"query", nullable(string())},
      },
      "Optional query parameter for filtering text positions by search term.");
}

Schema get_frame_query() {
  return record(
      {
          {"redact_pii", boolean()},
      },
      "Query parameters for frame retrieval");
}

Schema elements_list_response() {
  return record({
      {"data", array(ref("ElementResponse"))},
      {"pagination", ref("PaginationResponse")},
  });
}

Schema element_response() {
  return record({
      {"id", integer()},
      {"frame_id", integer()},
      {"source", string()},
      {"role", string()},
      {"text", nullable(string())},
      {"parent_id", nullable(integer())},
      {"depth", integer()},
      {"bounds", ref("BoundsResponse")},
      {"confidence", nullable(number())},
      {"sort_order", integer()},
      optional("on_screen", nullable(boolean())),
  });
}

Schema bounds_response() {
  return record({
      {"left", number()},
      {"top", number()},
      {"width", number()},
      {"height", number()},
  });
}

Schema elements_query() {
  return record({
      {"q", nullable(string())},
      {"frame_id", nullable(integer())},
      {"source", nullable(string())},
      {"role", nullable(string())},
      {"start_time", nullable(date_time())},
      {"end_time", nullable(date_time())},
      {"app_name", nullable(string())},
      {"on_screen", nullable(boolean())},
      {"limit", integer()},
      {"offset", integer()},
  });
}

Schema frame_elements_query() {
  return record({
      {"source", nullable(string())},
  });
}

}  // namespace

void register_frames_schemas(core::SchemaRegistry& registry) {
  registry.add("FrameContextResponse", frame_context_response);
  registry.add("FrameTextQuery", frame_text_query);
  registry.add("GetFrameQuery", get_frame_query);
  registry.add("ElementsListResponse", elements_list_response);
  registry.add("ElementResponse", element_response);
  registry.add("BoundsResponse", bounds_response);
  registry.add("ElementsQuery", elements_query);
  registry.add("FrameElementsQuery", frame_elements_query);
}

void register_frames_operations(server::OperationRegistry& registry) {
  add_operation(registry, "vistrel_engine::routes::frames::get_frame_data",
                {.path = {integer()}, .query = get_frame_query, .response = any()});
  add_operation(registry, "vistrel_engine::routes::frames::get_frame_text_data",
                {.description =
                     "Get OCR text positions with bounding boxes for a specific frame.\nFalls back to accessibility "
                     "tree node bounds when no OCR data exists.\nBoth OCR and accessibility bounds are normalized to "
                     "0-1 relative to the\nmonitor (full-screen capture), so they align correctly with the screenshot.",
                 .path = {integer()},
                 .query = frame_text_query,
                 .response = ref("FrameTextResponse")});
  add_operation(
      registry, "vistrel_engine::routes::frames::run_frame_ocr",
      {.description = "Run on-demand OCR on a frame that has no stored bounding boxes.\nLoads the snapshot JPEG, runs "
                      "Apple Vision OCR, stores the result,\nand returns the text positions. Subsequent GET requests "
                      "will hit the\ncached DB row. If OCR data already exists, returns it without re-running.",
       .path = {integer()},
       .response = ref("FrameTextResponse")});
  add_operation(registry, "vistrel_engine::routes::elements::search_elements",
                {.description = "Search elements across all frames with optional FTS, time, and app filters.",
                 .query = elements_query,
                 .response = ref("ElementsListResponse")});
  add_operation(registry, "vistrel_engine::routes::elements::get_frame_elements",
                {.description = "Get all elements for a specific frame (full element tree).",
                 .path = {integer()},
                 .query = frame_elements_query,
                 .response = ref("ElementsListResponse")});
}

}  // namespace vistrel::engine::apidocs
