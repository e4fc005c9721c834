#pragma once
// The HD capture stream: frames of one display on a bounded channel of 8 with a non-waiting send.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "vistrel/sck_capture/error.hpp"
#include "vistrel/sck_capture/pixel_buffer.hpp"

namespace vistrel::sck_capture {

inline constexpr std::size_t kHdFrameChannelCapacity = 8;

namespace detail {
struct FrameChannelState;
}

// The receiving end. Copies share one queue; it may outlive the stream, drains what is queued
// and then reports the end (nothing).
class FrameReceiver {
 public:
  explicit FrameReceiver(std::shared_ptr<detail::FrameChannelState> s) : s_(std::move(s)) {}
  // Waits for the next frame; nothing once the stream has ended and the queue is empty.
  std::optional<RgbaFrame> recv();
  // As recv, but gives up after `timeout` (nothing, with ended() still false).
  std::optional<RgbaFrame> recv_for(std::chrono::milliseconds timeout);
  std::optional<RgbaFrame> try_recv();
  bool ended() const;  // the sender is gone and nothing is queued
  std::size_t queued() const;

 private:
  std::shared_ptr<detail::FrameChannelState> s_;
};

struct HdMonitor {
  std::uint32_t display_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class PlatformStream;

class HdCaptureStream {
 public:
  HdCaptureStream(HdCaptureStream&&) noexcept;
  HdCaptureStream& operator=(HdCaptureStream&&) noexcept;
  HdCaptureStream(const HdCaptureStream&) = delete;
  HdCaptureStream& operator=(const HdCaptureStream&) = delete;
  ~HdCaptureStream();  // stops the stream

  FrameReceiver& frames() { return frames_; }
  std::uint32_t display_id() const { return display_id_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t fps() const { return fps_; }

 private:
  friend std::expected<HdCaptureStream, CaptureKitError> start_hd_stream(const HdMonitor&, std::uint32_t,
                                                                         const std::vector<std::uint32_t>&);
  HdCaptureStream(std::unique_ptr<PlatformStream> stream, FrameReceiver frames, std::uint32_t id, std::uint32_t w,
                  std::uint32_t h, std::uint32_t fps);
  void stop();

  std::unique_ptr<PlatformStream> stream_;
  FrameReceiver frames_;
  std::uint32_t display_id_ = 0, width_ = 0, height_ = 0, fps_ = 0;
};

// Effective stream size and rate for a request (the process-wide maximum width applies).
struct HdStreamGeometry {
  std::uint32_t width = 0, height = 0, fps = 0;
};
HdStreamGeometry hd_stream_geometry(std::uint32_t width, std::uint32_t height, std::uint32_t max_width,
                                    std::uint32_t fps);

std::expected<HdCaptureStream, CaptureKitError> start_hd_stream(const HdMonitor& monitor, std::uint32_t fps,
                                                                const std::vector<std::uint32_t>& excluded_window_ids);

// The process-wide capture width limit (0 = none), written by the vision manager.
std::uint32_t max_capture_width();
void set_max_capture_width(std::uint32_t width);

}  // namespace vistrel::sck_capture
