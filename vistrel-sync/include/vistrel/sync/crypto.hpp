#pragma once
// Blob encryption of the sync client: the account's working keys, sealed blobs with their
// checksum and keyed search tokens, the upload metadata, and the check of a downloaded blob.
// Synchronous, pure computations over byte buffers; ChaCha20-Poly1305 through the vault's
// AEAD wrapper.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/sync/blob_type.hpp"
#include "vistrel/sync/error.hpp"
#include "vistrel/vault/aead.hpp"
#include "vistrel/vault/key.hpp"

namespace vistrel::sync {

using Bytes = std::vector<std::uint8_t>;
using SearchToken = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kSyncSaltSize = 32;
inline constexpr std::size_t kSyncNonceSize = vault::kNonceSize;  // 12
inline constexpr std::size_t kSyncTagSize = vault::kTagSize;      // 16
// Words shorter than this (UTF-8 bytes, after lower-casing) get no search token.
inline constexpr std::size_t kMinSearchWordBytes = 3;

// The account's key set while sync is unlocked. Every key and the version are wiped when the set
// is dropped or replaced (Key32 wipes itself; a move wipes the source).
struct UnlockedKeys {
  vault::Key32 master_key;
  vault::Key32 data_key;
  vault::Key32 search_key;
  std::uint32_t key_version = 1;

