#pragma once
// Standard base64 (RFC 4648 alphabet with "+" and "/", padded), over OpenSSL's block coder.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vistrel::vault {

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Strict: length a multiple of 4, alphabet only, "=" only as the last one or two characters.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace vistrel::vault
