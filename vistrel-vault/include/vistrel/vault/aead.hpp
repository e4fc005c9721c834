#pragma once
// ChaCha20-Poly1305 (RFC 8439) over OpenSSL 3 EVP: the one AEAD wrapper of the tree (vault
// files, sealed boxes, the secret store), plus the CSPRNG and Argon2id over libargon2.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/vault/key.hpp"

namespace vistrel::vault {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(std::span<const std::uint8_t> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Fills `out` from the CSPRNG (RAND_bytes). Aborts when it cannot: a predictable nonce or key
// must never be used.
void random_bytes(std::span<std::uint8_t> out);
Nonce random_nonce();

// A cipher context bound to one key, reused across many messages (the file streams seal one
// chunk per call). The context's copy of the key is wiped when it goes away.
class Aead {
 public:
  explicit Aead(const Key32& key);
  ~Aead();
  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // Appends ciphertext and the 16-byte tag to `out`. Error: the cipher's text.
  std::expected<void, std::string> seal(const Nonce& nonce, std::span<const std::uint8_t> plaintext, Bytes& out,
                                        std::span<const std::uint8_t> aad = {});
  // `sealed` is ciphertext followed by the tag; appends the plaintext to `out` (nothing is
  // appended on failure). Error: the cipher's text ("authentication failed" for a bad tag).
  std::expected<void, std::string> open(const Nonce& nonce, std::span<const std::uint8_t> sealed, Bytes& out,
                                        std::span<const std::uint8_t> aad = {});

  // The same into caller memory: `out` holds plaintext.size() + 16 bytes (seal) or
  // sealed.size() - 16 bytes (open, wiped on failure). No allocation, no zero-fill.
  std::expected<void, std::string> seal_to(const Nonce& nonce, std::span<const std::uint8_t> plaintext,
                                           std::uint8_t* out, std::span<const std::uint8_t> aad = {});
  std::expected<void, std::string> open_to(const Nonce& nonce, std::span<const std::uint8_t> sealed, std::uint8_t* out,
                                           std::span<const std::uint8_t> aad = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One-shot forms.
std::expected<Bytes, std::string> aead_seal(const Key32& key, const Nonce& nonce,
                                            std::span<const std::uint8_t> plaintext,
                                            std::span<const std::uint8_t> aad = {});
std::expected<Bytes, std::string> aead_open(const Key32& key, const Nonce& nonce, std::span<const std::uint8_t> sealed,
                                            std::span<const std::uint8_t> aad = {});

struct Argon2idParams {
  std::uint32_t memory_kib = 65536;
  std::uint32_t iterations = 3;
  std::uint32_t lanes = 4;
  std::size_t output_length = 32;
};

// Argon2id version 0x13 (RFC 9106) through libargon2; `secret` and `ad` may be empty. The
// output is wiped before an error is returned. Error: libargon2's text.
std::expected<Bytes, std::string> argon2id(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                           const Argon2idParams& params, std::span<const std::uint8_t> secret = {},
                                           std::span<const std::uint8_t> ad = {});

}  // namespace vistrel::vault
