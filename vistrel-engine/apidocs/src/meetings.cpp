#include "entries.hpp"

namespace vistrel::engine::apidocs {

using namespace core::openapi;

namespace {

Schema meeting_status_response() {
  return record({
      {"active", boolean()},
      {"manual", boolean()},
      {"manualActive", boolean()},
      {"activeMeetingId", nullable(integer())},
      {"stoppableMeetingId", nullable(integer())},
      {"meetingApp", nullable(string())},
      {"detectionSource", nullable(string())},
  });
}

Schema stop_meeting_request() {
  return record({
      {"id", nullable(integer())},
      {"append_typed_text", boolean()},
  });
}

Schema split_meeting_request() {
  return record({
      {"at", string()},
  });
}

Schema split_meeting_response() {
  return record({
      {"before", ref("MeetingRecord")},
      {"after", ref("MeetingRecord")},
  });
}

Schema start_meeting_request() {
  return record({
      {"id", nullable(integer())},
      {"app", nullable(string())},
      {"title", nullable(string())},
      {"attendees", nullable(string())},
  });
}

Schema export_response() {
  return record({
      {"output_path", string()},
      {"frame_count", integer()},
      {"audio_chunk_count", integer()},
      {"duration_secs", number()},
      {"file_size_bytes", integer()},
  });
}

}  // namespace

void register_meetings_schemas(core::SchemaRegistry& registry) {
  registry.add("MeetingStatusResponse", meeting_status_response);
  registry.add("StopMeetingRequest", stop_meeting_request);
  registry.add("BulkDeleteMeetingsRequest", merge_meetings_request);
  registry.add("SplitMeetingRequest", split_meeting_request);
  registry.add("SplitMeetingResponse", split_meeting_response);
  registry.add("StartMeetingRequest", start_meeting_request);
  registry.add("ExportResponse", export_response);
}

void register_meetings_operations(server::OperationRegistry& registry) {
  add_operation(registry, "vistrel_engine::routes::meetings::list_meetings_handler",
                {.query = list_meetings_request, .response = array(ref("MeetingRecord"))});
  add_operation(registry, "vistrel_engine::routes::meetings::meeting_status_handler",
                {.response = ref("MeetingStatusResponse")});
  add_operation(registry, "vistrel_engine::routes::meetings::merge_meetings_handler",
                {.body = "MergeMeetingsRequest", .response = ref("MeetingRecord")});
  add_operation(registry, "vistrel_engine::routes::meetings::bulk_delete_meetings_handler",
                {.body = "BulkDeleteMeetingsRequest", .response = object()});
  add_operation(registry, "vistrel_engine::routes::meetings::stop_meeting_handler",
                {.body = "StopMeetingRequest", .response = ref("MeetingRecord")});
  add_operation(registry, "vistrel_engine::routes::meetings::get_meeting_transcript_handler",
                {.path = {integer()}, .response = array(ref("MeetingTranscriptSegment"))});
  add_operation(registry, "vistrel_engine::routes::meetings::get_meeting_handler",
                {.path = {integer()}, .response = ref("MeetingRecord")});
  add_operation(registry, "vistrel_engine::routes::meetings::delete_meeting_handler",
                {.path = {integer()}, .response = object()});
  add_operation(registry, "vistrel_engine::routes::meetings::update_meeting_handler",
                {.path = {integer()}, .body = "UpdateMeetingRequest", .response = ref("MeetingRecord")});
  add_operation(registry, "vistrel_engine::routes::meetings::split_meeting_handler",
                {.path = {integer()}, .body = "SplitMeetingRequest", .response = ref("SplitMeetingResponse")});
}

}  // namespace vistrel::engine::apidocs