  UnlockedKeys() = default;
  UnlockedKeys(const UnlockedKeys&) = default;
  UnlockedKeys& operator=(const UnlockedKeys&) = default;
  UnlockedKeys(UnlockedKeys&& o) noexcept;
  UnlockedKeys& operator=(UnlockedKeys&& o) noexcept;
  ~UnlockedKeys();
};

// What an existing account's initialisation reply yields for unlocking. Only the three texts
// and `key_version` are read: the password key always uses the fixed Argon2id parameters.
struct KeyMaterial {
  std::string salt;                  // base64
  std::string encrypted_master_key;  // base64 (ciphertext and tag)
  std::string master_key_nonce;      // base64
  std::optional<std::string> kdf_algorithm;
  std::uint32_t kdf_iterations = 3;
  std::uint32_t kdf_memory = 65536;
  std::uint32_t key_version = 1;
};

// The keys of a new account and what the service keeps of them (base64 texts).
struct NewKeyMaterial {
  std::string salt;                  // 32 bytes: 44 characters
  std::string encrypted_master_key;  // 48 bytes: 64 characters
  std::string master_key_nonce;      // 12 bytes: 16 characters
  UnlockedKeys keys;                 // key_version 1
};

struct EncryptedBlob {
  Bytes ciphertext;                        // the plaintext's length + 16 (the tag)
  std::string checksum;                    // SHA-256 of the plaintext, 64 lower-case hex digits
  std::vector<SearchToken> search_tokens;  // in the sorted order of their words
  vault::Nonce nonce{};
  BlobType blob_type = BlobType::frames;
};

// The metadata that travels with an upload (body of POST /upload).
struct UploadRequest {
  BlobType blob_type = BlobType::frames;
  std::string time_start;
  std::string time_end;
  std::uint64_t size_bytes = 0;  // the ciphertext's length, tag included
  std::string checksum;
  std::string device_id;  // filled in by the client from its configuration
  std::uint32_t key_version = 1;
  std::string encryption_nonce;                           // base64 of the 12-byte nonce
  std::optional<std::vector<std::string>> search_tokens;  // base64 each; absent without tokens
};

struct DecryptedBlob {
  Bytes data;
  BlobType blob_type = BlobType::frames;
  // From the download listing (empty when the blob was opened from elsewhere): a caller that
  // pages through a window or retries a blob needs to know which one it was.
  std::string blob_id;
  std::string time_start;
  std::string time_end;
};

// Argon2id (64 MiB, 3 passes, 4 lanes) of the password over the salt: 32 bytes.
// Error: Crypto "key derivation failed: {}".
std::expected<vault::Key32, SyncError> derive_sync_password_key(std::span<const std::uint8_t> password,
                                                                std::span<const std::uint8_t> salt);
// The data and search keys of a master key: HMAC-SHA-256 of the master key over two fixed labels.
UnlockedKeys sync_derive_subkeys(const vault::Key32& master_key, std::uint32_t key_version);

// Unwraps the master key with the password and derives the working keys, in this order: base64
// of salt, wrapped key and nonce (Serialization "base64 decode error: {}"), Key "invalid salt
// length: expected 32, got {}", Key "invalid nonce length: expected 12, got {}", the password key,
// Crypto "decryption failed (authentication error): {}" (a wrong password), Key "invalid master
// key length: expected 32, got {}". The password key is wiped on every path.
std::expected<UnlockedKeys, SyncError> sync_unlock_keys(const KeyMaterial& material,
                                                        std::span<const std::uint8_t> password);

vault::Nonce sync_random_nonce();
// ChaCha20-Poly1305 without associated data; the tag follows the ciphertext.
// Errors: Crypto "encryption failed: {}", "decryption failed (authentication error): {}".
std::expected<Bytes, SyncError> sync_aead_encrypt(const vault::Key32& key, const vault::Nonce& nonce,
                                                  std::span<const std::uint8_t> plaintext);
std::expected<Bytes, SyncError> sync_aead_decrypt(const vault::Key32& key, const vault::Nonce& nonce,
                                                  std::span<const std::uint8_t> sealed);
// SHA-256 as 64 lower-case hexadecimal digits.
std::string sync_plaintext_checksum(std::span<const std::uint8_t> bytes);

namespace sync_crypto {

// A fresh salt, master key and nonce; the master key wrapped under the password key; keys of
// version 1. Errors: derive_sync_password_key's, sync_aead_encrypt's.
std::expected<NewKeyMaterial, SyncError> create_key_material(std::span<const std::uint8_t> password);

// The distinct words of a text, in ascending byte order: split at Unicode white space and ASCII
// punctuation, lower-cased (full Unicode mapping), words under 3 UTF-8 bytes dropped.
std::vector<std::string> tokenize_search_text(std::string_view text);
// HMAC-SHA-256 of the lower-cased, trimmed word under the search key.
SearchToken keyed_search_token(const vault::Key32& search_key, std::string_view word);

// Seals `plaintext` under the data key with a fresh nonce, with its checksum and, when a search
// text is given, one token per word of it.
std::expected<EncryptedBlob, SyncError> encrypt_blob(std::span<const std::uint8_t> plaintext, BlobType type,
                                                     const UnlockedKeys& keys,
                                                     std::optional<std::string_view> search_text);
// The same into `out`, whose buffers are reused: a caller sealing blob after blob allocates once.
// On failure `out.ciphertext` is left empty.
std::expected<void, SyncError> encrypt_blob_into(std::span<const std::uint8_t> plaintext, BlobType type,
                                                 const UnlockedKeys& keys, std::optional<std::string_view> search_text,
                                                 EncryptedBlob& out);
// The metadata of a sealed blob; `device_id` left empty.
UploadRequest build_upload_request(const EncryptedBlob& blob, std::string time_start, std::string time_end,
                                   std::uint32_t key_version);
// Opens a downloaded blob and checks its checksum. Errors: Serialization "base64 decode error: {}",
// DataCorruption "invalid nonce length: expected 12, got {}" and "checksum mismatch: expected {},
// got {}", Crypto "decryption failed (authentication error): {}".
std::expected<DecryptedBlob, SyncError> decrypt_blob(std::span<const std::uint8_t> ciphertext,
                                                     std::string_view nonce_base64, std::string_view checksum,
                                                     BlobType type, const UnlockedKeys& keys);
// The same into `plaintext`, whose storage is reused; left empty on failure (nothing
// unauthenticated or mismatched stays in it).
std::expected<void, SyncError> decrypt_blob_into(std::span<const std::uint8_t> ciphertext,
                                                 std::string_view nonce_base64, std::string_view checksum,
                                                 const UnlockedKeys& keys, Bytes& plaintext);
// The same where the ciphertext lies: its buffer becomes the plaintext (a downloaded blob needs no
// second buffer). The buffer is consumed either way; on failure what was decrypted is wiped.
std::expected<DecryptedBlob, SyncError> decrypt_blob_in_place(Bytes&& ciphertext, std::string_view nonce_base64,
                                                              std::string_view checksum, BlobType type,
                                                              const UnlockedKeys& keys);

}  // namespace sync_crypto
}  // namespace vistrel::sync
