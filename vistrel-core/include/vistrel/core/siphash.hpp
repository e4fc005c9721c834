#pragma once
// SipHash-1-3, the 64-bit keyed hash used for frame and content hashes.
// With a zero key it gives the same values as a std-style hasher fed the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vistrel::core {

// Streaming SipHash-1-3: every write appends bytes; finish() does not consume the state.
class SipHasher13 {
 public:
  explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept;

  void write(std::span<const std::uint8_t> bytes) noexcept;
  void write(std::string_view bytes) noexcept;
  void write_u8(std::uint8_t v) noexcept;
  void write_u64_le(std::uint64_t v) noexcept;

  std::uint64_t finish() const noexcept;

 private:
  void compress_block(std::uint64_t m) noexcept;

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;    // pending bytes, little-endian
  unsigned ntail_ = 0;        // how many bytes are pending (0..7)
  std::uint64_t length_ = 0;  // total bytes written
};

// SipHash-1-3 of exactly these bytes.
std::uint64_t siphash13(std::span<const std::uint8_t> bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept;

// Zero key; the byte count as a little-endian u64, then the bytes (how a byte slice is hashed).
std::uint64_t hash_bytes(std::span<const std::uint8_t> bytes) noexcept;

// Zero key; the UTF-8 bytes followed by one 0xFF (how a text is hashed), as signed 64-bit.
std::int64_t hash_str(std::string_view text) noexcept;

}  // namespace vistrel::core
