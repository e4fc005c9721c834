#include "vistrel/audio/core/device.hpp"

namespace vistrel::audio {

std::string_view device_type_name(DeviceType type) { return type == DeviceType::Input ? "Input" : "Output"; }

std::string format_audio_device(const AudioDevice& device) {
  std::string out;
  out.reserve(device.name.size() + 9);
  out += device.name;
  out += device.device_type == DeviceType::Input ? " (input)" : " (output)";
  return out;
}

}  // namespace vistrel::audio
