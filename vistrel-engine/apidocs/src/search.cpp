#include "entries.hpp"

namespace vistrel::engine::apidocs {

using namespace core::openapi;

namespace {

Schema search_response() {
  return record({
      {"data", array(ref("ContentItem"))},
      {"pagination", ref("PaginationInfo")},
      optional("cloud", ref("CloudSearchMetadata")),
  });
}

Schema pagination_query() {
  return record({
      {"limit", integer()},
      {"offset", integer()},
  });
}

// `q`, then the pagination fields flattened in, then the filters.
Schema search_query() {
  Schema s = record({{"q", nullable(string())}});
  if (auto ok = flatten_into(s, pagination_query(), "PaginationQuery"); !ok) throw SchemaBuildError(ok.error());
  for (auto& p : std::vector<Property>{
           {"content_type", ref("ContentType")},
           {"start_time", nullable(date_time())},
           {"end_time", nullable(date_time())},
           {"app_name", nullable(string())},
           {"window_name", nullable(string())},
           {"frame_name", nullable(string())},
           {"include_frames", boolean()},
           {"min_length", nullable(integer())},
           {"max_length", nullable(integer())},
           {"speaker_ids", nullable(array(integer()))},
           {"focused", nullable(boolean())},
           {"on_screen", nullable(boolean())},
           {"browser_url", nullable(string())},
           {"speaker_name", nullable(string())},
           {"include_cloud", boolean()},
           {"max_content_length", nullable(integer())},
           {"device_name", nullable(string())},
           {"machine_id", nullable(string())},
           {"filter_pii", boolean()},
           {"tags", nullable(array(string()))},
       })
    add_property(s, std::move(p));
  return s;
}

Schema keyword_search_request() {
  return record({
      {"query", string()},
      {"limit", integer()},
      {"offset", integer()},
      {"start_time", nullable(date_time())},
      {"end_time", nullable(date_time())},
      {"fuzzy_match", boolean()},
      {"order", ref("Order")},
      {"app_names", nullable(array(string()))},
      {"group", boolean()},
  });
}

Schema ocr_content() {
  return record({
      {"frame_id", integer()},
      {"text", string()},
      {"timestamp", date_time()},
      {"file_path", string()},
      {"offset_index", integer()},
      {"app_name", string()},
      {"window_name", string()},
      {"tags", array(string())},
      {"frame", nullable(string())},
      {"frame_name", nullable(string())},
      {"browser_url", nullable(string())},
      {"focused", nullable(boolean())},
      {"device_name", string()},
      {"text_source", nullable(string())},
  });
}

Schema audio_content() {
  return record({
      {"chunk_id", integer()},
      {"transcription", string()},
      {"text", string()},
      {"timestamp", date_time()},
      {"file_path", string()},
      {"offset_index", integer()},
      {"tags", array(string())},
      {"device_name", string()},
      {"device_type", ref("DeviceType")},
      {"speaker", ref("Speaker")},
      {"speaker_label", nullable(string())},
      {"speaker_source", nullable(string())},
      {"speaker_confidence", nullable(number())},
      {"speaker_provisional", boolean()},
      {"start_time", nullable(number())},
      {"end_time", nullable(number())},
      optional("source", nullable(string())),
      optional("meeting_id", nullable(integer())),
      optional("provider", nullable(string())),
      optional("model", nullable(string())),
  });
}

Schema ui_content() {
  return record({
      {"id", integer()},
      {"text", string()},
      {"timestamp", date_time()},
      {"app_name", string()},
      {"window_name", string()},
      {"initial_traversal_at", nullable(date_time())},
      {"file_path", string()},
      {"offset_index", integer()},
      {"frame_name", nullable(string())},
      {"browser_url", nullable(string())},
  });
}

Schema input_content() {
  return record(
      {
          {"id", integer()},
          {"timestamp", date_time()},
          {"event_type", string()},
          {"app_name", nullable(string())},
          {"window_title", nullable(string())},
          {"browser_url", nullable(string())},
          {"text_content", nullable(string())},
          {"x", nullable(integer())},
          {"y", nullable(integer())},
          {"key_code", nullable(integer())},
          {"modifiers", nullable(integer())},
          {"element_role", nullable(string())},
          {"element_name", nullable(string())},
          optional("frame_id", nullable(integer())),
      },
      "User input event content (clicks, keystrokes, clipboard, etc.)");
}

Schema memory_content() {
  return record({
      {"id", integer()},
      {"content", string()},
      {"source", string()},
      {"source_context", nullable(object())},
      {"tags", array(string())},
      {"importance", number()},
      {"created_at", string()},
      {"updated_at", string()},
  });
}

Schema content_item() {
  return tagged_one_of({
      {"OCR", ocr_content()},
      {"Audio", audio_content()},
      {"UI", ui_content()},
      {"Input", input_content()},
      {"Memory", memory_content()},
  });
}

Schema pagination_info() {
  return record({
      {"limit", integer()},
      {"offset", integer()},
      {"total", integer()},
  });
}

}  // namespace

void register_search_schemas(core::SchemaRegistry& registry) {
  registry.add("SearchResponse", search_response);
  registry.add("PaginationQuery", pagination_query);
  registry.add("SearchQuery", search_query);
  registry.add("KeywordSearchRequest", keyword_search_request);
  registry.add("ContentItem", content_item);
  registry.add("OCRContent", ocr_content);
  registry.add("AudioContent", audio_content);
  registry.add("UiContent", ui_content);
  registry.add("InputContent", input_content);
  registry.add("MemoryContent", memory_content);
  registry.add("PaginationInfo", pagination_info);
  registry.add("PaginationResponse", pagination_info);
}

void register_search_operations(server::OperationRegistry& registry) {
  add_operation(registry, "vistrel_engine::routes::search::search",
                {.query = search_query, .response = ref("SearchResponse")});
  add_operation(registry, "vistrel_engine::routes::search::keyword_search_handler",
                {.query = keyword_search_request, .response = object()});
}

}  // namespace vistrel::engine::apidocs
