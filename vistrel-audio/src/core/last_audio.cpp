#include "vistrel/audio/core/last_audio.hpp"

namespace vistrel::audio {

void DeviceLastAudio::set(std::string_view device, std::uint64_t unix_secs) {
  std::lock_guard lk(m_);
  if (auto it = stamps_.find(device); it != stamps_.end()) {
    it->second = unix_secs;
  } else {
    stamps_.emplace(std::string(device), unix_secs);
  }
}

std::optional<std::uint64_t> DeviceLastAudio::get(std::string_view device) const {
  std::lock_guard lk(m_);
  if (auto it = stamps_.find(device); it != stamps_.end()) return it->second;
  return std::nullopt;
}

std::map<std::string, std::uint64_t> DeviceLastAudio::snapshot() const {
  std::lock_guard lk(m_);
  return {stamps_.begin(), stamps_.end()};
}

}  // namespace vistrel::audio
