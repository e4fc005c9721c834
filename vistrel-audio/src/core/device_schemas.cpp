#include "vistrel/audio/core/device_schemas.hpp"

#include "vistrel/core/openapi/schema.hpp"

namespace vistrel::audio {

void register_audio_device_schemas(core::SchemaRegistry& registry) {
  namespace oa = core::openapi;
  registry.add("DeviceControl", [] {
    return oa::record({{"is_running", oa::boolean()}, {"is_paused", oa::boolean()}});
  });
  // Same schema as the database's registration of the name.
  registry.add("DeviceType", [] { return oa::string_enum({"Input", "Output"}); });
}

}  // namespace vistrel::audio
