#include "vistrel/vault/aead.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include <argon2.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::vault {
namespace {

std::string openssl_error(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (out.size() > static_cast<std::size_t>(INT_MAX) || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    std::fputs("vistrel: the random generator failed; refusing to go on with predictable bytes\n", stderr);
    std::abort();
  }
}

Nonce random_nonce() {
  Nonce n{};
  random_bytes(n);
  return n;
}

struct Aead::Impl {
  enum class Mode : std::uint8_t { none, seal, open };
  Key32 key;
  EVP_CIPHER_CTX* ctx = nullptr;
  // The direction the context was last keyed for: later messages of the same direction only
  // set the nonce, so the key is loaded once per stream rather than once per record.
  Mode mode = Mode::none;
  explicit Impl(const Key32& k) : key(k), ctx(EVP_CIPHER_CTX_new()) {}
  ~Impl() { EVP_CIPHER_CTX_free(ctx); }

  bool init(Mode want, const Nonce& nonce) {
    const bool enc = want == Mode::seal;
    const EVP_CIPHER* cipher = mode == want ? nullptr : EVP_chacha20_poly1305();
    const unsigned char* k = mode == want ? nullptr : key.data();
    const int rc = enc ? EVP_EncryptInit_ex(ctx, cipher, nullptr, k, nonce.data())
                       : EVP_DecryptInit_ex(ctx, cipher, nullptr, k, nonce.data());
    mode = rc == 1 ? want : Mode::none;
    return rc == 1;
  }
};

Aead::Aead(const Key32& key) : impl_(std::make_unique<Impl>(key)) {}
Aead::~Aead() = default;
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;

std::expected<void, std::string> Aead::seal_to(const Nonce& nonce, std::span<const std::uint8_t> plaintext,
                                               std::uint8_t* out, std::span<const std::uint8_t> aad) {
  EVP_CIPHER_CTX* ctx = impl_->ctx;
  if (ctx == nullptr) return std::unexpected(std::string("cipher context allocation failed"));
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX) || aad.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(std::string("message too long"));
  }
  if (!impl_->init(Impl::Mode::seal, nonce)) return std::unexpected(openssl_error("cipher init failed"));
  int len = 0;
  if (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    impl_->mode = Impl::Mode::none;
    return std::unexpected(openssl_error("aad failed"));
  }
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
    impl_->mode = Impl::Mode::none;
    return std::unexpected(openssl_error("encrypt failed"));
  }
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx, out + plaintext.size(), &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), out + plaintext.size()) != 1) {
    impl_->mode = Impl::Mode::none;
    return std::unexpected(openssl_error("encrypt finalise failed"));
  }
  return {};
}

std::expected<void, std::string> Aead::open_to(const Nonce& nonce, std::span<const std::uint8_t> sealed,
                                               std::uint8_t* out, std::span<const std::uint8_t> aad) {
  EVP_CIPHER_CTX* ctx = impl_->ctx;
  if (ctx == nullptr) return std::unexpected(std::string("cipher context allocation failed"));
  if (sealed.size() < kTagSize) return std::unexpected(std::string("authentication failed"));
  if (sealed.size() > static_cast<std::size_t>(INT_MAX) || aad.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(std::string("message too long"));
  }
  const std::size_t body = sealed.size() - kTagSize;
  if (!impl_->init(Impl::Mode::open, nonce)) return std::unexpected(openssl_error("cipher init failed"));
  int len = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    impl_->mode = Impl::Mode::none;
    return std::unexpected(openssl_error("aad failed"));
  }
  if (body != 0 && EVP_DecryptUpdate(ctx, out, &len, sealed.data(), static_cast<int>(body)) != 1) {
    secure_clear(out, body);
    impl_->mode = Impl::Mode::none;
    return std::unexpected(openssl_error("decrypt failed"));
  }
  // The tag is only read by OpenSSL, but its API takes a mutable pointer.
  std::uint8_t tag[kTagSize];
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end(), tag);
  int fin = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx, out + body, &fin) != 1) {
    ERR_clear_error();
    // Unauthenticated plaintext never leaves this function.
    secure_clear(out, body);
    impl_->mode = Impl::Mode::none;
    return std::unexpected(std::string("authentication failed"));
  }
  return {};
}

std::expected<void, std::string> Aead::seal(const Nonce& nonce, std::span<const std::uint8_t> plaintext, Bytes& out,
                                            std::span<const std::uint8_t> aad) {
  const std::size_t start = out.size();
  out.resize(start + plaintext.size() + kTagSize);
  auto r = seal_to(nonce, plaintext, out.data() + start, aad);
  if (!r) out.resize(start);
  return r;
}

std::expected<void, std::string> Aead::open(const Nonce& nonce, std::span<const std::uint8_t> sealed, Bytes& out,
                                            std::span<const std::uint8_t> aad) {
  if (sealed.size() < kTagSize) return std::unexpected(std::string("authentication failed"));
  const std::size_t start = out.size();
  out.resize(start + sealed.size() - kTagSize);
  auto r = open_to(nonce, sealed, out.data() + start, aad);
  if (!r) out.resize(start);
  return r;
}

std::expected<Bytes, std::string> aead_seal(const Key32& key, const Nonce& nonce,
                                            std::span<const std::uint8_t> plaintext,
                                            std::span<const std::uint8_t> aad) {
  Aead a(key);
  Bytes out;
  out.reserve(plaintext.size() + kTagSize);
  VISTREL_TRY_VOID(a.seal(nonce, plaintext, out, aad));
  return out;
}

std::expected<Bytes, std::string> aead_open(const Key32& key, const Nonce& nonce, std::span<const std::uint8_t> sealed,
                                            std::span<const std::uint8_t> aad) {
  Aead a(key);
  Bytes out;
  VISTREL_TRY_VOID(a.open(nonce, sealed, out, aad));
  return out;
}

std::expected<Bytes, std::string> argon2id(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                           const Argon2idParams& params, std::span<const std::uint8_t> secret,
                                           std::span<const std::uint8_t> ad) {
  Bytes out(params.output_length, 0);
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  // libargon2 takes non-const pointers but only reads these.
  ctx.pwd = const_cast<std::uint8_t*>(password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = secret.empty() ? nullptr : const_cast<std::uint8_t*>(secret.data());
  ctx.secretlen = static_cast<std::uint32_t>(secret.size());
  ctx.ad = ad.empty() ? nullptr : const_cast<std::uint8_t*>(ad.data());
  ctx.adlen = static_cast<std::uint32_t>(ad.size());
  ctx.t_cost = params.iterations;
  ctx.m_cost = params.memory_kib;
  ctx.lanes = params.lanes;
  ctx.threads = params.lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    secure_clear(out.data(), out.size());
    return std::unexpected(std::string(argon2_error_message(rc)));
  }
  return out;
}

}  // namespace vistrel::vault
