#pragma once
// The vault's file and byte primitives: the streaming "VLVAULT1" file format, the password key
// derivation and the sealed box (nonce | ciphertext | tag). Stateless and synchronous; callers
// run the file operations on the blocking pool.
//
// VLVAULT1: "VLVAULT1" | 12-byte base nonce | records of (u32 LE length L | L sealed bytes),
// 64 KiB of plaintext per record (the last one shorter), no end marker. The nonce of record n
// is the base nonce with bytes 4..11 xor'ed with n (u64 LE).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "vistrel/vault/aead.hpp"
#include "vistrel/vault/error.hpp"
#include "vistrel/vault/key.hpp"

namespace vistrel::vault {

inline constexpr std::string_view kVaultMagic = "VLVAULT1";
inline constexpr std::size_t kVaultHeaderSize = 20;
inline constexpr std::size_t kVaultChunkSize = 65536;
// Largest stored record length accepted on reading (above the 65,552 that we write).
inline constexpr std::uint32_t kVaultMaxRecordLength = 66576;
inline constexpr std::size_t kSealedOverhead = kNonceSize + kTagSize;  // 28
inline constexpr std::size_t kVaultSaltSize = 32;

// True when the first 8 bytes are the magic; false when they differ or the file is shorter.
std::expected<bool, VaultError> is_vault_file(const std::filesystem::path& path);

// Encrypts in place: true when done, false when the file already was a vault file (untouched).
// The output goes to "<name>.vault_tmp" (created exclusively, 0600), is fsync'ed and renamed
// over the input, then the folder is fsync'ed. On failure the input is unchanged and the temp
// file removed (except after a failed rename, which leaves it complete).
std::expected<bool, VaultError> encrypt_file(const std::filesystem::path& path, const Key32& key);
// Decrypts in place: true when done, false when the file was not a vault file (untouched).
std::expected<bool, VaultError> decrypt_file(const std::filesystem::path& path, const Key32& key);

// Argon2id, 64 MiB, 3 passes, 4 lanes, 32-byte output over the password and the 32-byte salt.
std::expected<Key32, VaultError> derive_vault_key(std::span<const std::uint8_t> password,
                                                  std::span<const std::uint8_t, kVaultSaltSize> salt);

// nonce (12, fresh) | ciphertext | tag (16).
std::expected<Bytes, VaultError> seal_bytes(std::span<const std::uint8_t> plaintext, const Key32& key);
std::expected<Bytes, VaultError> open_sealed(std::span<const std::uint8_t> sealed, const Key32& key);

// Appends `text` and "\n" (the file is created 0600 when missing).
std::expected<void, VaultError> append_line_to_file(const std::filesystem::path& path, std::string_view text);

// The temporary output path of encrypt_file / decrypt_file: the full path + ".vault_tmp".
std::filesystem::path vault_temp_path(const std::filesystem::path& path);

// The nonce of record `index`.
Nonce chunk_nonce(const Nonce& base, std::uint64_t index) noexcept;

namespace fixtures {
// The same operations with the random nonce given, for known-answer fixtures.
std::expected<bool, VaultError> encrypt_file_with_nonce(const std::filesystem::path& path, const Key32& key,
                                                        const Nonce& base_nonce);
std::expected<Bytes, VaultError> seal_bytes_with_nonce(std::span<const std::uint8_t> plaintext, const Key32& key,
                                                       const Nonce& nonce);
}  // namespace fixtures

}  // namespace vistrel::vault
