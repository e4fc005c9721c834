#include "entries.hpp"

namespace vistrel::engine::apidocs {

using namespace core::openapi;

namespace {

// The engine's OCR result as /add reads it. The "OCRResult" component is the database record
// (registered first), which has no "text": the /add items stay inline so a client sends this.
Schema ocr_result() {
  return record({
      {"text", string()},
      {"text_json", nullable(string())},
      {"ocr_engine", nullable(string())},
      {"focused", nullable(boolean())},
  });
}

Schema add_content_request() {
  return record({
      {"device_name", string()},
      {"content", ref("AddContentData")},
  });
}

Schema add_content_data() {
  return record({
      {"content_type", string()},
      {"data", ref("ContentData")},
  });
}

Schema frame_content() {
  return record({
      {"file_path", string()},
      {"timestamp", nullable(date_time())},
      {"app_name", nullable(string())},
      {"window_name", nullable(string())},
      {"ocr_results", nullable(array(ocr_result()))},
      {"tags", nullable(array(string()))},
  });
}

Schema audio_transcription() {
  return record({
      {"transcription", string()},
      {"transcription_engine", string()},
  });
}

Schema add_content_response() {
  return record({
      {"success", boolean()},
      {"message", nullable(string())},
  });
}

Schema raw_sql_query() {
  return record({
      {"query", string()},
  });
}

Schema get_tags_batch_request() {
  return record({
      {"frame_ids", array(integer())},
  });
}

Schema get_tags_batch_response() {
  return record({
      {"tags", map_of(array(string()))},
  });
}

Schema content_data() { return one_of({array(frame_content()), audio_transcription()}); }

Schema add_tags_request() {
  return record({
      {"tags", array(string())},
  });
}

Schema add_tags_response() {
  return record({
      {"success", boolean()},
  });
}

}  // namespace

void register_content_schemas(core::SchemaRegistry& registry) {
  registry.add("AddContentRequest", add_content_request);
  registry.add("AddContentData", add_content_data);
  registry.add("FrameContent", frame_content);
  registry.add("AudioTranscription", audio_transcription);
  registry.add("AddContentResponse", add_content_response);
  registry.add("RawSqlQuery", raw_sql_query);
  registry.add("GetTagsBatchRequest", get_tags_batch_request);
  registry.add("GetTagsBatchResponse", get_tags_batch_response);
  registry.add("ContentData", content_data);
  registry.add("OCRResult", ocr_result);
  registry.add("AddTagsRequest", add_tags_request);
  registry.add("RemoveTagsRequest", add_tags_request);
  registry.add("AddTagsResponse", add_tags_response);
  registry.add("RemoveTagsResponse", add_tags_response);
}

void register_content_operations(server::OperationRegistry& registry) {
  add_operation(
      registry, "vistrel_engine::routes::content::get_tags_batch",
      {.description =
           "Batch fetch tags for multiple vision frame IDs.\nPOST /tags/vision/batch  { \"frame_ids\": [1, 2, 3] }",
       .body = "GetTagsBatchRequest",
       .response = ref("GetTagsBatchResponse")});
  add_operation(registry, "vistrel_engine::routes::content::add_tags",
                {.path = {string(), integer()}, .body = "AddTagsRequest", .response = ref("AddTagsResponse")});
  add_operation(registry, "vistrel_engine::routes::content::remove_tags",
                {.path = {string(), integer()}, .body = "RemoveTagsRequest", .response = ref("RemoveTagsResponse")});
  add_operation(registry, "vistrel_engine::routes::content::execute_raw_sql",
                {.body = "RawSqlQuery", .response = object()});
  add_operation(registry, "vistrel_engine::routes::content::add_to_database",
                {.body = "AddContentRequest", .response = ref("AddContentResponse")});
  add_operation(registry, "vistrel_engine::routes::content::merge_frames_handler",
                {.body = "MergeVideosRequest", .response = ref("MergeVideosResponse")});
  add_operation(registry, "vistrel_engine::routes::content::validate_media_handler",
                {.query = validate_media_params, .response = object()});
}

}  // namespace vistrel::engine::apidocs
