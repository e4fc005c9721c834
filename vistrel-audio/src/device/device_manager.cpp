#include "vistrel/audio/device/device_manager.hpp"

#include <fmt/format.h>

#include "vistrel/runtime/log.hpp"

namespace vistrel::audio {
namespace {
constexpr std::string_view kTarget = "vistrel_audio::device::device_manager";
}  // namespace

bool DeviceManager::is_running(const AudioDevice& device) const {
  std::lock_guard lk(m_);
  auto it = states_.find(device);
  return it != states_.end() && it->second->load();
}

std::shared_ptr<std::atomic<bool>> DeviceManager::state(const AudioDevice& device) {
  std::lock_guard lk(m_);
  auto& flag = states_[device];
  if (!flag) flag = std::make_shared<std::atomic<bool>>(false);
  return flag;
}

std::shared_ptr<std::atomic<bool>> DeviceManager::state_handle(const AudioDevice& device) const {
  std::lock_guard lk(m_);
  auto it = states_.find(device);
  return it == states_.end() ? nullptr : it->second;
}

void DeviceManager::insert_stream(const AudioDevice& device, std::shared_ptr<AudioStream> stream) {
  std::lock_guard lk(m_);
  streams_[device] = std::move(stream);
}

std::shared_ptr<AudioStream> DeviceManager::stream(const AudioDevice& device) const {
  std::lock_guard lk(m_);
  auto it = streams_.find(device);
  return it == streams_.end() ? nullptr : it->second;
}

std::shared_ptr<AudioStream> DeviceManager::remove_stream(const AudioDevice& device) {
  std::lock_guard lk(m_);
  auto it = streams_.find(device);
  if (it == streams_.end()) return nullptr;
  auto s = std::move(it->second);
  streams_.erase(it);
  return s;
}

std::vector<AudioDevice> DeviceManager::streaming_devices() const {
  std::lock_guard lk(m_);
  std::vector<AudioDevice> out;
  for (const auto& [d, _] : streams_) out.push_back(d);
  return out;
}

boost::asio::awaitable<std::expected<void, AudioError>> DeviceManager::stop_device(const AudioDevice& device) {
  const bool running = is_running(device);
  if (running) {
    log::info(kTarget, "Stopping device: {}", format_audio_device(device));
    std::lock_guard lk(m_);
    if (auto it = states_.find(device); it != states_.end()) it->second->store(false);
  }
  if (auto s = stream(device)) co_await s->stop();
  remove_stream(device);
  if (!running) {
    co_return std::unexpected(
        audio_error(AudioErrorKind::device, fmt::format("Device {} already stopped", format_audio_device(device))));
  }
  co_return std::expected<void, AudioError>{};
}

}  // namespace vistrel::audio
