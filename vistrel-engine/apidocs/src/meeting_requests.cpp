#include "entries.hpp"

namespace vistrel::engine::apidocs {

using namespace core::openapi;

namespace {

Schema export_request() {
  return record(
      {
          {"meeting_id", nullable(integer())},
          {"start", nullable(string())},
          {"end", nullable(string())},
          {"output_path", nullable(string())},
      },
      "Export request: pass `meeting_id` to export a meeting (its window is resolved\nfrom the DB), or `start`/`end` "
      "for an arbitrary wall-clock range (`end` defaults\nto now). `start`/`end` accept ISO 8601 or relative (`\"2h "
      "ago\"`, `\"now\"`). Same\n`meeting_id` XOR `start`/`end` contract as the `vistrel export` CLI and the\nin-app "
      "`export_recording` Tauri command.");
}

Schema update_meeting_request() {
  return record({
      {"meeting_start", nullable(string())},
      {"meeting_end", nullable(string())},
      {"title", nullable(string())},
      {"attendees", nullable(string())},
      {"note", nullable(string())},
      {"meeting_app", nullable(string())},
  });
}

}  // namespace

Schema merge_meetings_request() {
  return record({
      {"ids", array(integer())},
  });
}

Schema list_meetings_request() {
  return record({
      {"start_time", nullable(date_time())},
      {"end_time", nullable(date_time())},
      {"limit", integer()},
      {"offset", integer()},
      {"q", nullable(string())},
  });
}

void register_meeting_requests_schemas(core::SchemaRegistry& registry) {
  registry.add("ExportRequest", export_request);
  registry.add("ListMeetingsRequest", list_meetings_request);
  registry.add("UpdateMeetingRequest", update_meeting_request);
  registry.add("MergeMeetingsRequest", merge_meetings_request);
}

void register_meeting_requests_operations(server::OperationRegistry& registry) {
  add_operation(
      registry, "vistrel_engine::routes::meetings::export_handler",
      {.description =
           "Render a recording to a single MP4 (screen frames + synced audio) via the engine\nexport core. Pass "
           "`meeting_id` (window resolved from the DB) or `start`/`end` for an\narbitrary range. Long-running: the "
           "caller should show a progress indicator. Writes to\n`output_path` if given, else the data dir's `exports/` "
           "folder. This is the HTTP twin of\nthe `vistrel export` CLI — same `meeting_id` XOR `start`/`end` contract.",
       .body = "ExportRequest",
       .response = ref("ExportResponse")});
  add_operation(registry, "vistrel_engine::routes::meetings::start_meeting_handler",
                {.body = "StartMeetingRequest", .response = ref("MeetingRecord")});
}

}  // namespace vistrel::engine::apidocs
