#pragma once
// The audio device layer: hosts, their devices, configurations and input streams behind one
// small model. Two hosts: `Device` (microphones and other sources, sinks as outputs) and
// `SystemAudio` (what the machine plays: one stereo f32 input per output). Backends: PulseAudio
// (the default) and a scripted one for tests, chosen by VISTREL_AUDIO_BACKEND = "pulse" or
// "scripted:<fixture.json>". Queries block; callers keep them off latency-sensitive threads.
// Streams deliver interleaved blocks to the data callback and runtime failures to the error
// callback, both from a thread of the backend.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::dravel {

enum class HostKind : std::uint8_t { Device, SystemAudio };

enum class SampleKind : std::uint8_t { i8, i16, i32, i64, u8, u16, u32, u64, f32, f64 };
std::string_view sample_kind_name(SampleKind kind);
std::size_t sample_kind_bytes(SampleKind kind);
std::optional<SampleKind> parse_sample_kind(std::string_view name);

struct BufferSizeRange {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> frames;  // min, max; none: unknown
  bool operator==(const BufferSizeRange&) const = default;
};

struct DeviceConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  BufferSizeRange buffer_sizes;
  SampleKind sample_kind = SampleKind::f32;
  bool operator==(const DeviceConfig&) const = default;
};

struct ConfigRange {
  std::uint16_t channels = 0;
  std::uint32_t min_sample_rate = 0;
  std::uint32_t max_sample_rate = 0;
  BufferSizeRange buffer_sizes;
  SampleKind sample_kind = SampleKind::f32;
  // The range at its maximum rate.
  DeviceConfig at_max_rate() const { return {channels, max_sample_rate, buffer_sizes, sample_kind}; }
  bool operator==(const ConfigRange&) const = default;
};

struct StreamSettings {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::optional<std::uint32_t> buffer_frames;  // none: the default (neither backend applies it)
};

// Borrowed from the backend for the duration of the data callback.
struct SampleBlock {
  const void* data = nullptr;
  std::size_t count = 0;  // samples of all channels, interleaved
  SampleKind kind = SampleKind::f32;
};

struct StreamInstant {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;
};
struct InputTimestamps {
  StreamInstant callback;
  StreamInstant capture;
};

enum class DravelErrorKind : std::uint8_t {
  DeviceNotAvailable,
  UnsupportedStreamType,
  StreamConfigNotSupported,
  BackendSpecific,
};
std::string_view kind_name(DravelErrorKind kind);

// Every failure of the layer. `message` is the backend's description (BackendSpecific only);
// to_string() is the variant's fixed display text.
struct DravelError {
  DravelErrorKind kind = DravelErrorKind::BackendSpecific;
  std::string message;
  std::string context;

  static DravelError backend(std::string description) {
    return {DravelErrorKind::BackendSpecific, std::move(description), {}};
  }
  static DravelError of(DravelErrorKind kind) { return {kind, {}, {}}; }
  std::string to_string() const;
};
static_assert(runtime::ComponentError<DravelError>);

// The names of the operations' error types.
using DeviceListError = DravelError;
using NameQueryError = DravelError;
using ConfigQueryError = DravelError;
using DefaultConfigError = DravelError;
using StreamBuildError = DravelError;
using PlayPauseError = DravelError;
using StreamRuntimeError = DravelError;

// One device of a host. `id` is the backend's key (a PulseAudio source name, a fixture id).
struct HostDevice {
  HostKind host = HostKind::Device;
  std::string id;
  bool follows_default = false;  // only on the default devices
  bool operator==(const HostDevice&) const = default;
};

using DataCallback = std::function<void(const SampleBlock&, const InputTimestamps&)>;
using ErrorCallback = std::function<void(const StreamRuntimeError&)>;

// A running input stream; dropping it stops and releases everything it made. Used from one
// thread at a time.
class HostStream {
 public:
  virtual ~HostStream() = default;
  virtual std::expected<void, PlayPauseError> play() = 0;
  virtual std::expected<void, PlayPauseError> pause() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::expected<std::vector<HostDevice>, DeviceListError> devices(HostKind host) = 0;
  virtual std::optional<HostDevice> default_input_device(HostKind host) = 0;
  virtual std::optional<HostDevice> default_output_device(HostKind host) = 0;
  virtual std::expected<std::string, NameQueryError> device_name(const HostDevice& device) = 0;
  virtual std::expected<std::vector<ConfigRange>, ConfigQueryError> supported_input_configs(
      const HostDevice& device) = 0;
  virtual std::expected<std::vector<ConfigRange>, ConfigQueryError> supported_output_configs(
      const HostDevice& device) = 0;
  virtual std::expected<DeviceConfig, DefaultConfigError> default_input_config(const HostDevice& device) = 0;
  virtual std::expected<std::unique_ptr<HostStream>, StreamBuildError> create_input_stream(
      const HostDevice& device, const StreamSettings& settings, SampleKind kind, DataCallback data,
      ErrorCallback error) = 0;
};

// The process's backend from VISTREL_AUDIO_BACKEND (made on first use). An unknown value or a
// fixture that cannot be read gives a backend whose every query fails with that reason.
std::shared_ptr<Backend> default_backend();
// Replaces it (tests, tools).
void set_default_backend(std::shared_ptr<Backend> backend);
// A new PulseAudio backend (its server from PULSE_SERVER and the client settings, read on each
// connect).
std::shared_ptr<Backend> pulse_backend();

// A host: one kind over one backend. Every operation below dispatches on it.
struct AudioHost {
  HostKind kind = HostKind::Device;
  std::shared_ptr<Backend> backend;
};
AudioHost host(HostKind kind);  // over default_backend()

std::expected<std::vector<HostDevice>, DeviceListError> host_devices(const AudioHost& h);
std::optional<HostDevice> host_default_input_device(const AudioHost& h);
std::optional<HostDevice> host_default_output_device(const AudioHost& h);
std::expected<std::string, NameQueryError> host_device_name(const AudioHost& h, const HostDevice& d);
std::expected<std::vector<ConfigRange>, ConfigQueryError> supported_input_configs(const AudioHost& h,
                                                                                  const HostDevice& d);
std::expected<std::vector<ConfigRange>, ConfigQueryError> supported_output_configs(const AudioHost& h,
                                                                                   const HostDevice& d);
// True when the matching list is non-empty; every error is false.
bool device_supports_input(const AudioHost& h, const HostDevice& d);
bool device_supports_output(const AudioHost& h, const HostDevice& d);
std::expected<DeviceConfig, DefaultConfigError> default_input_config(const AudioHost& h, const HostDevice& d);
std::expected<std::unique_ptr<HostStream>, StreamBuildError> create_input_stream(const AudioHost& h,
                                                                                 const HostDevice& d,
                                                                                 const StreamSettings& settings,
                                                                                 SampleKind kind, DataCallback data,
                                                                                 ErrorCallback error);

}  // namespace vistrel::dravel
