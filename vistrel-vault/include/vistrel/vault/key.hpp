#pragma once
// A 32-byte key whose every copy is wiped with OPENSSL_cleanse when it goes away, so no path
// (success, error, early return) leaves key bytes behind in memory we own.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vistrel::vault {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

using Nonce = std::array<std::uint8_t, kNonceSize>;

// Wipes `bytes` in a way the compiler may not drop.
void secure_clear(void* bytes, std::size_t size) noexcept;

class Key32 {
 public:
  Key32() noexcept { bytes_.fill(0); }
  explicit Key32(std::span<const std::uint8_t, kKeySize> bytes) noexcept;
  // nullopt unless exactly 32 bytes.
  static std::optional<Key32> from_bytes(std::span<const std::uint8_t> bytes) noexcept;
  // 32 bytes from the operating system's CSPRNG (aborts if it cannot deliver: no weak fallback).
  static Key32 random();

  Key32(const Key32& other) noexcept : bytes_(other.bytes_) {}
  Key32& operator=(const Key32& other) noexcept {
    bytes_ = other.bytes_;
    return *this;
  }
  // A move leaves the source wiped.
  Key32(Key32&& other) noexcept : bytes_(other.bytes_) { other.clear(); }
  Key32& operator=(Key32&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.clear();
    }
    return *this;
  }
  ~Key32() { clear(); }

  void clear() noexcept { secure_clear(bytes_.data(), bytes_.size()); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::uint8_t* data() noexcept { return bytes_.data(); }
  std::span<const std::uint8_t, kKeySize> bytes() const noexcept { return bytes_; }
  static constexpr std::size_t size() noexcept { return kKeySize; }

  // Constant-time comparison.
  friend bool operator==(const Key32& a, const Key32& b) noexcept;

 private:
  std::array<std::uint8_t, kKeySize> bytes_;
};

}  // namespace vistrel::vault
