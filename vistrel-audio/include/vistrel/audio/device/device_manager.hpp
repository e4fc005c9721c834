#pragma once
// The register of running captures: each device's live stream and its is-running flag. A device
// keeps its flag (false) after a stop. Map locks are held only for a lookup or a change, never
// across a wait.
#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/audio/core/device.hpp"
#include "vistrel/audio/core/stream.hpp"
#include "vistrel/audio/error.hpp"

namespace vistrel::audio {

struct DeviceManagerFlags {
  bool experimental_coreaudio_system_audio = false;
  bool windows_input_aec_enabled = false;
  bool macos_input_vpio_enabled = false;
};

class DeviceManager {
 public:
  DeviceManager() = default;
  explicit DeviceManager(DeviceManagerFlags flags) : flags_(flags) {}
  const DeviceManagerFlags& flags() const { return flags_; }

  // Opens the device's stream with a new is-running flag (false) and registers both, replacing
  // older entries. Errors: "device {} not found" (not among the recordable devices; a failing
  // listing counts as empty), "Device {} already running.", or the stream's own error.
  boost::asio::awaitable<std::expected<void, AudioError>> start_device(const AudioDevice& device);
  // Devices with a flag, running or not.
  std::vector<AudioDevice> devices() const;
  void clear();
  bool is_running(const AudioDevice& device) const;
  // The device's flag, made (false) when missing; the same flag goes to its stream.
  std::shared_ptr<std::atomic<bool>> state(const AudioDevice& device);
  // The device's flag without making one; null when missing.
  std::shared_ptr<std::atomic<bool>> state_handle(const AudioDevice& device) const;
  void insert_stream(const AudioDevice& device, std::shared_ptr<AudioStream> stream);
  std::shared_ptr<AudioStream> stream(const AudioDevice& device) const;
  std::shared_ptr<AudioStream> remove_stream(const AudioDevice& device);
  std::vector<AudioDevice> streaming_devices() const;

  // Clears the flag, stops and removes the stream. A device whose flag is false or missing is
  // "Device {} already stopped"; a stream left behind by its own error callback is still stopped
  // and removed then.
  boost::asio::awaitable<std::expected<void, AudioError>> stop_device(const AudioDevice& device);

 private:
  DeviceManagerFlags flags_;
  mutable std::mutex m_;
  std::unordered_map<AudioDevice, std::shared_ptr<AudioStream>> streams_;
  std::unordered_map<AudioDevice, std::shared_ptr<std::atomic<bool>>> states_;
};

}  // namespace vistrel::audio
