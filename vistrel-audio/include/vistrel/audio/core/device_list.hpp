#pragma once
// Which devices can be recorded, the default microphone, whether system audio can be captured,
// and the parser of a device's text form. Queries go through the audio device layer (dravel):
// its `Device` host for microphones, its `SystemAudio` host for "System Audio".
#include <chrono>
#include <expected>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/audio/core/device.hpp"
#include "vistrel/audio/error.hpp"
#include "vistrel/dravel/dravel.hpp"

namespace vistrel::audio {

inline constexpr std::string_view kSystemAudioName = "System Audio";
inline AudioDevice system_audio_device() { return {std::string(kSystemAudioName), DeviceType::Output}; }

// "<name> (input)" / "<name> (output)" (any case, no space needed) names the direction; a bare
// name is looked up among the device host's inputs, then its outputs. Errors: "Device name
// cannot be empty", "Device type (input/output) not specified in the name '{}' and device was not
// found in system audio devices".
std::expected<AudioDevice, AudioError> parse_audio_device(std::string_view text);

// Recordable devices: usable inputs in platform order, then "System Audio" when it can be
// captured. Cached for the process for 30 s (the runtime's clock) behind one lock held during a
// refresh; the enumeration runs on the blocking pool and fails after 5 s without an answer,
// keeping the cache.
boost::asio::awaitable<std::expected<std::vector<AudioDevice>, AudioError>> list_audio_devices();
void reset_device_list_cache_for_tests();

inline constexpr std::chrono::seconds kDeviceListTtl{30};
inline constexpr std::chrono::seconds kDeviceListTimeout{5};

// The system default input; "No default input device detected".
std::expected<AudioDevice, AudioError> default_input_device();
// "System Audio" when it can be captured.
boost::asio::awaitable<std::expected<AudioDevice, AudioError>> default_output_device();
bool is_default_input_device(const AudioDevice& device);
bool has_usable_input_configs(const dravel::AudioHost& host, const dravel::HostDevice& device);

// Linux has no process tap: system audio is always the system-audio host's.
bool process_tap_available();

}  // namespace vistrel::audio
