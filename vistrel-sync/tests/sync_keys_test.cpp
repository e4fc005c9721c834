// The account keys: the password key against Debian's argon2 program, creating and unlocking key
// material, and the length and checksum checks of unlocking and of opening a blob.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vistrel/core/process.hpp"
#include "vistrel/sync/crypto.hpp"
#include "vistrel/testing/matchers.hpp"
#include "vistrel/vault/base64.hpp"

namespace vistrel::sync {
namespace {

using vistrel::testing::HasErrorKind;
using vistrel::testing::IsOk;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
  return out;
}

std::string b64_of(std::size_t n, std::uint8_t fill = 7) {
  return vault::base64_encode(std::vector<std::uint8_t>(n, fill));
}

TEST(SyncKeys, PasswordKeyMatchesTheArgon2Program) {
  const std::string password = "correct horse battery";
  const std::string salt = "0123456789abcdef0123456789abcdef";  // 32 bytes
  core::RunOptions options;
  options.input = password;
  options.timeout = std::chrono::minutes(2);
  auto out = core::run(
      core::Command("argon2").args({salt, "-id", "-t", "3", "-k", "65536", "-p", "4", "-l", "32", "-r"}), options);
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_TRUE(out->status.success()) << out->stderr_data;
  std::string expected = out->stdout_data;
  while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) expected.pop_back();

  auto key = derive_sync_password_key(bytes(password), bytes(salt));
  ASSERT_THAT(key, IsOk());
  EXPECT_EQ(hex(key->bytes()), expected);
}

TEST(SyncKeys, CreatedMaterialUnlocksWithItsPasswordOnly) {
  auto made = sync_crypto::create_key_material(bytes("pw-one"));
  ASSERT_THAT(made, IsOk());
  EXPECT_EQ(made->salt.size(), 44u);
  EXPECT_EQ(made->encrypted_master_key.size(), 64u);
  EXPECT_EQ(made->master_key_nonce.size(), 16u);
  EXPECT_EQ(made->keys.key_version, 1u);
  EXPECT_NE(made->keys.data_key, made->keys.search_key);

  KeyMaterial material{made->salt, made->encrypted_master_key, made->master_key_nonce, "argon2id", 3, 65536, 4};
  auto unlocked = sync_unlock_keys(material, bytes("pw-one"));
  ASSERT_THAT(unlocked, IsOk());
  EXPECT_EQ(unlocked->master_key, made->keys.master_key);
  EXPECT_EQ(unlocked->data_key, made->keys.data_key);
  EXPECT_EQ(unlocked->search_key, made->keys.search_key);
  EXPECT_EQ(unlocked->key_version, 4u) << "the reply's key version is kept";

  // Other kdf figures in the reply change nothing: the parameters are fixed.
  material.kdf_memory = 1024;
  material.kdf_iterations = 1;
  material.kdf_algorithm = "scrypt";
  auto same = sync_unlock_keys(material, bytes("pw-one"));
  ASSERT_THAT(same, IsOk());
  EXPECT_EQ(same->data_key, made->keys.data_key);

  auto wrong = sync_unlock_keys(material, bytes("pw-two"));
  ASSERT_THAT(wrong, HasErrorKind(SyncErrorKind::Crypto));
  EXPECT_TRUE(wrong.error().message.starts_with("decryption failed (authentication error): ")) << wrong.error().message;
}

