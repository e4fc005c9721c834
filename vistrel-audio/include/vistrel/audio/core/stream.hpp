#pragma once
// One running capture of one device: a named stream thread owns the device layer's stream,
// callbacks turn each block into mono f32 buffers sent on a broadcast channel of 1024 slots
// (a subscriber that falls behind loses the oldest), and a control channel tells the thread to
// stop. `is_disconnected` only goes from false to true: on stop, on drop, and when the device goes
// away.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/audio/core/device.hpp"
#include "vistrel/audio/error.hpp"
#include "vistrel/dravel/dravel.hpp"
#include "vistrel/runtime/broadcast.hpp"

namespace vistrel::audio {

using SampleBuffer = std::shared_ptr<const std::vector<float>>;
inline constexpr std::size_t kStreamChannelCapacity = 1024;
inline constexpr std::chrono::seconds kStreamJoinLimit{3};
inline constexpr std::chrono::milliseconds kErrorStopDelay{500};

// Down-mixes interleaved samples of `channels` channels: each group, a short last one too,
// becomes its sum divided by `channels`.
std::vector<float> audio_to_mono(std::span<const float> samples, std::uint16_t channels);
// Any of the kinds the stream accepts (i8, i16, i32, f32) as f32: integers times 2^-(bits-1).
std::vector<float> block_to_f32(const dravel::SampleBlock& block);

struct DeviceSelection {
  dravel::AudioHost host;
  dravel::HostDevice device;
  dravel::DeviceConfig config;
};
// The device to open and its configuration: the range with the highest maximum rate, then the
// most channels, then the last listed.
std::expected<DeviceSelection, AudioError> get_device_and_config(const AudioDevice& device);
// The choice among ranges (exposed for tests).
std::optional<dravel::DeviceConfig> choose_config(std::span<const dravel::ConfigRange> ranges);

struct StreamOptions {
  bool voice_processing = false;           // echo-cancelling input; only the default microphone takes it
  bool windows_echo_cancellation = false;  // carried, no effect here
};

class AudioStream {
 public:
  // Looks the device up, starts its stream thread and returns once the thread runs. The
  // device's is-running flag is held weakly by the error callback.
  static boost::asio::awaitable<std::expected<std::shared_ptr<AudioStream>, AudioError>> create(
      AudioDevice device, std::shared_ptr<std::atomic<bool>> is_running, StreamOptions options = {});
  ~AudioStream();
  AudioStream(const AudioStream&) = delete;
  AudioStream& operator=(const AudioStream&) = delete;

  const AudioDevice& device() const { return *device_; }
  std::shared_ptr<const AudioDevice> shared_device() const { return device_; }
  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint16_t channels() const { return channels_; }
  runtime::broadcast::Receiver<SampleBuffer> subscribe() const { return transmitter_.subscribe(); }
  bool is_disconnected() const { return is_disconnected_->load(); }
  std::shared_ptr<std::atomic<bool>> disconnected_flag() const { return is_disconnected_; }

  // Marks the stream disconnected, asks the thread to stop and waits for its answer, then waits
  // up to 3 s (the runtime's clock) for the thread to end; one that does not is left running,
  // with a warning. A second stop returns at once.
  boost::asio::awaitable<void> stop();

  // A stream without a device behind it, fed by the caller through `sender` (tests, benchmarks,
  // replays). `stop` only marks it disconnected.
  struct Fed;
  static Fed fed(AudioDevice device, std::uint32_t sample_rate);

  struct Control;  // internal
  struct Thread;   // internal

 private:
  AudioStream(std::shared_ptr<const AudioDevice> device, runtime::broadcast::Sender<SampleBuffer> tx,
              std::shared_ptr<Control> control, std::shared_ptr<Thread> thread,
              std::shared_ptr<std::atomic<bool>> disconnected, std::uint32_t rate, std::uint16_t channels);

  std::shared_ptr<const AudioDevice> device_;
  runtime::broadcast::Sender<SampleBuffer> transmitter_;
  std::shared_ptr<Control> control_;
  std::shared_ptr<Thread> thread_;
  std::shared_ptr<std::atomic<bool>> is_disconnected_;
  std::uint32_t sample_rate_ = 0;
  std::uint16_t channels_ = 0;
};

struct AudioStream::Fed {
  std::shared_ptr<AudioStream> stream;
  runtime::broadcast::Sender<SampleBuffer> sender;
};

}  // namespace vistrel::audio
