#pragma once
// Liveness stamps written by every recording loop and read by the health route: the Unix seconds
// of the latest non-silent buffer of any device, and of each device by its display text.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vistrel::audio {

class DeviceLastAudio {
 public:
  void set(std::string_view device, std::uint64_t unix_secs);
  std::optional<std::uint64_t> get(std::string_view device) const;
  std::map<std::string, std::uint64_t> snapshot() const;

 private:
  mutable std::mutex m_;
  std::map<std::string, std::uint64_t, std::less<>> stamps_;
};

// 0 until the first non-silent buffer (and when the clock read before 1970 at that moment).
inline std::atomic<std::uint64_t> LAST_AUDIO_CAPTURE{0};
// Entries are inserted or overwritten, never removed.
inline DeviceLastAudio DEVICE_LAST_AUDIO;

}  // namespace vistrel::audio
