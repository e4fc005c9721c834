#include "vistrel/engine/routes/meetings/meetings.hpp"

#include "handlers.hpp"

namespace vistrel::engine::routes::meetings {

void add_meeting_handlers(server::HandlerRegistry& handlers) {
  constexpr std::string_view kPrefix = "vistrel_engine::routes::meetings::";
  const std::pair<std::string_view, server::Handler> rows[] = {
      {"meeting_status_handler", meeting_status_handler},
      {"start_meeting_handler", start_meeting_handler},
      {"stop_meeting_handler", stop_meeting_handler},
      {"list_meetings_handler", list_meetings_handler},
      {"get_meeting_handler", get_meeting_handler},
      {"get_meeting_transcript_handler", get_meeting_transcript_handler},
      {"update_meeting_handler", update_meeting_handler},
      {"delete_meeting_handler", delete_meeting_handler},
      {"bulk_delete_meetings_handler", bulk_delete_meetings_handler},
      {"merge_meetings_handler", merge_meetings_handler},
      {"split_meeting_handler", split_meeting_handler},
      {"export_handler", export_handler},
  };
  for (const auto& [name, handler] : rows) handlers.add(std::string(kPrefix) + std::string(name), handler);
}

}  // namespace vistrel::engine::routes::meetings
