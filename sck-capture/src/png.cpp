#include "vistrel/sck_capture/png.hpp"

#include <cstring>

#include <png.h>

namespace vistrel::sck_capture {

std::expected<RgbaFrame, std::string> read_png_rgba(const std::string& path) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) {
    std::string why = img.message;
    png_image_free(&img);
    return std::unexpected("cannot read PNG \"" + path + "\": " + why);
  }
  img.format = PNG_FORMAT_RGBA;
  RgbaFrame f;
  f.width = img.width;
  f.height = img.height;
  f.data.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, f.data.data(), 0, nullptr)) {
    std::string why = img.message;
    png_image_free(&img);
    return std::unexpected("cannot decode PNG \"" + path + "\": " + why);
  }
  return f;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png_rgba(const RgbaFrame& frame) {
  if (frame.data.size() != static_cast<std::size_t>(frame.width) * frame.height * 4) {
    return std::unexpected(std::string("frame size does not match its dimensions"));
  }
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = frame.width;
  img.height = frame.height;
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, frame.data.data(), 0, nullptr)) {
    return std::unexpected(std::string("cannot encode PNG: ") + img.message);
  }
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, frame.data.data(), 0, nullptr)) {
    return std::unexpected(std::string("cannot encode PNG: ") + img.message);
  }
  out.resize(size);
  return out;
}

std::expected<void, std::string> write_png_rgba(const std::string& path, const RgbaFrame& frame) {
  if (frame.data.size() != static_cast<std::size_t>(frame.width) * frame.height * 4) {
    return std::unexpected(std::string("frame size does not match its dimensions"));
  }
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = frame.width;
  img.height = frame.height;
  img.format = PNG_FORMAT_RGBA;
  if (!png_image_write_to_file(&img, path.c_str(), 0, frame.data.data(), 0, nullptr)) {
    return std::unexpected("cannot write PNG \"" + path + "\": " + img.message);
  }
  return {};
}

}  // namespace vistrel::sck_capture
