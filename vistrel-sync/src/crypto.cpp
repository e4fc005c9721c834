#include "vistrel/sync/crypto.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "vistrel/vault/base64.hpp"

namespace vistrel::sync {
namespace {

// Fixed for every device of an account: they decide which keys open existing blobs.
constexpr std::string_view kDataKeyLabel = "vistrel-sync-data-key-v1";
constexpr std::string_view kSearchKeyLabel = "vistrel-sync-search-key-v1";

vault::Key32 hmac_key(const vault::Key32& key, std::span<const std::uint8_t> message) {
  vault::Key32 out;
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), out.data(), &len);
  return out;
}

SyncError crypto(std::string text) { return SyncError::make(SyncErrorKind::Crypto, std::move(text)); }

SyncError base64_failure() {
  return SyncError::make(SyncErrorKind::Serialization, "base64 decode error: invalid base64 text");
}

bool is_unicode_space(UChar32 c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_ascii_punct(UChar32 c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

std::string lower(std::string_view text) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Splits at code points `is_sep` picks; invalid bytes stay inside words.
template <class Sep>
std::vector<std::string_view> split(std::string_view text, Sep is_sep) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::int32_t i = 0;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  while (i < n) {
    const std::int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    if (c >= 0 && is_sep(c)) {
      if (static_cast<std::size_t>(at) > start) pieces.push_back(text.substr(start, at - start));
      start = static_cast<std::size_t>(i);
    }
  }
  if (text.size() > start) pieces.push_back(text.substr(start));
  return pieces;
}

std::string_view trim_unicode_space(std::string_view text) {
  auto pieces = split(text, is_unicode_space);
  if (pieces.empty()) return {};
  const char* b = pieces.front().data();
  const char* e = pieces.back().data() + pieces.back().size();
  return {b, static_cast<std::size_t>(e - b)};
}

}  // namespace

std::expected<vault::Key32, SyncError> derive_sync_password_key(std::span<const std::uint8_t> password,
                                                                std::span<const std::uint8_t> salt) {
  auto out = vault::argon2id(password, salt, vault::Argon2idParams{});
  if (!out) return std::unexpected(crypto(fmt::format("key derivation failed: {}", out.error())));
  auto key = vault::Key32::from_bytes(*out);
  vault::secure_clear(out->data(), out->size());
  if (!key) return std::unexpected(crypto("key derivation failed: wrong output length"));
  return std::move(*key);
}

UnlockedKeys sync_derive_subkeys(const vault::Key32& master_key, std::uint32_t key_version) {
  UnlockedKeys keys;
  keys.master_key = master_key;
  keys.data_key = hmac_key(master_key, vault::as_bytes(kDataKeyLabel));
  keys.search_key = hmac_key(master_key, vault::as_bytes(kSearchKeyLabel));
  keys.key_version = key_version;
  return keys;
}

UnlockedKeys::UnlockedKeys(UnlockedKeys&& o) noexcept
    : master_key(std::move(o.master_key)),
      data_key(std::move(o.data_key)),
      search_key(std::move(o.search_key)),
      key_version(o.key_version) {
  vault::secure_clear(&o.key_version, sizeof(o.key_version));
}

UnlockedKeys& UnlockedKeys::operator=(UnlockedKeys&& o) noexcept {
  if (this != &o) {
    master_key = std::move(o.master_key);
    data_key = std::move(o.data_key);
    search_key = std::move(o.search_key);
    key_version = o.key_version;
    vault::secure_clear(&o.key_version, sizeof(o.key_version));
  }
  return *this;
}

UnlockedKeys::~UnlockedKeys() { vault::secure_clear(&key_version, sizeof(key_version)); }

