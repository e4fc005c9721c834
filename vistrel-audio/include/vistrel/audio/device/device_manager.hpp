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

class DeviceManager {
 public:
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
  mutable std::mutex m_;
  std::unordered_map<AudioDevice, std::shared_ptr<AudioStream>> streams_;
  std::unordered_map<AudioDevice, std::shared_ptr<std::atomic<bool>>> states_;
};

}  // namespace vistrel::audio
