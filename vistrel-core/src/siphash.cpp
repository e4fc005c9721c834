#include "vistrel/core/siphash.hpp"

#include <bit>

namespace vistrel::core {
namespace {

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) noexcept {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1) noexcept
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::compress_block(std::uint64_t m) noexcept {
  v3_ ^= m;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHasher13::write(std::span<const std::uint8_t> bytes) noexcept {
  length_ += bytes.size();
  std::size_t i = 0;
  // Fill the pending word first.
  while (ntail_ != 0 && i < bytes.size()) {
    tail_ |= std::uint64_t{bytes[i++]} << (8 * ntail_);
    if (++ntail_ == 8) {
      compress_block(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t m = 0;
    for (unsigned b = 0; b < 8; ++b) m |= std::uint64_t{bytes[i + b]} << (8 * b);
    compress_block(m);
  }
  for (; i < bytes.size(); ++i) tail_ |= std::uint64_t{bytes[i]} << (8 * ntail_++);
}

void SipHasher13::write(std::string_view bytes) noexcept {
  write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void SipHasher13::write_u8(std::uint8_t v) noexcept { write(std::span<const std::uint8_t>(&v, 1)); }

void SipHasher13::write_u64_le(std::uint64_t v) noexcept {
  std::uint8_t b[8];
  for (unsigned i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  write(std::span<const std::uint8_t>(b, 8));
}

std::uint64_t SipHasher13::finish() const noexcept {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  const std::uint64_t b = ((length_ & 0xff) << 56) | tail_;
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13(std::span<const std::uint8_t> bytes, std::uint64_t k0, std::uint64_t k1) noexcept {
  SipHasher13 h(k0, k1);
  h.write(bytes);
  return h.finish();
}

std::uint64_t hash_bytes(std::span<const std::uint8_t> bytes) noexcept {
  SipHasher13 h;
  h.write_u64_le(bytes.size());
  h.write(bytes);
  return h.finish();
}

std::int64_t hash_str(std::string_view text) noexcept {
  SipHasher13 h;
  h.write(text);
  h.write_u8(0xff);
  return static_cast<std::int64_t>(h.finish());
}

}  // namespace vistrel::core
