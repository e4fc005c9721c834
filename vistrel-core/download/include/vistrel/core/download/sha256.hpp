#pragma once
// Lower-case hex SHA-256 of bytes in memory (files: file_sha256 in download.hpp, streamed).
#include <string>
#include <string_view>

namespace vistrel::core::download {

std::string sha256_hex(std::string_view bytes);

}  // namespace vistrel::core::download
