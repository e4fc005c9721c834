#pragma once
// WebRTC voice-activity detector behind a libfvad-shaped handle: one instance keeps its running
// state from frame to frame until reset() or destruction.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace vistrel::audio {

class Fvad {
 public:
  // A fresh instance in mode 0 at 8000 Hz; nullopt only when its memory cannot be allocated.
  static std::optional<Fvad> create() noexcept;

  Fvad(Fvad&&) noexcept;
  Fvad& operator=(Fvad&&) noexcept;
  Fvad(const Fvad&) = delete;
  Fvad& operator=(const Fvad&) = delete;
  ~Fvad();

  // Clears the running state and returns to mode 0 at 8000 Hz.
  void reset() noexcept;

  // Aggressiveness 0 (least) to 3 (most restrictive about reporting speech).
  // 0 on success, -1 for any other value (the mode is then unchanged).
  int set_mode(int mode) noexcept;

  // 8000, 16000, 32000 or 48000 Hz: 0 on success, -1 otherwise (the rate is then unchanged).
  int set_sample_rate(int sample_rate) noexcept;

  // Classifies one frame of 10, 20 or 30 ms at the configured rate.
  // 1: voice, 0: no voice, -1: invalid frame length (the running state is then untouched).
  int process(std::span<const std::int16_t> frame) noexcept;

  int mode() const noexcept { return mode_; }
  int sample_rate() const noexcept { return sample_rate_; }

  // Whether `samples` is a frame length process() accepts at `sample_rate`.
  static bool valid_frame_length(int sample_rate, std::size_t samples) noexcept;

 private:
  struct Free {
    void operator()(void* p) const noexcept;
  };
  explicit Fvad(std::unique_ptr<void, Free> mem) noexcept;

  std::unique_ptr<void, Free> mem_;
  int mode_ = 0;
  int sample_rate_ = 8000;
};

}  // namespace vistrel::audio
