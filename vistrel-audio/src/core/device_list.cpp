#include "vistrel/audio/core/device_list.hpp"

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/oneshot.hpp"
#include "vistrel/runtime/semaphore.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::audio {
namespace {

constexpr std::string_view kTarget = "vistrel_audio::core::device";
using dravel::HostKind;

// Length of the Unicode white-space character at the start of `s`, 0 when there is none.
std::size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto is = [&](std::string_view seq) { return s.starts_with(seq) ? seq.size() : 0; };
  for (std::string_view seq : {"\u0085", "\u00a0", "\u1680", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"}) {
    if (auto n = is(seq)) return n;
  }
  // U+2000..U+200A: E2 80 80..8A
  if (s.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) <= 0x8a && static_cast<unsigned char>(s[2]) >= 0x80) {
    return 3;
  }
  return 0;
}

std::size_t space_at_back(std::string_view s) {
  for (std::size_t n = 1; n <= std::min<std::size_t>(3, s.size()); ++n) {
    if (space_at_front(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (auto n = space_at_front(s)) s.remove_prefix(n);
  while (auto n = space_at_back(s)) s.remove_suffix(n);
  return s;
}

bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  const auto tail = s.substr(s.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

bool name_among(const dravel::AudioHost& host, std::string_view name, bool inputs) {
  auto devices = dravel::host_devices(host);
  if (!devices) return false;
  for (const auto& d : *devices) {
    if (!(inputs ? dravel::device_supports_input(host, d) : dravel::device_supports_output(host, d))) continue;
    auto n = dravel::host_device_name(host, d);
    if (n && *n == name) return true;
  }
  return false;
}

bool system_audio_capturable() {
  if (process_tap_available()) return true;
  const auto sys = dravel::host(HostKind::SystemAudio);
  auto devices = dravel::host_devices(sys);
  if (!devices) return false;
  for (const auto& d : *devices) {
    if (dravel::device_supports_input(sys, d)) return true;
  }
  return false;
}

struct ListCache {
  runtime::Semaphore lock{1};
  std::mutex mutex;  // the fields below
  std::optional<std::pair<std::vector<AudioDevice>, runtime::Instant>> entry;
};
ListCache& cache() {
  static ListCache c;
  return c;
}

std::expected<std::vector<AudioDevice>, AudioError> enumerate() {
  const auto dev = dravel::host(HostKind::Device);
  auto devices = dravel::host_devices(dev);
  if (!devices) return std::unexpected(audio_error(AudioErrorKind::device, devices.error().to_string()));
  std::vector<AudioDevice> out;
  for (const auto& d : *devices) {
    if (!dravel::device_supports_input(dev, d)) continue;
    auto name = dravel::host_device_name(dev, d);
    if (!name) continue;
    if (has_usable_input_configs(dev, d)) {
      out.push_back({*name, DeviceType::Input});
    } else {
      log::debug(kTarget, "skipping input device with no usable configs: {}", *name);
    }
  }
  if (system_audio_capturable()) out.push_back(system_audio_device());
  return out;
}

using ListResult = std::expected<std::vector<AudioDevice>, AudioError>;

// Parameters live in the coroutine's own frame, so the job outlives a caller that gave up.
boost::asio::awaitable<void> enumerate_into(runtime::oneshot::Sender<ListResult> tx) {
  auto run = [] { return enumerate(); };
  auto result = co_await runtime::spawn_blocking(run);
  (void)tx.send(std::move(result));
}

}  // namespace

bool process_tap_available() { return false; }

bool has_usable_input_configs(const dravel::AudioHost& host, const dravel::HostDevice& device) {
  auto c = dravel::supported_input_configs(host, device);
  return c && !c->empty();
}

std::expected<AudioDevice, AudioError> parse_audio_device(std::string_view text) {
  const auto trimmed = trim(text);
  if (trimmed.empty()) return std::unexpected(audio_error(AudioErrorKind::device, "Device name cannot be empty"));
  if (ends_with_ascii_ci(text, "(input)")) {
    return AudioDevice{std::string(trim(text.substr(0, text.size() - 7))), DeviceType::Input};
  }
  if (ends_with_ascii_ci(text, "(output)")) {
    return AudioDevice{std::string(trim(text.substr(0, text.size() - 8))), DeviceType::Output};
  }
  const auto dev = dravel::host(HostKind::Device);
  const bool input = name_among(dev, trimmed, true);
  const bool output = name_among(dev, trimmed, false);
  if (!input && !output) {
    return std::unexpected(
        audio_error(AudioErrorKind::device, fmt::format("Device type (input/output) not specified in the name '{}' and "
                                                        "device was not found in system audio devices",
                                                        trimmed)));
  }
  const auto type = input ? DeviceType::Input : DeviceType::Output;
  log::info(kTarget, "audio device '{}' has no (input)/(output) suffix, detected as {} from system", trimmed,
            device_type_name(type));
  return AudioDevice{std::string(trimmed), type};
}

boost::asio::awaitable<std::expected<std::vector<AudioDevice>, AudioError>> list_audio_devices() {
  auto& c = cache();
  auto permit = co_await c.lock.acquire();
  if (!permit) co_return std::unexpected(audio_error(AudioErrorKind::device, permit.error().to_string()));
  const auto now = co_await runtime::now();
  {
    std::lock_guard lk(c.mutex);
    if (c.entry && now - c.entry->second < kDeviceListTtl) co_return c.entry->first;
  }
  // A detached job, so that a wedged enumeration cannot hold the caller past the limit.
  auto [tx, rx] = runtime::oneshot::channel<ListResult>();
  runtime::spawn("audio-device-enumeration", enumerate_into(std::move(tx)));
  auto got = co_await runtime::timeout(kDeviceListTimeout, rx.recv());
  if (!got) {
    co_return std::unexpected(
        audio_error(AudioErrorKind::device,
                    fmt::format("audio device enumeration gave no answer within {}s", kDeviceListTimeout.count())));
  }
  if (!*got) co_return std::unexpected(audio_error(AudioErrorKind::device, got->error().to_string()));
  auto list = std::move(**got);
  if (!list) co_return std::unexpected(std::move(list).error());
  {
    std::lock_guard lk(c.mutex);
    c.entry = std::pair{*list, co_await runtime::now()};
  }
  co_return std::move(*list);
}

void reset_device_list_cache_for_tests() {
  std::lock_guard lk(cache().mutex);
  cache().entry.reset();
}

std::expected<AudioDevice, AudioError> default_input_device() {
  const auto dev = dravel::host(HostKind::Device);
  auto d = dravel::host_default_input_device(dev);
  if (!d) return std::unexpected(audio_error(AudioErrorKind::device, "No default input device detected"));
  auto name = dravel::host_device_name(dev, *d);
  if (!name) return std::unexpected(audio_error(AudioErrorKind::device, name.error().to_string()));
  return AudioDevice{*name, DeviceType::Input};
}

boost::asio::awaitable<std::expected<AudioDevice, AudioError>> default_output_device() {
  auto run = [] { return system_audio_capturable(); };
  const bool ok = co_await runtime::spawn_blocking(run);
  if (ok) co_return system_audio_device();
  co_return std::unexpected(audio_error(AudioErrorKind::device,
                                        "ScreenCaptureKit available but no display audio device found — output audio "
                                        "capture requires a display device"));
}

bool is_default_input_device(const AudioDevice& device) {
  if (device.device_type != DeviceType::Input) return false;
  auto d = default_input_device();
  return d && d->name == device.name;
}

}  // namespace vistrel::audio
