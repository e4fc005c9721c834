#pragma once
// The API documentation's schemas of the audio device types.
#include "vistrel/core/openapi/schema_registry.hpp"

namespace vistrel::audio {

// "DeviceControl" (is_running, is_paused) and "DeviceType" ("Input", "Output").
void register_audio_device_schemas(core::SchemaRegistry& registry);

}  // namespace vistrel::audio
