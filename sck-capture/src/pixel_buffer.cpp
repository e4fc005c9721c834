#include "vistrel/sck_capture/pixel_buffer.hpp"

#include <string>

#include "vistrel/runtime/log.hpp"

namespace vistrel::sck_capture {
namespace {

constexpr std::string_view kLog = "sck_capture::capture";
constexpr std::size_t kMaxSide = 16384;

std::string fourcc(std::uint32_t f) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((f >> shift) & 0xff);
    s.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  }
  return s;
}

// Steps after the lock; the caller has locked the buffer.
std::expected<RgbaFrame, CaptureKitError> convert_locked(PixelBuffer& buf, std::size_t width, std::size_t height,
                                                         std::size_t planes, std::uint32_t format) {
  const std::size_t bpr = planes > 0 ? buf.plane_bytes_per_row(0) : buf.bytes_per_row();
  const std::uint8_t* base = planes > 0 ? buf.plane_base_address(0) : buf.base_address();
  log::debug(kLog, "Converting image buffer: {}x{}, plane_count={}, format={} ({}), bytes_per_row={}", width, height,
             planes, format, fourcc(format), bpr);

  auto fail = [&](std::string text) -> std::expected<RgbaFrame, CaptureKitError> {
    buf.unlock_read_only();
    return std::unexpected(CaptureKitError::failed(text));
  };
  if (base == nullptr) return fail("Pixel buffer base address is null");
  if (bpr == 0) return fail("Pixel buffer bytes_per_row is 0");
  if (bpr < width * 4) {
    return fail(fmt::format("bytes_per_row ({}) is less than width * 4 ({}), buffer may be corrupt", bpr, width * 4));
  }
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(bpr), static_cast<std::uint64_t>(height), &total) ||
      total == 0) {
    return fail(fmt::format("Invalid buffer size: bytes_per_row={} * height={} overflows or is zero", bpr, height));
  }

  RgbaFrame out;
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  const std::size_t want = width * height * 4;
  out.data.resize(want);
  std::uint8_t* dst = out.data.data();
  std::size_t written = 0;
  for (std::size_t r = 0; r < height; ++r) {
    const std::uint64_t row = static_cast<std::uint64_t>(r) * bpr;
    if (row + width * 4 <= total) {
      // Whole row in range: the common path.
      const std::uint8_t* s = base + row;
      for (std::size_t c = 0; c < width; ++c, s += 4, dst += 4) {
        dst[0] = s[2];
        dst[1] = s[1];
        dst[2] = s[0];
        dst[3] = s[3];
      }
      written += width * 4;
      continue;
    }
    for (std::size_t c = 0; c < width; ++c) {
      const std::uint64_t s = row + 4 * c;
      if (s + 3 >= total) continue;
      dst[0] = base[s + 2];
      dst[1] = base[s + 1];
      dst[2] = base[s];
      dst[3] = base[s + 3];
      dst += 4;
      written += 4;
    }
  }
  std::expected<RgbaFrame, CaptureKitError> result;
  if (written < want) {
    result = std::unexpected(CaptureKitError::failed("Failed to create image from buffer"));
  } else {
    result = std::move(out);
  }
  if (const auto rc = buf.unlock_read_only(); rc != 0) {
    log::debug(kLog, "Warning: failed to unlock pixel buffer: {}", rc);
  }
  return result;
}

}  // namespace

std::expected<RgbaFrame, CaptureKitError> image_buf_to_rgba(PixelBuffer& buf) {
  std::size_t width = 0, height = 0, planes = 0;
  std::uint32_t format = 0;
  try {
    width = buf.width();
    height = buf.height();
    planes = buf.plane_count();
    format = buf.pixel_format();
  } catch (...) {
    return std::unexpected(
        CaptureKitError::failed("Panic in image_buf_to_rgba: pixel buffer may be corrupt or deallocated"));
  }
  if (width == 0 || height == 0) {
    return std::unexpected(CaptureKitError::failed(fmt::format("Invalid image buffer dimensions: {}x{}", width, height)));
  }
  if (width > kMaxSide || height > kMaxSide) {
    return std::unexpected(
        CaptureKitError::failed(fmt::format("Image buffer dimensions too large: {}x{}", width, height)));
  }
  try {
    if (const auto rc = buf.lock_read_only(); rc != 0) {
      return std::unexpected(CaptureKitError::failed(fmt::format("Failed to lock pixel buffer: {}", rc)));
    }
    return convert_locked(buf, width, height, planes, format);
  } catch (...) {
    return std::unexpected(
        CaptureKitError::failed("Panic in image_buf_to_rgba: pixel buffer may be corrupt or deallocated"));
  }
}

}  // namespace vistrel::sck_capture
