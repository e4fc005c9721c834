#pragma once
// Per-device gap filling: a buffer that arrives later than the usual spacing of buffers is
// prefixed with silence for the missing time (at most 500 ms per buffer). How late counts as a
// gap depends on the device's transport class, derived once from its display name.
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/runtime/clock.hpp"

namespace vistrel::audio {

enum class DeviceTransport : std::uint8_t { wired = 0, bluetooth = 1, unknown = 2 };

// "wired", "bluetooth", "unknown".
std::string_view transport_name(DeviceTransport transport);
// Gap factor: 3.0 for wired, 1.5 otherwise.
double transport_gap_factor(DeviceTransport transport);
// From the lowercased display name, by the first list with an entry it contains.
DeviceTransport classify_transport(std::string_view lowercased_display_name);

inline constexpr double kMaxGapFillMs = 500.0;
inline constexpr double kWiredWarnGapMs = 80.0;

class SourceBuffer {
 public:
  SourceBuffer(std::string display_name, DeviceTransport transport, std::uint32_t sample_rate);

  // Accepts one non-empty buffer (empty ones are ignored) arriving at `arrival`.
  void push(std::span<const float> samples, runtime::Instant arrival);
  // Removes and returns every held sample in order.
  std::vector<float> drain();
  // The same, appended to `out`.
  void drain_into(std::vector<float>& out);
  void log_stats() const;

  std::uint64_t gaps() const { return gaps_; }
  std::uint64_t silence_samples() const { return silence_samples_; }
  std::uint64_t chunks() const { return chunks_; }
  double average_buffer_ms() const { return average_ms_; }
  DeviceTransport transport() const { return transport_; }

 private:
  std::string name_;
  std::deque<float> samples_;
  bool has_average_ = false;
  double average_ms_ = 0;
  std::optional<runtime::Instant> last_arrival_;
  std::uint64_t gaps_ = 0;
  std::uint64_t silence_samples_ = 0;
  std::uint64_t chunks_ = 0;
  std::uint32_t sample_rate_ = 0;
  DeviceTransport transport_ = DeviceTransport::unknown;
};

}  // namespace vistrel::audio
