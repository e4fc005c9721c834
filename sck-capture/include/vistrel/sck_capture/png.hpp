#pragma once
// PNG files of RGBA frames (fixtures, the scripted backend, the probe).
#include <expected>
#include <string>
#include <vector>

#include "vistrel/sck_capture/pixel_buffer.hpp"

namespace vistrel::sck_capture {

std::expected<RgbaFrame, std::string> read_png_rgba(const std::string& path);
std::expected<void, std::string> write_png_rgba(const std::string& path, const RgbaFrame& frame);
std::expected<std::vector<std::uint8_t>, std::string> encode_png_rgba(const RgbaFrame& frame);

}  // namespace vistrel::sck_capture
