#include "vistrel/dravel/dravel.hpp"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "backends.hpp"

namespace vistrel::dravel {

std::string_view sample_kind_name(SampleKind kind) {
  static constexpr std::string_view names[] = {"i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64", "f32", "f64"};
  return names[static_cast<std::size_t>(kind)];
}

std::size_t sample_kind_bytes(SampleKind kind) {
  static constexpr std::size_t bytes[] = {1, 2, 4, 8, 1, 2, 4, 8, 4, 8};
  return bytes[static_cast<std::size_t>(kind)];
}

std::optional<SampleKind> parse_sample_kind(std::string_view name) {
  for (int i = 0; i <= static_cast<int>(SampleKind::f64); ++i) {
    if (sample_kind_name(static_cast<SampleKind>(i)) == name) return static_cast<SampleKind>(i);
  }
  return std::nullopt;
}

std::string_view kind_name(DravelErrorKind kind) {
  switch (kind) {
    case DravelErrorKind::DeviceNotAvailable:
      return "DeviceNotAvailable";
    case DravelErrorKind::UnsupportedStreamType:
      return "UnsupportedStreamType";
    case DravelErrorKind::StreamConfigNotSupported:
      return "StreamConfigNotSupported";
    case DravelErrorKind::BackendSpecific:
      return "BackendSpecific";
  }
  return "BackendSpecific";
}

std::string DravelError::to_string() const {
  std::string text;
  switch (kind) {
    case DravelErrorKind::DeviceNotAvailable:
      text = "The requested device is no longer available. For example, it has been unplugged.";
      break;
    case DravelErrorKind::UnsupportedStreamType:
      text = "The requested stream type is not supported by the device.";
      break;
    case DravelErrorKind::StreamConfigNotSupported:
      text = "The requested stream configuration is not supported by the device.";
      break;
    case DravelErrorKind::BackendSpecific:
      text = fmt::format("A backend-specific error has occurred: {}", message);
      break;
  }
  return context.empty() ? text : context + ": " + text;
}

namespace {

std::mutex g_backend_mutex;
std::shared_ptr<Backend> g_backend;

}  // namespace

std::shared_ptr<Backend> default_backend() {
  std::lock_guard lk(g_backend_mutex);
  if (!g_backend) {
    const char* v = std::getenv("VISTREL_AUDIO_BACKEND");
    const std::string_view choice = v && *v ? v : "pulse";
    if (choice == "pulse") {
      g_backend = make_pulse_backend();
    } else if (choice.starts_with("scripted:")) {
      auto scripted = make_scripted_backend_from_file(std::string(choice.substr(9)));
      g_backend = scripted ? *scripted : make_failing_backend(scripted.error());
    } else {
      g_backend = make_failing_backend(fmt::format("unknown VISTREL_AUDIO_BACKEND: {}", choice));
    }
  }
  return g_backend;
}

void set_default_backend(std::shared_ptr<Backend> backend) {
  std::lock_guard lk(g_backend_mutex);
  g_backend = std::move(backend);
}

std::shared_ptr<Backend> pulse_backend() { return make_pulse_backend(); }

AudioHost host(HostKind kind) { return {kind, default_backend()}; }

std::expected<std::vector<HostDevice>, DeviceListError> host_devices(const AudioHost& h) {
  return h.backend->devices(h.kind);
}
std::optional<HostDevice> host_default_input_device(const AudioHost& h) {
  return h.backend->default_input_device(h.kind);
}
std::optional<HostDevice> host_default_output_device(const AudioHost& h) {
  return h.backend->default_output_device(h.kind);
}
std::expected<std::string, NameQueryError> host_device_name(const AudioHost& h, const HostDevice& d) {
  return h.backend->device_name(d);
}
std::expected<std::vector<ConfigRange>, ConfigQueryError> supported_input_configs(const AudioHost& h,
                                                                                  const HostDevice& d) {
  return h.backend->supported_input_configs(d);
}
std::expected<std::vector<ConfigRange>, ConfigQueryError> supported_output_configs(const AudioHost& h,
                                                                                   const HostDevice& d) {
  return h.backend->supported_output_configs(d);
}
bool device_supports_input(const AudioHost& h, const HostDevice& d) {
  auto c = supported_input_configs(h, d);
  return c && !c->empty();
}
bool device_supports_output(const AudioHost& h, const HostDevice& d) {
  auto c = supported_output_configs(h, d);
  return c && !c->empty();
}
std::expected<DeviceConfig, DefaultConfigError> default_input_config(const AudioHost& h, const HostDevice& d) {
  return h.backend->default_input_config(d);
}
std::expected<std::unique_ptr<HostStream>, StreamBuildError> create_input_stream(const AudioHost& h,
                                                                                 const HostDevice& d,
                                                                                 const StreamSettings& settings,
                                                                                 SampleKind kind, DataCallback data,
                                                                                 ErrorCallback error) {
  return h.backend->create_input_stream(d, settings, kind, std::move(data), std::move(error));
}

}  // namespace vistrel::dravel