std::expected<UnlockedKeys, SyncError> sync_unlock_keys(const KeyMaterial& material,
                                                        std::span<const std::uint8_t> password) {
  auto salt = vault::base64_decode(material.salt);
  if (!salt) return std::unexpected(base64_failure());
  auto wrapped = vault::base64_decode(material.encrypted_master_key);
  if (!wrapped) return std::unexpected(base64_failure());
  auto nonce_bytes = vault::base64_decode(material.master_key_nonce);
  if (!nonce_bytes) return std::unexpected(base64_failure());
  if (salt->size() != kSyncSaltSize)
    return std::unexpected(SyncError::make(
        SyncErrorKind::Key, fmt::format("invalid salt length: expected {}, got {}", kSyncSaltSize, salt->size())));
  if (nonce_bytes->size() != kSyncNonceSize)
    return std::unexpected(SyncError::make(SyncErrorKind::Key, fmt::format("invalid nonce length: expected {}, got {}",
                                                                           kSyncNonceSize, nonce_bytes->size())));
  VISTREL_TRY(auto password_key, derive_sync_password_key(password, *salt));
  vault::Nonce nonce{};
  std::copy(nonce_bytes->begin(), nonce_bytes->end(), nonce.begin());
  VISTREL_TRY(auto master, sync_aead_decrypt(password_key, nonce, *wrapped));
  const auto master_key = vault::Key32::from_bytes(master);
  const auto length = master.size();
  vault::secure_clear(master.data(), master.size());
  if (!master_key)
    return std::unexpected(SyncError::make(
        SyncErrorKind::Key, fmt::format("invalid master key length: expected {}, got {}", vault::kKeySize, length)));
  return sync_derive_subkeys(*master_key, material.key_version);
}

vault::Nonce sync_random_nonce() { return vault::random_nonce(); }

std::expected<Bytes, SyncError> sync_aead_encrypt(const vault::Key32& key, const vault::Nonce& nonce,
                                                  std::span<const std::uint8_t> plaintext) {
  auto sealed = vault::aead_seal(key, nonce, plaintext);
  if (!sealed) return std::unexpected(crypto(fmt::format("encryption failed: {}", sealed.error())));
  return std::move(*sealed);
}

std::expected<Bytes, SyncError> sync_aead_decrypt(const vault::Key32& key, const vault::Nonce& nonce,
                                                  std::span<const std::uint8_t> sealed) {
  auto plain = vault::aead_open(key, nonce, sealed);
  if (!plain)
    return std::unexpected(crypto(fmt::format("decryption failed (authentication error): {}", plain.error())));
  return std::move(*plain);
}

