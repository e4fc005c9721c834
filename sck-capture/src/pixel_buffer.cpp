#include "vistrel/sck_capture/pixel_buffer.hpp"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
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
  // Allocated once at its final size; rows are appended (no zero fill) and reordered while hot.
  out.data.reserve(want);
  for (std::size_t r = 0; r < height; ++r) {
    const std::uint64_t row = static_cast<std::uint64_t>(r) * bpr;
    if (row + width * 4 <= total) {
      const std::size_t at = out.data.size();
      out.data.insert(out.data.end(), base + row, base + row + width * 4);
      std::uint8_t* d = out.data.data() + at;
      std::size_t c = 0;
#if defined(__SSE2__)
      const __m128i keep = _mm_set1_epi32(static_cast<int>(0xff00ff00u));
      const __m128i low = _mm_set1_epi32(0xff);
      for (; c + 4 <= width; c += 4) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + 4 * c));
        const __m128i r = _mm_and_si128(_mm_srli_epi32(v, 16), low);
        const __m128i b = _mm_slli_epi32(_mm_and_si128(v, low), 16);
        v = _mm_or_si128(_mm_and_si128(v, keep), _mm_or_si128(r, b));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * c), v);
      }
#endif
      for (; c < width; ++c) {
        std::uint32_t v;
        std::memcpy(&v, d + 4 * c, 4);
        v = (v & 0xff00ff00u) | ((v >> 16) & 0xffu) | ((v & 0xffu) << 16);
        std::memcpy(d + 4 * c, &v, 4);
      }
      continue;
    }
    for (std::size_t c = 0; c < width; ++c) {
      const std::uint64_t s = row + 4 * c;
      if (s + 3 >= total) continue;
      const std::uint8_t px[4] = {base[s + 2], base[s + 1], base[s], base[s + 3]};
      out.data.insert(out.data.end(), px, px + 4);
    }
  }
  const std::size_t written = out.data.size();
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
    return std::unexpected(
        CaptureKitError::failed(fmt::format("Invalid image buffer dimensions: {}x{}", width, height)));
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
