#include "vistrel/screen/snapshot_writer.hpp"

#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "vistrel/runtime/log.hpp"

namespace vistrel::screen {

std::string SnapshotError::display() const {
  if (path.empty()) return message;
  return fmt::format("{}: {}", message, path);
}

RgbImage rgba_to_rgb(const RgbaFrame& image) {
  RgbImage out;
  out.width = image.width;
  out.height = image.height;
  const std::size_t n = static_cast<std::size_t>(image.width) * image.height;
  out.data.resize(n * 3);
  const std::uint8_t* src = image.data.data();
  std::uint8_t* dst = out.data.data();
  const std::size_t avail = std::min(n, image.data.size() / 4);
  for (std::size_t i = 0; i < avail; ++i) {
    dst[i * 3] = src[i * 4];
    dst[i * 3 + 1] = src[i * 4 + 1];
    dst[i * 3 + 2] = src[i * 4 + 2];
  }
  return out;
}

namespace {

// Weights of one output position along an axis: taps [first, first + count) of the source.
struct Taps {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

std::vector<Taps> triangle_taps(std::uint32_t src, std::uint32_t dst) {
  std::vector<Taps> out(dst);
  const double ratio = static_cast<double>(src) / dst;
  const double scale = std::max(1.0, ratio);
  const double support = scale;  // the triangle's radius, widened when reducing
  for (std::uint32_t x = 0; x < dst; ++x) {
    const double centre = (x + 0.5) * ratio;
    const auto lo = static_cast<std::int64_t>(std::floor(centre - support));
    const auto hi = static_cast<std::int64_t>(std::ceil(centre + support));
    const std::int64_t first = std::clamp<std::int64_t>(lo, 0, src - 1);
    const std::int64_t last = std::clamp<std::int64_t>(hi, 0, src);
    Taps t;
    t.first = static_cast<std::uint32_t>(first);
    double sum = 0;
    for (std::int64_t i = first; i < last; ++i) {
      const double d = std::abs((i + 0.5 - centre) / scale);
      const double w = d < 1.0 ? 1.0 - d : 0.0;
      t.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    if (sum <= 0) {
      t.weights.assign(1, 1.0f);
      t.first = static_cast<std::uint32_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(centre), 0, src - 1));
    } else {
      for (auto& w : t.weights) w = static_cast<float>(w / sum);
    }
    out[x] = std::move(t);
  }
  return out;
}

std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f)); }

}  // namespace

RgbImage scale_bilinear(const RgbImage& image, std::uint32_t width, std::uint32_t height) {
  if (width == image.width && height == image.height) return image;
  RgbImage out;
  out.width = width;
  out.height = height;
  if (image.width == 0 || image.height == 0 || width == 0 || height == 0) {
    out.data.assign(static_cast<std::size_t>(width) * height * 3, 0);
    return out;
  }
  // Horizontal pass into floats (source rows x new width), then the vertical pass.
  const auto htaps = triangle_taps(image.width, width);
  const auto vtaps = triangle_taps(image.height, height);
  std::vector<float> mid(static_cast<std::size_t>(width) * image.height * 3);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.data.data() + static_cast<std::size_t>(y) * image.width * 3;
    float* mrow = mid.data() + static_cast<std::size_t>(y) * width * 3;
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto& t = htaps[x];
      float r = 0, g = 0, b = 0;
      const std::uint8_t* p = row + static_cast<std::size_t>(t.first) * 3;
      for (std::size_t k = 0; k < t.weights.size(); ++k, p += 3) {
        const float w = t.weights[k];
        r += w * p[0];
        g += w * p[1];
        b += w * p[2];
      }
      mrow[x * 3] = r;
      mrow[x * 3 + 1] = g;
      mrow[x * 3 + 2] = b;
    }
  }
  out.data.resize(static_cast<std::size_t>(width) * height * 3);
  std::vector<float> acc(static_cast<std::size_t>(width) * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto& t = vtaps[y];
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (std::size_t k = 0; k < t.weights.size(); ++k) {
      const float w = t.weights[k];
      const float* mrow = mid.data() + static_cast<std::size_t>(t.first + k) * width * 3;
      for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += w * mrow[i];
    }
    std::uint8_t* orow = out.data.data() + static_cast<std::size_t>(y) * width * 3;
    for (std::size_t i = 0; i < acc.size(); ++i) orow[i] = to_byte(acc[i]);
  }
  return out;
}

