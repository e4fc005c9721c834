#include "vistrel/engine/routes/api_handlers.hpp"

#include "vistrel/engine/routes/archive.hpp"
#include "vistrel/engine/routes/audio.hpp"
#include "vistrel/engine/routes/cloud_proxy.hpp"
#include "vistrel/engine/routes/frame_data_handlers.hpp"
#include "vistrel/engine/routes/handlers.hpp"
#include "vistrel/engine/routes/health_route.hpp"
#include "vistrel/engine/routes/meetings/meetings.hpp"
#include "vistrel/engine/routes/retention.hpp"
#include "vistrel/engine/routes/retranscribe.hpp"
#include "vistrel/engine/routes/search.hpp"
#include "vistrel/engine/routes/speakers.hpp"
#include "vistrel/engine/routes/streaming.hpp"
#include "vistrel/engine/routes/vault.hpp"
#include "vistrel/engine/routes/websocket.hpp"

namespace vistrel::engine::routes {

void add_api_handlers(server::HandlerRegistry& handlers) {
  add_content_data_handlers(handlers);
  add_frame_data_handlers(handlers);
  search::add_search_summary_health_handlers(handlers);
  vault::add_vault_handlers(handlers);
  websocket::add_websocket_handlers(handlers);
  handlers.add("stream_frames_ws_handler", streaming::stream_frames_ws_handler());
  retention::add_retention_handlers(handlers);
  archive::add_archive_handlers(handlers);
  meetings::add_meeting_handlers(handlers);
  // Audio devices, the transcription backlog and the transcription requests.
  audio_devices::add_audio_device_handlers(handlers);
  retranscribe::add_backlog_handlers(handlers);
  retranscribe::add_transcription_request_handlers(handlers, retranscribe::transcription_bodies());
  // The chat-completions relay to the cloud API.
  cloud_proxy::add_cloud_proxy_handlers(handlers);
  speakers::add_speaker_handlers(handlers);
}

void add_api_handlers(server::HandlerRegistry& handlers, const health::HealthInputs& health) {
  add_api_handlers(handlers);
  // Replaces the default /health handler registered above.
  handlers.add("vistrel_engine::routes::health::health_check", health::health_check_handler(health));
  handlers.add("health_ws_handler", websocket::health_ws_handler(health));
}

}  // namespace vistrel::engine::routes
