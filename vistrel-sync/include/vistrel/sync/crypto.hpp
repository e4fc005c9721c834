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

// The account's key set while sync is unlocked. Every key is wiped when the set is dropped or
// replaced (Key32 wipes itself).
struct UnlockedKeys {
  vault::Key32 master_key;
  vault::Key32 data_key;
  vault::Key32 search_key;
  std::uint32_t key_version = 1;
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
};

// Argon2id (64 MiB, 3 passes, 4 lanes) of the password over the salt: 32 bytes.
// Error: Crypto "key derivation failed: {}".
std::expected<vault::Key32, SyncError> derive_sync_password_key(std::span<const std::uint8_t> password,
                                                                std::span<const std::uint8_t> salt);
// The data and search keys of a master key: HMAC-SHA-256 of the master key over two fixed labels.
UnlockedKeys sync_derive_subkeys(const vault::Key32& master_key, std::uint32_t key_version);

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
// The metadata of a sealed blob; `device_id` left empty.
UploadRequest build_upload_request(const EncryptedBlob& blob, std::string time_start, std::string time_end,
                                   std::uint32_t key_version);
// Opens a downloaded blob and checks its checksum. Errors: Serialization "base64 decode error: {}",
// DataCorruption "invalid nonce length: expected 12, got {}" and "checksum mismatch: expected {},
// got {}", Crypto "decryption failed (authentication error): {}".
std::expected<DecryptedBlob, SyncError> decrypt_blob(std::span<const std::uint8_t> ciphertext,
                                                     std::string_view nonce_base64, std::string_view checksum,
                                                     BlobType type, const UnlockedKeys& keys);

}  // namespace sync_crypto
}  // namespace vistrel::sync