std::pair<std::uint32_t, std::uint32_t> snapshot_size(std::uint32_t width, std::uint32_t height,
                                                      std::uint32_t max_width) {
  if (max_width == 0 || max_width >= width || width == 0 || height == 0) return {width, height};
  const double factor = std::min(static_cast<double>(max_width) / width, 4294967295.0 / height);
  auto side = [&](std::uint32_t v) {
    const double s = std::round(v * factor);
    return static_cast<std::uint32_t>(std::max(1.0, std::min(s, 4294967295.0)));
  };
  return {side(width), side(height)};
}

namespace {

struct JpegErrorMgr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void on_jpeg_error(j_common_ptr cinfo) {
  auto* mgr = reinterpret_cast<JpegErrorMgr*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, mgr->message);
  std::longjmp(mgr->jump, 1);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, SnapshotError> encode_jpeg(const RgbImage& image, std::uint8_t quality) {
  if (image.width == 0 || image.height == 0 || image.data.size() < static_cast<std::size_t>(image.width) * image.height * 3) {
    return std::unexpected(SnapshotError{SnapshotError::Kind::Encode, {},
                                         fmt::format("cannot encode a {}x{} image", image.width, image.height)});
  }
  const int q = std::clamp<int>(quality, 1, 100);
  jpeg_compress_struct cinfo{};
  JpegErrorMgr err{};
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = on_jpeg_error;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return std::unexpected(SnapshotError{SnapshotError::Kind::Encode, {}, fmt::format("jpeg encoding failed: {}", err.message)});
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, q, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = static_cast<std::size_t>(image.width) * 3;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.data.data() + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::vector<std::uint8_t> out(buffer, buffer + size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

std::filesystem::path snapshot_path(const std::filesystem::path& folder,
                                    std::chrono::sys_time<std::chrono::nanoseconds> captured_at,
                                    std::uint32_t monitor_id) {
  using namespace std::chrono;
  const auto day = floor<days>(captured_at);
  const year_month_day ymd{day};
  const auto date = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()));
  const auto ms = duration_cast<milliseconds>(captured_at.time_since_epoch()).count();
  return folder / date / fmt::format("{}_m{}.jpg", ms, monitor_id);
}

std::expected<SnapshotWritten, SnapshotError> write_snapshot(const RgbaFrame& image, const SnapshotSettings& settings,
                                                            std::chrono::sys_time<std::chrono::nanoseconds> captured_at,
                                                            std::uint32_t monitor_id) {
  const auto path = snapshot_path(settings.folder, captured_at, monitor_id);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) {
    return std::unexpected(
        SnapshotError{SnapshotError::Kind::Io, path.parent_path().string(), fmt::format("cannot create snapshot folder: {}", ec.message())});
  }
  RgbImage rgb = rgba_to_rgb(image);
  const auto [w, h] = snapshot_size(image.width, image.height, settings.max_width);
  if (w != rgb.width || h != rgb.height) rgb = scale_bilinear(rgb, w, h);
  const std::uint8_t q = static_cast<std::uint8_t>(std::clamp<int>(settings.quality, 1, 100));
  auto bytes = encode_jpeg(rgb, q);
  if (!bytes) {
    bytes.error().path = path.string();
    return std::unexpected(bytes.error());
  }
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    return std::unexpected(SnapshotError{SnapshotError::Kind::Io, path.string(),
                                         fmt::format("cannot create snapshot file: {}", std::strerror(errno))});
  }
  std::setvbuf(f, nullptr, _IOFBF, 8192);
  const bool wrote = std::fwrite(bytes->data(), 1, bytes->size(), f) == bytes->size();
  const bool flushed = std::fflush(f) == 0;
  const int saved = errno;
  const bool closed = std::fclose(f) == 0;
  if (!wrote || !flushed || !closed) {
    std::filesystem::remove(path, ec);
    return std::unexpected(SnapshotError{SnapshotError::Kind::Io, path.string(),
                                         fmt::format("cannot write snapshot file: {}", std::strerror(saved))});
  }
  log::debug("vistrel_screen::snapshot_writer", "snapshot written: {} ({}x{} -> {}x{}, q={})", path.string(), image.width,
             image.height, w, h, q);
  SnapshotWritten out;
  out.path = path;
  out.source_width = image.width;
  out.source_height = image.height;
  out.width = w;
  out.height = h;
  out.quality = q;
  return out;
}

}  // namespace vistrel::screen