TEST(SyncKeys, BadMaterialFailsBeforeTheDerivation) {
  const std::string key48 = b64_of(48);
  struct Case {
    std::string salt, wrapped, nonce;
    SyncErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {b64_of(31), key48, b64_of(12), SyncErrorKind::Key, "invalid salt length: expected 32, got 31"},
      {b64_of(32), key48, b64_of(11), SyncErrorKind::Key, "invalid nonce length: expected 12, got 11"},
      {b64_of(32), key48, b64_of(13), SyncErrorKind::Key, "invalid nonce length: expected 12, got 13"},
      {"not base64!", key48, b64_of(12), SyncErrorKind::Serialization, "base64 decode error: invalid base64 text"},
      // The wrapped key is decoded before the salt's length is looked at.
      {b64_of(31), "@@@@", b64_of(12), SyncErrorKind::Serialization, "base64 decode error: invalid base64 text"},
  };
  for (const auto& c : cases) {
    KeyMaterial m{c.salt, c.wrapped, c.nonce, std::nullopt, 3, 65536, 1};
    auto r = sync_unlock_keys(m, bytes("pw"));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind, c.kind) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(SyncKeys, AWrappedKeyOfAnotherLengthIsRefused) {
  // A 16-byte "master key" sealed under the right password key.
  const std::vector<std::uint8_t> salt(32, 9);
  auto password_key = derive_sync_password_key(bytes("pw"), salt);
  ASSERT_THAT(password_key, IsOk());
  const auto nonce = sync_random_nonce();
  auto sealed = sync_aead_encrypt(*password_key, nonce, std::vector<std::uint8_t>(16, 1));
  ASSERT_THAT(sealed, IsOk());
  KeyMaterial m{
      vault::base64_encode(salt), vault::base64_encode(*sealed), vault::base64_encode(nonce), {}, 3, 65536, 1};
  auto r = sync_unlock_keys(m, bytes("pw"));
  ASSERT_THAT(r, HasErrorKind(SyncErrorKind::Key));
  EXPECT_EQ(r.error().message, "invalid master key length: expected 32, got 16");
}

TEST(SyncKeys, BlobsOpenOnlyWithTheirNonceAndExactChecksum) {
  const auto keys = sync_derive_subkeys(vault::Key32::random(), 1);
  const std::string plain = "the same plaintext";
  auto a = sync_crypto::encrypt_blob(bytes(plain), BlobType::ocr, keys, std::nullopt);
  auto b = sync_crypto::encrypt_blob(bytes(plain), BlobType::ocr, keys, std::nullopt);
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(a->checksum, b->checksum);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->ciphertext, b->ciphertext);

  auto empty = sync_crypto::encrypt_blob({}, BlobType::memories, keys, std::nullopt);
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ(sync_crypto::build_upload_request(*empty, "s", "e", 1).size_bytes, 16u);

  const auto nonce = vault::base64_encode(a->nonce);
  auto opened = sync_crypto::decrypt_blob(a->ciphertext, nonce, a->checksum, BlobType::ocr, keys);
  ASSERT_THAT(opened, IsOk());
  EXPECT_EQ(std::string(opened->data.begin(), opened->data.end()), plain);

  std::string upper = a->checksum;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string nonce, checksum;
    SyncErrorKind kind;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {b64_of(11), a->checksum, SyncErrorKind::DataCorruption, "invalid nonce length: expected 12, got 11"},
      {b64_of(13), a->checksum, SyncErrorKind::DataCorruption, "invalid nonce length: expected 12, got 13"},
      {"%%%%", a->checksum, SyncErrorKind::Serialization, "base64 decode error: "},
      {vault::base64_encode(b->nonce), a->checksum, SyncErrorKind::Crypto,
       "decryption failed (authentication error): "},
      {nonce, upper, SyncErrorKind::DataCorruption, "checksum mismatch: expected " + upper + ", got " + a->checksum},
  };
  for (const auto& c : cases) {
    auto r = sync_crypto::decrypt_blob(a->ciphertext, c.nonce, c.checksum, BlobType::ocr, keys);
    ASSERT_FALSE(r) << c.message_start;
    EXPECT_EQ(r.error().kind, c.kind) << c.message_start;
    EXPECT_TRUE(r.error().message.starts_with(c.message_start)) << r.error().message;
    // The reusing and the in-place forms fail alike, and keep nothing of the blob.
    Bytes into(64, 0xAA);
    auto r_into = sync_crypto::decrypt_blob_into(a->ciphertext, c.nonce, c.checksum, keys, into);
    ASSERT_FALSE(r_into) << c.message_start;
    EXPECT_EQ(r_into.error().message, r.error().message);
    EXPECT_TRUE(into.empty());
    auto r_in_place =
        sync_crypto::decrypt_blob_in_place(Bytes(a->ciphertext), c.nonce, c.checksum, BlobType::ocr, keys);
    ASSERT_FALSE(r_in_place) << c.message_start;
    EXPECT_EQ(r_in_place.error().message, r.error().message);
  }
}