std::string sync_plaintext_checksum(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

namespace sync_crypto {

std::expected<NewKeyMaterial, SyncError> create_key_material(std::span<const std::uint8_t> password) {
  Bytes salt(kSyncSaltSize);
  vault::random_bytes(salt);
  const auto master = vault::Key32::random();
  const auto nonce = sync_random_nonce();
  VISTREL_TRY(auto password_key, derive_sync_password_key(password, salt));
  VISTREL_TRY(auto wrapped, sync_aead_encrypt(password_key, nonce, master.bytes()));
  NewKeyMaterial out;
  out.salt = vault::base64_encode(salt);
  out.encrypted_master_key = vault::base64_encode(wrapped);
  out.master_key_nonce = vault::base64_encode(nonce);
  out.keys = sync_derive_subkeys(master, 1);
  return out;
}

std::vector<std::string> tokenize_search_text(std::string_view text) {
  std::vector<std::string> words;
  for (auto piece : split(text, [](UChar32 c) { return is_unicode_space(c) || is_ascii_punct(c); })) {
    auto word = lower(piece);
    if (word.size() >= kMinSearchWordBytes) words.push_back(std::move(word));
  }
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

SearchToken keyed_search_token(const vault::Key32& search_key, std::string_view word) {
  const auto normal = lower(trim_unicode_space(word));
  SearchToken token{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), search_key.data(), static_cast<int>(search_key.size()),
       reinterpret_cast<const unsigned char*>(normal.data()), normal.size(), token.data(), &len);
  return token;
}

std::expected<void, SyncError> encrypt_blob_into(std::span<const std::uint8_t> plaintext, BlobType type,
                                                 const UnlockedKeys& keys, std::optional<std::string_view> search_text,
                                                 EncryptedBlob& out) {
  out.nonce = sync_random_nonce();
  out.checksum = sync_plaintext_checksum(plaintext);
  // Sealed straight into the (reused) ciphertext buffer: no second copy of the blob.
  out.ciphertext.resize(plaintext.size() + kSyncTagSize);
  vault::Aead aead(keys.data_key);
  if (auto sealed = aead.seal_to(out.nonce, plaintext, out.ciphertext.data()); !sealed) {
    out.ciphertext.clear();
    return std::unexpected(crypto(fmt::format("encryption failed: {}", sealed.error())));
  }
  out.search_tokens.clear();
  if (search_text) {
    for (const auto& word : tokenize_search_text(*search_text))
      out.search_tokens.push_back(keyed_search_token(keys.search_key, word));
  }
  out.blob_type = type;
  return {};
}

std::expected<EncryptedBlob, SyncError> encrypt_blob(std::span<const std::uint8_t> plaintext, BlobType type,
                                                     const UnlockedKeys& keys,
                                                     std::optional<std::string_view> search_text) {
  EncryptedBlob blob;
  VISTREL_TRY_VOID(encrypt_blob_into(plaintext, type, keys, search_text, blob));
  return blob;
}

UploadRequest build_upload_request(const EncryptedBlob& blob, std::string time_start, std::string time_end,
                                   std::uint32_t key_version) {
  UploadRequest r;
  r.blob_type = blob.blob_type;
  r.time_start = std::move(time_start);
  r.time_end = std::move(time_end);
  r.size_bytes = blob.ciphertext.size();
  r.checksum = blob.checksum;
  r.key_version = key_version;
  r.encryption_nonce = vault::base64_encode(blob.nonce);
  if (!blob.search_tokens.empty()) {
    std::vector<std::string> tokens;
    tokens.reserve(blob.search_tokens.size());
    for (const auto& t : blob.search_tokens) tokens.push_back(vault::base64_encode(t));
    r.search_tokens = std::move(tokens);
  }
  return r;
}

namespace {

// Opens `sealed` into `out` (sealed.size() - 16 bytes; may be sealed.data() itself) and checks the
// plaintext's checksum; on any failure the plaintext written to `out` is wiped.
std::expected<void, SyncError> open_blob(std::span<const std::uint8_t> sealed, std::uint8_t* out,
                                         std::string_view nonce_base64, std::string_view checksum,
                                         const UnlockedKeys& keys) {
  auto nonce_bytes = vault::base64_decode(nonce_base64);
  if (!nonce_bytes) return std::unexpected(base64_failure());
  if (nonce_bytes->size() != kSyncNonceSize)
    return std::unexpected(
        SyncError::make(SyncErrorKind::DataCorruption,
                        fmt::format("invalid nonce length: expected {}, got {}", kSyncNonceSize, nonce_bytes->size())));
  vault::Nonce nonce{};
  std::copy(nonce_bytes->begin(), nonce_bytes->end(), nonce.begin());
  vault::Aead aead(keys.data_key);
  if (auto opened = aead.open_to(nonce, sealed, out); !opened)
    return std::unexpected(crypto(fmt::format("decryption failed (authentication error): {}", opened.error())));
  const std::size_t size = sealed.size() - kSyncTagSize;
  auto actual = sync_plaintext_checksum({out, size});
  if (actual != checksum) {
    vault::secure_clear(out, size);
    return std::unexpected(SyncError::make(SyncErrorKind::DataCorruption,
                                           fmt::format("checksum mismatch: expected {}, got {}", checksum, actual)));
  }
  return {};
}

}  // namespace

std::expected<DecryptedBlob, SyncError> decrypt_blob(std::span<const std::uint8_t> ciphertext,
                                                     std::string_view nonce_base64, std::string_view checksum,
                                                     BlobType type, const UnlockedKeys& keys) {
  DecryptedBlob out{{}, type};
  VISTREL_TRY_VOID(decrypt_blob_into(ciphertext, nonce_base64, checksum, keys, out.data));
  return out;
}

std::expected<void, SyncError> decrypt_blob_into(std::span<const std::uint8_t> ciphertext,
                                                 std::string_view nonce_base64, std::string_view checksum,
                                                 const UnlockedKeys& keys, Bytes& plaintext) {
  plaintext.resize(ciphertext.size() < kSyncTagSize ? 0 : ciphertext.size() - kSyncTagSize);
  auto r = open_blob(ciphertext, plaintext.data(), nonce_base64, checksum, keys);
  if (!r) plaintext.clear();
  return r;
}

std::expected<DecryptedBlob, SyncError> decrypt_blob_in_place(Bytes&& ciphertext, std::string_view nonce_base64,
                                                              std::string_view checksum, BlobType type,
                                                              const UnlockedKeys& keys) {
  Bytes buffer = std::move(ciphertext);
  VISTREL_TRY_VOID(open_blob(buffer, buffer.data(), nonce_base64, checksum, keys));
  buffer.resize(buffer.size() - kSyncTagSize);
  return DecryptedBlob{std::move(buffer), type};
}

}  // namespace sync_crypto
}  // namespace vistrel::sync
