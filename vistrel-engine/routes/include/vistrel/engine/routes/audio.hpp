#pragma once
// The audio device routes: GET /audio/list, POST /audio/start, POST /audio/stop, POST
// /audio/device/start, POST /audio/device/stop and GET /audio/device/status, over the device
// layer and AppState::audio_manager.
#include "vistrel/engine/server/api_router.hpp"

namespace vistrel::engine::routes::audio_devices {

void add_audio_device_handlers(server::HandlerRegistry& handlers);

}  // namespace vistrel::engine::routes::audio_devices
