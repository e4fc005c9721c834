#include "vistrel/audio/device/device_manager.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "vistrel/audio/core/device_list.hpp"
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

boost::asio::awaitable<std::expected<void, AudioError>> DeviceManager::start_device(const AudioDevice& device) {
  const std::string key = format_audio_device(device);
  std::vector<AudioDevice> listed;
  if (auto got = co_await list_audio_devices()) listed = std::move(*got);
  if (std::find(listed.begin(), listed.end(), device) == listed.end())
    co_return std::unexpected(audio_error(AudioErrorKind::device, fmt::format("device {} not found", key)));
  if (is_running(device))
    co_return std::unexpected(audio_error(AudioErrorKind::device, fmt::format("Device {} already running.", key)));
  auto flag = std::make_shared<std::atomic<bool>>(false);
  StreamOptions options;
  options.voice_processing = flags_.macos_input_vpio_enabled;
  options.windows_echo_cancellation = flags_.windows_input_aec_enabled;
  auto stream = co_await AudioStream::create(device, flag, options);
  if (!stream) co_return std::unexpected(stream.error());
  log::info(kTarget, "starting recording for device: {}", key);
  std::shared_ptr<AudioStream> old_stream;
  std::shared_ptr<std::atomic<bool>> old_flag;
  {
    std::lock_guard lk(m_);
    auto& s = streams_[device];
    old_stream = std::exchange(s, std::move(*stream));
    auto& f = states_[device];
    old_flag = std::exchange(f, std::move(flag));
  }
  // A stream replaced here belonged to a capture that had already ended.
  if (old_stream) co_await old_stream->stop();
  co_return std::expected<void, AudioError>{};
}

std::vector<AudioDevice> DeviceManager::devices() const {
  std::lock_guard lk(m_);
  std::vector<AudioDevice> out;
  for (const auto& [d, _] : states_) out.push_back(d);
  return out;
}

void DeviceManager::clear() {
  std::lock_guard lk(m_);
  streams_.clear();
  states_.clear();
}

}  // namespace vistrel::audio
