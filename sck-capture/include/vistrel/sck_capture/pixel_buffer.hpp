#pragma once
// A captured pixel buffer as the platform hands it out (BGRA, 32 bits a pixel), and its
// conversion into tightly packed RGBA rows.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "vistrel/sck_capture/error.hpp"

namespace vistrel::sck_capture {

// Tightly packed RGBA, 8 bits a channel, rows top to bottom.
struct RgbaFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> data;  // width * height * 4 bytes
};

// What the conversion reads of a platform pixel buffer. Getters may throw when the buffer is
// damaged; the conversion turns such faults into an error value.
class PixelBuffer {
 public:
  virtual ~PixelBuffer() = default;
  virtual std::size_t width() const = 0;
  virtual std::size_t height() const = 0;
  virtual std::size_t plane_count() const = 0;
  virtual std::uint32_t pixel_format() const = 0;  // four-character code, e.g. 'BGRA'
  // Read-only lock and unlock; 0 means success, anything else is a platform status code.
  virtual std::int32_t lock_read_only() = 0;
  virtual std::int32_t unlock_read_only() = 0;
  // Whole-buffer and per-plane geometry; valid while locked.
  virtual std::size_t bytes_per_row() const = 0;
  virtual const std::uint8_t* base_address() const = 0;
  virtual std::size_t plane_bytes_per_row(std::size_t plane) const = 0;
  virtual const std::uint8_t* plane_base_address(std::size_t plane) const = 0;
};

inline constexpr std::uint32_t kPixelFormatBGRA = 0x42475241;  // 'BGRA'

// An owned, non-planar buffer over memory (the backends' screenshots and tests).
class MemoryPixelBuffer final : public PixelBuffer {
 public:
  MemoryPixelBuffer(std::size_t width, std::size_t height, std::size_t bytes_per_row, std::vector<std::uint8_t> bytes,
                    std::uint32_t format = kPixelFormatBGRA)
      : width_(width), height_(height), bpr_(bytes_per_row), bytes_(std::move(bytes)), format_(format) {}

  std::size_t width() const override { return width_; }
  std::size_t height() const override { return height_; }
  std::size_t plane_count() const override { return 0; }
  std::uint32_t pixel_format() const override { return format_; }
  std::int32_t lock_read_only() override { return 0; }
  std::int32_t unlock_read_only() override { return 0; }
  std::size_t bytes_per_row() const override { return bpr_; }
  const std::uint8_t* base_address() const override { return bytes_.empty() ? nullptr : bytes_.data(); }
  std::size_t plane_bytes_per_row(std::size_t) const override { return 0; }
  const std::uint8_t* plane_base_address(std::size_t) const override { return nullptr; }

  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::size_t width_, height_, bpr_;
  std::vector<std::uint8_t> bytes_;
  std::uint32_t format_;
};

// Checks the buffer's size and stride before reading a byte, then reorders BGRA into RGBA.
// Every failure is a "Capture failed: ..." error.
std::expected<RgbaFrame, CaptureKitError> image_buf_to_rgba(PixelBuffer& buffer);

}  // namespace vistrel::sck_capture
