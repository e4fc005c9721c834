#include "vistrel/vault/key.hpp"

#include <algorithm>

#include <openssl/crypto.h>

#include "vistrel/vault/aead.hpp"

namespace vistrel::vault {

void secure_clear(void* bytes, std::size_t size) noexcept {
  if (bytes != nullptr && size != 0) OPENSSL_cleanse(bytes, size);
}

Key32::Key32(std::span<const std::uint8_t, kKeySize> bytes) noexcept {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

std::optional<Key32> Key32::from_bytes(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() != kKeySize) return std::nullopt;
  return Key32(bytes.first<kKeySize>());
}

Key32 Key32::random() {
  Key32 k;
  random_bytes(std::span<std::uint8_t>(k.bytes_));
  return k;
}

bool operator==(const Key32& a, const Key32& b) noexcept {
  return CRYPTO_memcmp(a.bytes_.data(), b.bytes_.data(), kKeySize) == 0;
}

}  // namespace vistrel::vault
