#pragma once
// The direction of an audio device, shared by capture, storage and the API. Each writes it its
// own way at its boundary: "Input" / "Output" in stored rows and replies, "(input)" / "(output)"
// in device texts.
#include <cstdint>

namespace vistrel::core {

enum class DeviceType : std::uint8_t { Input = 0, Output = 1 };

}  // namespace vistrel::core
