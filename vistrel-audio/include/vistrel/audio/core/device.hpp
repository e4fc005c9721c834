#pragma once
// An audio source: the device name as the platform reports it, and its direction.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "vistrel/core/device_type.hpp"

namespace vistrel::audio {

using vistrel::core::DeviceType;

// "Input" / "Output" (log lines).
std::string_view device_type_name(DeviceType type);

struct AudioDevice {
  std::string name;  // without any suffix
  DeviceType device_type = DeviceType::Input;

  bool operator==(const AudioDevice&) const = default;
};

// "<name> (input)" / "<name> (output)": the device's text wherever it is shown or used as a key.
std::string format_audio_device(const AudioDevice& device);

}  // namespace vistrel::audio

template <>
struct std::hash<vistrel::audio::AudioDevice> {
  std::size_t operator()(const vistrel::audio::AudioDevice& d) const noexcept {
    const std::size_t h = std::hash<std::string_view>{}(d.name);
    return h ^ (static_cast<std::size_t>(d.device_type) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};