TEST(SyncKeys, ReusedAndInPlaceBuffersGiveTheSameBlobs) {
  const auto keys = sync_derive_subkeys(vault::Key32::random(), 1);
  const std::string big(5000, 'x');
  const std::string small = "short plaintext";
  // A blob and a plaintext buffer that last held a bigger blob with search tokens.
  EncryptedBlob blob;
  ASSERT_THAT(sync_crypto::encrypt_blob_into(bytes(big), BlobType::frames, keys, "alpha beta gamma", blob), IsOk());
  EXPECT_EQ(blob.search_tokens.size(), 3u);
  Bytes plain;
  ASSERT_THAT(
      sync_crypto::decrypt_blob_into(blob.ciphertext, vault::base64_encode(blob.nonce), blob.checksum, keys, plain),
      IsOk());
  EXPECT_EQ(std::string(plain.begin(), plain.end()), big);

  const auto first_nonce = blob.nonce;
  ASSERT_THAT(sync_crypto::encrypt_blob_into(bytes(small), BlobType::ocr, keys, std::nullopt, blob), IsOk());
  EXPECT_EQ(blob.ciphertext.size(), small.size() + kSyncTagSize);
  EXPECT_TRUE(blob.search_tokens.empty());
  EXPECT_EQ(blob.blob_type, BlobType::ocr);
  EXPECT_NE(blob.nonce, first_nonce);
  auto fresh = sync_crypto::encrypt_blob(bytes(small), BlobType::ocr, keys, std::nullopt);
  ASSERT_THAT(fresh, IsOk());
  EXPECT_EQ(blob.checksum, fresh->checksum);

  const auto nonce = vault::base64_encode(blob.nonce);
  ASSERT_THAT(sync_crypto::decrypt_blob_into(blob.ciphertext, nonce, blob.checksum, keys, plain), IsOk());
  EXPECT_EQ(std::string(plain.begin(), plain.end()), small);
  auto opened = sync_crypto::decrypt_blob(blob.ciphertext, nonce, blob.checksum, BlobType::ocr, keys);
  ASSERT_THAT(opened, IsOk());
  EXPECT_EQ(opened->data, plain);

  auto in_place = sync_crypto::decrypt_blob_in_place(Bytes(blob.ciphertext), nonce, blob.checksum, BlobType::ocr, keys);
  ASSERT_THAT(in_place, IsOk());
  EXPECT_EQ(std::string(in_place->data.begin(), in_place->data.end()), small);
  EXPECT_EQ(in_place->blob_type, BlobType::ocr);

  // A cut blob (shorter than its tag) and an empty plaintext.
  auto cut = sync_crypto::decrypt_blob_in_place(Bytes(5, 1), nonce, blob.checksum, BlobType::ocr, keys);
  ASSERT_THAT(cut, HasErrorKind(SyncErrorKind::Crypto));
  ASSERT_THAT(sync_crypto::encrypt_blob_into({}, BlobType::memories, keys, std::nullopt, blob), IsOk());
  auto empty = sync_crypto::decrypt_blob_in_place(std::move(blob.ciphertext), vault::base64_encode(blob.nonce),
                                                  blob.checksum, BlobType::memories, keys);
  ASSERT_THAT(empty, IsOk());
  EXPECT_TRUE(empty->data.empty());
}

TEST(SyncKeys, MovedAndDroppedKeySetsAreWiped) {
  auto keys = sync_derive_subkeys(vault::Key32::random(), 7);
  UnlockedKeys moved = std::move(keys);
  EXPECT_EQ(moved.key_version, 7u);
  EXPECT_EQ(keys.key_version, 0u);  // NOLINT(bugprone-use-after-move): the move wipes the source
  EXPECT_EQ(keys.data_key, vault::Key32());
  EXPECT_EQ(keys.master_key, vault::Key32());
}

}  // namespace
}  // namespace vistrel::sync
